/*
 * Checks what a sync returns after rooms, memberships, messages and account data have changed.
 * Most tests take a `next_batch` token, make changes, and sync again from that token, so the reply
 * should hold just what happened in between; a token taken after the change would miss it. Filters
 * are passed either inline as encoded JSON or by the id of an uploaded one. Two helpers boil event
 * lists down to types or message bodies in their original order, which lets a test compare a whole
 * list at once.
 */
#include <future>

#include "fixture.hpp"

namespace zirk::homeserver::test {
namespace {

using SyncTest = HomeserverTest;

// Order and duplicates are kept. A missing `type` or a value that is not an array throws, which
// fails the test.
std::vector<std::string> types_of(const boost::json::value& events) {
  std::vector<std::string> out;
  for (const auto& event : events.as_array())
    out.push_back(text(event.at("type")));
  return out;
}

// Other event types are skipped, so a timeline with creation, membership and one message gives
// just that message's body. Callers can thus ignore the setup events of a room.
std::vector<std::string> bodies_of(const boost::json::value& events) {
  std::vector<std::string> out;
  for (const auto& event : events.as_array()) {
    if (event.at("type") == "m.room.message") out.push_back(text(event.at("content").at("body")));
  }
  return out;
}

TEST_F(SyncTest, InitialSyncShowsJoinedAndInvitedRooms) {
  Account alice = register_and_login("alice");
  Account bob = register_and_login("bob");
  std::string room = create_room(alice, boost::json::object{{"invite", {bob.user_id}}, {"name", "Tea"}});
  send_text(alice, room, "hello");

  boost::json::value mine = sync(alice);
  EXPECT_TRUE(text(mine.at("next_batch")).starts_with("s"));
  const boost::json::value& joined = mine.at("rooms").at("join").at(room);
  EXPECT_EQ(bodies_of(joined.at("timeline").at("events")), std::vector<std::string>{"hello"});
  // Bob counts as invited and not as joined, so both numbers are 1. He is still listed as a hero,
  // since he is the other person in the room.
  EXPECT_EQ(joined.at("summary").at("m.joined_member_count"), 1);
  EXPECT_EQ(joined.at("summary").at("m.invited_member_count"), 1);
  EXPECT_EQ(text(joined.at("summary").at("m.heroes").at(0)), bob.user_id);
  // Alice wrote the one message herself, and one's own messages do not count as unread.
  EXPECT_EQ(joined.at("unread_notifications").at("notification_count"), 0);
  // The count is sent as 0 although no keys were uploaded, so a client can tell that it has to
  // upload some.
  EXPECT_EQ(mine.at("device_one_time_keys_count").at("signed_curve25519"), 0);

  boost::json::value theirs = sync(bob);
  std::vector<std::string> invite_types =
      types_of(theirs.at("rooms").at("invite").at(room).at("invite_state").at("events"));
  EXPECT_NE(std::find(invite_types.begin(), invite_types.end(), "m.room.name"), invite_types.end());
  // An invited user gets a reduced view of the room's state, which has to end with a member event.
  // The room must not show up under `join` as well.
  EXPECT_EQ(invite_types.back(), "m.room.member");
  EXPECT_TRUE(theirs.at("rooms").at("join").as_object().empty());
}

TEST_F(SyncTest, IncrementalSyncIsLimitedWithAPrevBatchThatPaginates) {
  Account alice = register_and_login("alice");
  std::string room = create_room(alice);
  // Taken before the messages are sent, so that all five fall into the next sync.
  std::string since = text(sync(alice).at("next_batch"));
  for (int i = 0; i < 5; ++i)
    send_text(alice, room, "m" + std::to_string(i));
  // The encoded filter is `{"room":{"timeline":{"limit":2}}}`. Of m0 to m4 the newest two are
  // kept, still in sending order, and `limited` reports that something was left out.
  boost::json::value next =
      sync(alice, "since=" + since + "&filter=" + "%7B%22room%22%3A%7B%22timeline%22%3A%7B%22limit%22%3A2%7D%7D%7D");
  const boost::json::value& timeline = next.at("rooms").at("join").at(room).at("timeline");
  EXPECT_EQ(bodies_of(timeline.at("events")), (std::vector<std::string>{"m3", "m4"}));
  EXPECT_EQ(timeline.at("limited"), true);
  // `prev_batch` points just before m3, so reading backwards from it gives m2 and then m1, with
  // neither a gap nor a repeat.
  boost::json::value earlier =
      expect(200, "GET",
             "/_matrix/client/v3/rooms/" + room + "/messages?dir=b&limit=2&from=" + text(timeline.at("prev_batch")),
             nullptr, alice.access_token);
  EXPECT_EQ(bodies_of(earlier.at("chunk")), (std::vector<std::string>{"m2", "m1"}));

  // Nothing new: the room is absent; an uploaded filter works like an inline one.
  boost::json::value quiet = sync(alice, "since=" + text(next.at("next_batch")));
  EXPECT_TRUE(quiet.at("rooms").at("join").as_object().empty());
  boost::json::value filter = expect(200, "POST", "/_matrix/client/v3/user/" + alice.user_id + "/filter",
                                     boost::json::object{{"room", {{"timeline", {{"limit", 1}}}}}}, alice.access_token);
  boost::json::value filtered = sync(alice, "filter=" + text(filter.at("filter_id")));
  EXPECT_EQ(filtered.at("rooms").at("join").at(room).at("timeline").at("events").as_array().size(), 1u);
  // The state before a limited timeline is still all there.
  EXPECT_GE(filtered.at("rooms").at("join").at(room).at("state").at("events").as_array().size(), 5u);

  // The tokens fail in different ways: `banana` has the wrong form, while the other is well formed
  // but far ahead of anything the server has issued. Likewise `42` is read as a filter id, whereas
  // a value starting with an encoded `{` is read as inline JSON and fails to parse.
  expect(400, "GET", "/_matrix/client/v3/sync?since=banana", nullptr, alice.access_token);
  expect(400, "GET", "/_matrix/client/v3/sync?since=s999999999", nullptr, alice.access_token);
  expect(400, "GET", "/_matrix/client/v3/sync?filter=42", nullptr, alice.access_token);
  expect(400, "GET", "/_matrix/client/v3/sync?filter=%7Bnope", nullptr, alice.access_token);
  expect(400, "GET", "/_matrix/client/v3/sync?timeout=soon", nullptr, alice.access_token);
}

TEST_F(SyncTest, FiltersSelectRoomsAndEventTypes) {
  Account alice = register_and_login("alice");
  std::string chosen = create_room(alice, boost::json::object{{"name", "chosen"}});
  std::string other = create_room(alice);
  send_text(alice, chosen, "hi");
  // The custom event, the typing notice and the second account data type exist to be filtered out.
  // Without them the checks for absence below would pass on an empty reply.
  expect(200, "PUT", "/_matrix/client/v3/rooms/" + chosen + "/send/m.custom.thing/c1", boost::json::object(),
         alice.access_token);
  expect(200, "PUT", "/_matrix/client/v3/rooms/" + chosen + "/typing/" + alice.user_id,
         boost::json::object{{"typing", true}}, alice.access_token);
  for (const char* type : {"m.direct", "m.ignored_user_list"}) {
    expect(200, "PUT", "/_matrix/client/v3/user/" + alice.user_id + "/account_data/" + type, boost::json::object(),
           alice.access_token);
  }
  // Exclusion wins over inclusion: `m.room.member` matches the pattern `m.room.*` but is named in
  // `not_types`, so it is dropped. `m.room.message` passes, and `m.custom.thing` matches no
  // pattern in the list.
  boost::json::object filter{{"account_data", {{"types", {"m.direct"}}}},
                             {"room",
                              {{"rooms", {chosen}},
                               {"timeline", {{"types", {"m.room.*"}}, {"not_types", {"m.room.member"}}, {"limit", 50}}},
                               {"state", {{"types", {"m.room.name"}}}},
                               {"ephemeral", {{"not_types", {"m.typing"}}}}}}};
  boost::json::value filtered =
      expect(200, "POST", "/_matrix/client/v3/user/" + alice.user_id + "/filter", filter, alice.access_token);
  boost::json::value reply = sync(alice, "filter=" + text(filtered.at("filter_id")));
  const boost::json::object& rooms = reply.at("rooms").at("join").as_object();
  EXPECT_TRUE(rooms.contains(chosen));
  // Alice is joined to this room too, so its absence is the work of the `rooms` filter.
  EXPECT_FALSE(rooms.contains(other));
  std::vector<std::string> timeline = types_of(rooms.at(chosen).at("timeline").at("events"));
  EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "m.room.member"), 0);
  EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "m.custom.thing"), 0);
  EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "m.room.message"), 1);
  EXPECT_TRUE(rooms.at(chosen).at("ephemeral").at("events").as_array().empty());
  EXPECT_EQ(types_of(reply.at("account_data").at("events")), std::vector<std::string>{"m.direct"});

  // Here the filter is a bare event filter, `{"types":["m.custom.*"]}`, without the `room` and
  // `timeline` levels that a sync filter has.
  boost::json::value page =
      expect(200, "GET",
             "/_matrix/client/v3/rooms/" + chosen + "/messages?dir=b&filter=%7B%22types%22%3A%5B%22m.custom.*%22%5D%7D",
             nullptr, alice.access_token);
  EXPECT_EQ(types_of(page.at("chunk")), std::vector<std::string>{"m.custom.thing"});
  // Both filters are valid JSON with a value of the wrong type: a number for `types` here, and a
  // string for `rooms` in the next request.
  expect(400, "GET", "/_matrix/client/v3/rooms/" + chosen + "/messages?dir=b&filter=%7B%22types%22%3A5%7D", nullptr,
         alice.access_token);
  expect(400, "GET", "/_matrix/client/v3/sync?filter=%7B%22room%22%3A%7B%22rooms%22%3A%22x%22%7D%7D", nullptr,
         alice.access_token);
}

TEST_F(SyncTest, InjectedEventsReachSyncAsTheyAre) {
  Account alice = register_and_login("alice");
  std::string room = create_room(alice);
  std::string since = text(sync(alice).at("next_batch"));
  // The sender belongs to another server and never joined, and the body is a number. Injection
  // bypasses the membership check that a normal send has to pass, which lets tests feed clients
  // odd events.
  auto id = server.inject_event(room, "@mallory:elsewhere", "m.room.message", boost::json::object{{"body", 42}});
  ASSERT_TRUE(id.has_value());
  boost::json::value next = sync(alice, "since=" + since);
  // Nothing else happened since the token, so the injected event is the first in the timeline.
  const boost::json::value& event = next.at("rooms").at("join").at(room).at("timeline").at("events").at(0);
  EXPECT_EQ(text(event.at("event_id")), *id);
  EXPECT_EQ(event.at("sender"), "@mallory:elsewhere");
  EXPECT_EQ(event.at("content").at("body"), 42);
  // Injecting into an unknown room yields an empty result, not an event id.
  EXPECT_FALSE(server.inject_event("!nowhere:localhost", alice.user_id, "m.room.message", {}).has_value());
}

TEST_F(SyncTest, LongPollReturnsWhenAnotherUserSends) {
  Account alice = register_and_login("alice");
  Account bob = register_and_login("bob");
  std::string room = create_room(alice, boost::json::object{{"preset", "public_chat"}});
  expect(200, "POST", "/_matrix/client/v3/rooms/" + room + "/join", boost::json::object(), bob.access_token);
  std::string since = text(sync(bob).at("next_batch"));
  // The request blocks for up to 30 seconds, so it runs on its own thread with its own client
  // while this thread sends. Capturing by reference works because `get` waits for the thread
  // before the captured locals go away.
  auto parked = std::async(std::launch::async, [&] {
    HttpClient client(server.port());
    return client.request("GET", "/_matrix/client/v3/sync?timeout=30000&since=" + since, {}, bob.access_token);
  });
  // Whether the request is parked yet or not, the send below is what it must return.
  send_text(alice, room, "wake up");
  auto reply = parked.get();
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(bodies_of(reply->json.at("rooms").at("join").at(room).at("timeline").at("events")),
            std::vector<std::string>{"wake up"});
}

TEST_F(SyncTest, JoinAndLeaveMoveRoomsBetweenSections) {
  Account alice = register_and_login("alice");
  Account bob = register_and_login("bob");
  std::string room = create_room(alice, boost::json::object{{"invite", {bob.user_id}}});
  // Taken while Bob is merely invited, so his join falls inside the next sync.
  std::string since = text(sync(bob).at("next_batch"));
  expect(200, "POST", "/_matrix/client/v3/join/" + room, boost::json::object(), bob.access_token);
  boost::json::value joined = sync(bob, "since=" + since);
  // A fresh join brings the room's whole state, in the state block or the timeline.
  std::vector<std::string> state = types_of(joined.at("rooms").at("join").at(room).at("state").at("events"));
  std::vector<std::string> timeline_types =
      types_of(joined.at("rooms").at("join").at(room).at("timeline").at("events"));
  // The two lists are joined because the test does not care how the server divides the state
  // between them, as long as nothing is missing.
  state.insert(state.end(), timeline_types.begin(), timeline_types.end());
  EXPECT_NE(std::find(state.begin(), state.end(), "m.room.create"), state.end());
  EXPECT_NE(std::find(state.begin(), state.end(), "m.room.power_levels"), state.end());

  since = text(joined.at("next_batch"));
  expect(200, "POST", "/_matrix/client/v3/rooms/" + room + "/kick", boost::json::object{{"user_id", bob.user_id}},
         alice.access_token);
  boost::json::value left = sync(bob, "since=" + since);
  const boost::json::value& timeline = left.at("rooms").at("leave").at(room).at("timeline").at("events");
  // The kick is the last thing Bob may see of the room, and the room moves from `join` to `leave`.
  EXPECT_EQ(timeline.as_array().back().at("content").at("membership"), "leave");
  EXPECT_FALSE(left.at("rooms").at("join").as_object().contains(room));

  // Alice sees Bob leave her device lists, since they share no room any more.
  boost::json::value alices = sync(alice, "since=" + since);
  EXPECT_EQ(text(alices.at("device_lists").at("left").at(0)), bob.user_id);

  // Bob leaving by himself also tells him Alice is gone from his device lists.
  std::string rejoin_since = text(sync(bob).at("next_batch"));
  std::string room2 = create_room(alice, boost::json::object{{"preset", "public_chat"}});
  expect(200, "POST", "/_matrix/client/v3/rooms/" + room2 + "/join", boost::json::object(), bob.access_token);
  expect(200, "POST", "/_matrix/client/v3/rooms/" + room2 + "/leave", boost::json::object(), bob.access_token);
  EXPECT_EQ(text(sync(bob, "since=" + rejoin_since).at("device_lists").at("left").at(0)), alice.user_id);

  // A rejected invite shows only the leave, not the room's history.
  std::string private_room = create_room(alice, boost::json::object{{"invite", {bob.user_id}}});
  // Sent while Bob is invited, so that there is something in the room which the sync after his
  // refusal must not reveal.
  send_text(alice, private_room, "not for bob");
  std::string invited_since = text(sync(bob).at("next_batch"));
  expect(200, "POST", "/_matrix/client/v3/rooms/" + private_room + "/leave", boost::json::object(), bob.access_token);
  boost::json::value rejected = sync(bob, "since=" + invited_since);
  // Comparing the whole list shows both that the leave is there and that the message is not.
  EXPECT_EQ(types_of(rejected.at("rooms").at("leave").at(private_room).at("timeline").at("events")),
            std::vector<std::string>{"m.room.member"});

  // The encoded filter is `{"room":{"include_leave":true}}`, which asks for rooms the user has
  // left. With no `since` token this is an initial sync, and the first room shows up until Bob
  // forgets it.
  const char* include_leave = "filter=%7B%22room%22%3A%7B%22include_leave%22%3Atrue%7D%7D";
  EXPECT_TRUE(sync(bob, include_leave).at("rooms").at("leave").as_object().contains(room));
  expect(200, "POST", "/_matrix/client/v3/rooms/" + room + "/forget", boost::json::object(), bob.access_token);
  EXPECT_FALSE(sync(bob, include_leave).at("rooms").at("leave").as_object().contains(room));
}

TEST_F(SyncTest, EphemeralAccountDataAndUnreadCounts) {
  Account alice = register_and_login("alice");
  Account bob = register_and_login("bob");
  std::string room = create_room(alice, boost::json::object{{"preset", "public_chat"}});
  expect(200, "POST", "/_matrix/client/v3/rooms/" + room + "/join", boost::json::object(), bob.access_token);
  std::string since = text(sync(bob).at("next_batch"));

  send_text(alice, room, "plain");
  // Each call needs its own `txn`, because repeating one returns the earlier event instead of
  // sending a new one.
  auto send = [&](const std::string& type, const std::string& txn, const boost::json::object& content) {
    return text(expect(200, "PUT", "/_matrix/client/v3/rooms/" + room + "/send/" + type + "/" + txn, content,
                       alice.access_token)
                    .at("event_id"));
  };
  send("m.room.message", "notice", boost::json::object{{"msgtype", "m.notice"}, {"body", "bot says"}});
  // The id is kept because the reaction and Alice's receipt below both refer to this message.
  std::string mention =
      send("m.room.message", "mention",
           boost::json::object{{"msgtype", "m.text"}, {"body", "hey"}, {"m.mentions", {{"user_ids", {bob.user_id}}}}});
  send("m.reaction", "react",
       boost::json::object{{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", mention}, {"key", "x"}}}});
  expect(200, "PUT", "/_matrix/client/v3/rooms/" + room + "/typing/" + alice.user_id,
         boost::json::object{{"typing", true}, {"timeout", 30000}}, alice.access_token);
  expect(200, "POST", "/_matrix/client/v3/rooms/" + room + "/receipt/m.read/" + mention, boost::json::object(),
         alice.access_token);
  expect(200, "PUT", "/_matrix/client/v3/user/" + bob.user_id + "/account_data/m.ignored_user_list",
         boost::json::object{{"ignored_users", boost::json::object()}}, bob.access_token);
  expect(200, "PUT", "/_matrix/client/v3/user/" + bob.user_id + "/rooms/" + room + "/account_data/m.tag",
         boost::json::object{{"tags", {{"m.favourite", boost::json::object()}}}}, bob.access_token);

  boost::json::value next = sync(bob, "since=" + since);
  const boost::json::value& joined = next.at("rooms").at("join").at(room);
  // The notice and the reaction do not notify; the mention highlights.
  EXPECT_EQ(joined.at("unread_notifications").at("notification_count"), 2);
  EXPECT_EQ(joined.at("unread_notifications").at("highlight_count"), 1);
  bool saw_typing = false;
  bool saw_receipt = false;
  for (const auto& event : joined.at("ephemeral").at("events").as_array()) {
    if (event.at("type") == "m.typing") saw_typing = text(event.at("content").at("user_ids").at(0)) == alice.user_id;
    if (event.at("type") == "m.receipt") {
      // Receipts are nested by event id, then by receipt type, then by user id.
      saw_receipt = event.at("content").at(mention).at("m.read").as_object().contains(alice.user_id);
    }
  }
  EXPECT_TRUE(saw_typing);
  EXPECT_TRUE(saw_receipt);
  // Account data set for the user and for the room arrive in separate places, and neither may
  // appear in the other's list.
  EXPECT_EQ(types_of(next.at("account_data").at("events")), std::vector<std::string>{"m.ignored_user_list"});
  EXPECT_EQ(types_of(joined.at("account_data").at("events")), std::vector<std::string>{"m.tag"});

  // Bob's own receipt clears his counts.
  std::string last = text(joined.at("timeline").at("events").as_array().back().at("event_id"));
  // A receipt in a thread leaves the main timeline's count alone.
  expect(200, "POST", "/_matrix/client/v3/rooms/" + room + "/receipt/m.read/" + last,
         boost::json::object{{"thread_id", "$some-thread"}}, bob.access_token);
  // Bob's threaded receipt points at the newest event, yet the count stays at 2 instead of
  // dropping to 0.
  boost::json::value threaded = sync(bob, "since=" + text(next.at("next_batch")));
  EXPECT_EQ(threaded.at("rooms").at("join").at(room).at("unread_notifications").at("notification_count"), 2);
  expect(200, "POST", "/_matrix/client/v3/rooms/" + room + "/receipt/m.read/" + last, boost::json::object(),
         bob.access_token);
  // Starts from the same token as the sync before it, so the sole difference between them is the
  // receipt without a thread.
  boost::json::value read = sync(bob, "since=" + text(next.at("next_batch")));
  EXPECT_EQ(read.at("rooms").at("join").at(room).at("unread_notifications").at("notification_count"), 0);
  // Nothing has changed since this token, so an ordinary sync would leave the room out;
  // `full_state` brings it back with its state.
  boost::json::value full = sync(bob, "full_state=true&since=" + text(read.at("next_batch")));
  EXPECT_GE(full.at("rooms").at("join").at(room).at("state").at("events").as_array().size(), 5u);
}

}  // namespace
}  // namespace zirk::homeserver::test
