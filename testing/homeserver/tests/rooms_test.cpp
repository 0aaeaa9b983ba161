/*
 * Exercises rooms through the client API: creation, membership, state and power levels, sending
 * and redaction, history, receipts and malformed requests. Most tests play an account that created
 * the room against one with fewer rights, and send the same request before and after a change to
 * see the status flip. The steps of a test build on room state kept by the server, so moving a
 * request can change the status of those after it. Results are read back over HTTP through
 * `expect`, or straight from the server object with `state_event` and `joined_rooms`.
 */
#include "fixture.hpp"

namespace zirk::homeserver::test {
namespace {

using RoomsTest = HomeserverTest;

// The pieces are joined as they are: `rest` must bring its own leading slash, and anything that
// needs percent-encoding must already be encoded.
std::string rooms_path(const std::string& room_id, const std::string& rest) {
  return "/_matrix/client/v3/rooms/" + room_id + rest;
}

TEST_F(RoomsTest, CreateRoomAppliesPresetsAndOptions) {
  Account alice = register_and_login("alice");
  Account bob = register_and_login("bob");
  // One request sets many options together, so the checks below also show that they do not cancel
  // each other out.
  std::string room = create_room(
      alice,
      boost::json::object{
          {"preset", "trusted_private_chat"},
          {"name", "Plans"},
          {"topic", "Where to go"},
          {"invite", {bob.user_id}},
          {"is_direct", true},
          {"room_alias_name", "plans"},
          {"initial_state",
           {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}},
          {"power_level_content_override", {{"events_default", 10}}},
          {"creation_content", {{"type", "m.space"}}}});
  EXPECT_EQ(server.state_event(room, "m.room.create")->at("content").at("type"), "m.space");
  EXPECT_EQ(server.state_event(room, "m.room.join_rules")->at("content").at("join_rule"), "invite");
  EXPECT_EQ(server.state_event(room, "m.room.name")->at("content").at("name"), "Plans");
  EXPECT_EQ(server.state_event(room, "m.room.topic")->at("content").at("topic"), "Where to go");
  EXPECT_EQ(server.state_event(room, "m.room.encryption")->at("content").at("algorithm"), "m.megolm.v1.aes-sha2");
  // The override is merged into the preset's levels and does not replace them. It names just
  // `events_default`, which becomes 10, yet `users` still holds the 100 that the trusted preset
  // gives to an invited user.
  boost::json::value levels = server.state_event(room, "m.room.power_levels")->at("content");
  EXPECT_EQ(levels.at("events_default"), 10);
  EXPECT_EQ(levels.at("users").at(bob.user_id), 100);
  // Member events are keyed by user id, so Bob's id is the state key. The `is_direct` flag of the
  // create request has to be carried over to his invite.
  boost::json::value invite = server.state_event(room, "m.room.member", bob.user_id)->at("content");
  EXPECT_EQ(invite.at("membership"), "invite");
  EXPECT_EQ(invite.at("is_direct"), true);
  // `%23` is an encoded `#`, which would otherwise start the URL fragment and never reach the
  // server. No token is passed, so the lookup has to work without login.
  boost::json::value alias = expect(200, "GET", "/_matrix/client/v3/directory/room/%23plans:localhost");
  EXPECT_EQ(text(alias.at("room_id")), room);

  // No preset is given here, so the join rule has to follow from the visibility.
  std::string open = create_room(alice, boost::json::object{{"visibility", "public"}});
  EXPECT_EQ(server.state_event(open, "m.room.join_rules")->at("content").at("join_rule"), "public");

  struct Case {
    const char* name;
    boost::json::object body;
    int status;
    const char* errcode;
  };
  // The first row relies on the room created above still holding the alias `plans`. The other rows
  // each break one field of an otherwise acceptable body.
  std::vector<Case> cases = {
      {"alias taken", {{"room_alias_name", "plans"}}, 400, "M_ROOM_IN_USE"},
      {"bad preset", {{"preset", "party"}}, 400, "M_INVALID_PARAM"},
      {"unknown version", {{"room_version", "99"}}, 400, "M_UNSUPPORTED_ROOM_VERSION"},
      {"invite not a list", {{"invite", "bob"}}, 400, "M_BAD_JSON"},
      {"initial_state without type",
       {{"initial_state", {{{"content", boost::json::object()}}}}},
       400,
       "M_MISSING_PARAM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expect(c.status, "POST", "/_matrix/client/v3/createRoom", c.body, alice.access_token).at("errcode"),
              c.errcode);
  }
}

// Follows one room through refusal, invite, join and kick, and then a public room through join,
// leave and forget. Each status depends on the membership left by the requests before it.
TEST_F(RoomsTest, MembershipFollowsJoinRulesAndPowerLevels) {
  Account alice = register_and_login("alice");
  Account bob = register_and_login("bob");
  Account carol = register_and_login("carol");
  std::string room = create_room(alice);
  // Without a preset the room takes invited users only, so Bob can neither join nor send yet.
  expect(403, "POST", rooms_path(room, "/join"), boost::json::object(), bob.access_token);
  expect(403, "PUT", rooms_path(room, "/send/m.room.message/1"), boost::json::object{{"body", "hi"}}, bob.access_token);
  expect(200, "POST", rooms_path(room, "/invite"), boost::json::object{{"user_id", bob.user_id}}, alice.access_token);
  // The same user is let in once the invite exists. This uses the join route that takes an id or
  // an alias, not the one under the room's path.
  expect(200, "POST", "/_matrix/client/v3/join/" + room, boost::json::object(), bob.access_token);
  EXPECT_EQ(server.joined_rooms(bob.user_id), std::vector<std::string>{room});
  // Bob is already in the room, so a second invite is refused although Alice has the power to
  // invite.
  expect(403, "POST", rooms_path(room, "/invite"), boost::json::object{{"user_id", bob.user_id}}, alice.access_token);
  // Bob (level 0) cannot kick Alice (level 100); Alice can kick Bob.
  expect(403, "POST", rooms_path(room, "/kick"), boost::json::object{{"user_id", alice.user_id}}, bob.access_token);
  expect(200, "POST", rooms_path(room, "/kick"), boost::json::object{{"user_id", bob.user_id}, {"reason", "bye"}},
         alice.access_token);
  EXPECT_EQ(server.state_event(room, "m.room.member", bob.user_id)->at("content").at("membership"), "leave");
  // Alice may kick, so the 400 comes from the missing `user_id` and not from her rights.
  expect(400, "POST", rooms_path(room, "/kick"), boost::json::object{{"reason", "x"}}, alice.access_token);

  std::string open = create_room(alice, boost::json::object{{"preset", "public_chat"}, {"room_alias_name", "lobby"}});
  expect(200, "POST", "/_matrix/client/v3/join/%23lobby:localhost", boost::json::object(), carol.access_token);
  expect(404, "POST", "/_matrix/client/v3/join/%23nowhere:localhost", boost::json::object(), carol.access_token);
  // Forgetting needs the user to have left. The same request fails while Carol is joined and
  // succeeds three lines on, after her leave; the second leave in between fails because she is no
  // longer a member.
  expect(400, "POST", rooms_path(open, "/forget"), boost::json::object(), carol.access_token);
  expect(200, "POST", rooms_path(open, "/leave"), boost::json::object(), carol.access_token);
  expect(403, "POST", rooms_path(open, "/leave"), boost::json::object(), carol.access_token);
  expect(200, "POST", rooms_path(open, "/forget"), boost::json::object(), carol.access_token);
  EXPECT_TRUE(expect(200, "GET", "/_matrix/client/v3/joined_rooms", nullptr, carol.access_token)
                  .at("joined_rooms")
                  .as_array()
                  .empty());
}

TEST_F(RoomsTest, ARestrictedRoomAdmitsTheMembersOfTheRoomsItAllows) {
  Account alice = register_and_login("alice");
  Account bob = register_and_login("bob");
  std::string space = create_room(alice);
  // The channel names the space in its `allow` list, so joining the channel depends on membership
  // of a room other than itself.
  boost::json::object rules{
      {"join_rule", "restricted"},
      {"allow", boost::json::array{boost::json::object{{"type", "m.room_membership"}, {"room_id", space}}}}};
  std::string channel = create_room(
      alice, boost::json::object{{"initial_state", boost::json::array{boost::json::object{{"type", "m.room.join_rules"},
                                                                                          {"content", rules}}}}});
  expect(403, "POST", rooms_path(channel, "/join"), boost::json::object(), bob.access_token);
  expect(200, "POST", rooms_path(space, "/invite"), boost::json::object{{"user_id", bob.user_id}}, alice.access_token);
  // An invite to the space is not membership of it. Bob gets 403 as a stranger and again as an
  // invited user, and 200 once he has joined the space.
  expect(403, "POST", rooms_path(channel, "/join"), boost::json::object(), bob.access_token);
  expect(200, "POST", rooms_path(space, "/join"), boost::json::object(), bob.access_token);
  expect(200, "POST", rooms_path(channel, "/join"), boost::json::object(), bob.access_token);
  EXPECT_EQ(server.joined_rooms(bob.user_id).size(), 2u);
}

TEST_F(RoomsTest, StateNeedsPowerAndReadsBack) {
  Account alice = register_and_login("alice");
  Account bob = register_and_login("bob");
  std::string room = create_room(alice, boost::json::object{{"preset", "public_chat"}});
  expect(200, "POST", rooms_path(room, "/join"), boost::json::object(), bob.access_token);
  expect(200, "PUT", rooms_path(room, "/state/m.room.topic/"), boost::json::object{{"topic", "Old"}},
         alice.access_token);
  // The reply is kept because its event id is compared twice: with that of the repeated request,
  // and with the id in the stored event.
  boost::json::value put = expect(200, "PUT", rooms_path(room, "/state/m.room.topic/"),
                                  boost::json::object{{"topic", "New"}}, alice.access_token);
  // Setting the same content again is not a new event.
  EXPECT_EQ(expect(200, "PUT", rooms_path(room, "/state/m.room.topic/"), boost::json::object{{"topic", "New"}},
                   alice.access_token),
            put);
  // The topic has an empty state key, and the path must work both with the trailing slash and
  // without it.
  EXPECT_EQ(expect(200, "GET", rooms_path(room, "/state/m.room.topic/"), nullptr, bob.access_token).at("topic"), "New");
  EXPECT_EQ(expect(200, "GET", rooms_path(room, "/state/m.room.topic"), nullptr, bob.access_token).at("topic"), "New");
  // By default the endpoint returns the bare content; `format=event` wraps it in the whole event,
  // which is what gives access to the id and to `unsigned`.
  boost::json::value event =
      expect(200, "GET", rooms_path(room, "/state/m.room.topic/?format=event"), nullptr, bob.access_token);
  EXPECT_EQ(event.at("event_id"), put.at("event_id"));
  // This also proves that the repeated request made no event: had it done so, the previous content
  // would be "New" and not "Old".
  EXPECT_EQ(event.at("unsigned").at("prev_content").at("topic"), "Old");
  expect(403, "PUT", rooms_path(room, "/state/m.room.topic/"), boost::json::object{{"topic", "Mine"}},
         bob.access_token);
  expect(403, "PUT", rooms_path(room, "/state/m.custom/" + alice.user_id), boost::json::object(), bob.access_token);
  // Bob aims at his own member event here, so owning the state key does not let him set any
  // membership he likes.
  expect(403, "PUT", rooms_path(room, "/state/m.room.member/" + bob.user_id),
         boost::json::object{{"membership", "ban"}}, bob.access_token);
  expect(404, "GET", rooms_path(room, "/state/m.room.avatar/"), nullptr, bob.access_token);
  // Not even the creator at level 100 can replace the create event.
  expect(403, "PUT", rooms_path(room, "/state/m.room.create/"), boost::json::object{{"room_version", "10"}},
         alice.access_token);

  // Power levels: Alice (100) makes Bob a moderator; Bob cannot raise himself or anyone past his own level.
  boost::json::object levels =
      expect(200, "GET", rooms_path(room, "/state/m.room.power_levels/"), nullptr, alice.access_token).as_object();
  levels["users"].as_object()[bob.user_id] = 50;
  // Bob will stand at 50, so the level needed to send this event type is set to 50 as well.
  // Otherwise he could be refused for the event type alone, and the rows below would not test the
  // limits on single users. `as_object` throws if `events` or `users` is absent from the reply.
  levels["events"].as_object()["m.room.power_levels"] = 50;
  expect(200, "PUT", rooms_path(room, "/state/m.room.power_levels/"), levels, alice.access_token);
  struct Case {
    const char* name;
    std::string user;
    // Held as a JSON value so that a row can send the string "50" as well as a number.
    boost::json::value level;
    int status;
  };
  // Bob acts at level 50. He may not grant 100, nor touch Alice, whose 100 is above his own level,
  // but he may give a newcomer 50, since equal to his level is still allowed. The string is a
  // malformed request and gives 400 instead of 403.
  std::vector<Case> cases = {
      {"raise self above own level", bob.user_id, 100, 403},
      {"lower a higher user", alice.user_id, 0, 403},
      {"level not an integer", bob.user_id, "50", 400},
      {"give a newcomer own level", "@carol:localhost", 50, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes a fresh copy of the accepted levels, so one row's edit does not leak into
    // the next.
    boost::json::object next = levels;
    next["users"].as_object()[c.user] = c.level;
    expect(c.status, "PUT", rooms_path(room, "/state/m.room.power_levels/"), next, bob.access_token);
  }
  boost::json::value all = expect(200, "GET", rooms_path(room, "/state"), nullptr, bob.access_token);
  // A lower bound is used so that further state set up by the server does not break the test.
  EXPECT_GE(all.as_array().size(), 7u);
}

TEST_F(RoomsTest, SendIsIdempotentPerTransactionAndRedactionFollowsPower) {
  Account alice = register_and_login("alice");
  Account bob = register_and_login("bob");
  std::string room = create_room(alice, boost::json::object{{"preset", "public_chat"}});
  expect(200, "POST", rooms_path(room, "/join"), boost::json::object(), bob.access_token);
  boost::json::object message{{"msgtype", "m.text"}, {"body", "hello"}};
  boost::json::value first =
      expect(200, "PUT", rooms_path(room, "/send/m.room.message/abc"), message, bob.access_token);
  // Same sender, token and transaction id `abc` as before, so this counts as a retry and must
  // return the first event's id, not create a second message.
  boost::json::value again =
      expect(200, "PUT", rooms_path(room, "/send/m.room.message/abc"), message, bob.access_token);
  EXPECT_EQ(first.at("event_id"), again.at("event_id"));
  EXPECT_TRUE(text(first.at("event_id")).starts_with("$"));
  std::string event_id = text(first.at("event_id"));
  boost::json::value event = expect(200, "GET", rooms_path(room, "/event/" + event_id), nullptr, bob.access_token);
  EXPECT_EQ(event.at("content").at("body"), "hello");
  // The transaction id is meant for the sender, who can match the event to the request. Bob sees
  // it, and Alice, reading the same event below, must not.
  EXPECT_EQ(event.at("unsigned").at("transaction_id"), "abc");
  EXPECT_TRUE(event.at("origin_server_ts").as_int64() > 0);
  EXPECT_FALSE(expect(200, "GET", rooms_path(room, "/event/" + event_id), nullptr, alice.access_token)
                   .at("unsigned")
                   .as_object()
                   .contains("transaction_id"));
  expect(404, "GET", rooms_path(room, "/event/$missing"), nullptr, bob.access_token);

  std::string alices = send_text(alice, room, "from alice");
  // Bob has no power over other people's messages, while Alice below removes his by virtue of her
  // level. The ids `r1` to `r3` differ so that none of these requests is taken for a retry of
  // another.
  expect(403, "PUT", rooms_path(room, "/redact/" + alices + "/r1"), boost::json::object(), bob.access_token);
  boost::json::value redaction = expect(200, "PUT", rooms_path(room, "/redact/" + event_id + "/r2"),
                                        boost::json::object{{"reason", "oops"}}, alice.access_token);
  // A redacted event can still be fetched by its id. Its content is emptied, and the redaction
  // that caused it is attached under `unsigned`.
  boost::json::value redacted = expect(200, "GET", rooms_path(room, "/event/" + event_id), nullptr, bob.access_token);
  EXPECT_TRUE(redacted.at("content").as_object().empty());
  EXPECT_EQ(redacted.at("unsigned").at("redacted_because").at("event_id"), redaction.at("event_id"));
  expect(404, "PUT", rooms_path(room, "/redact/$missing/r3"), boost::json::object(), alice.access_token);
}

TEST_F(RoomsTest, PaginatesHistoryBothWays) {
  Account alice = register_and_login("alice");
  std::string room = create_room(alice);
  std::vector<std::string> sent;
  // `sent[i]` holds the id of message `m` plus i, so a higher index means a newer event.
  for (int i = 0; i < 5; ++i)
    sent.push_back(send_text(alice, room, "m" + std::to_string(i)));

  // Backward pages run from newest to oldest: the three entries are `sent[4]`, `sent[3]` and
  // `sent[2]`. The `end` token then points between `sent[2]` and `sent[1]`.
  boost::json::value page =
      expect(200, "GET", rooms_path(room, "/messages?dir=b&limit=3"), nullptr, alice.access_token);
  ASSERT_EQ(page.at("chunk").as_array().size(), 3u);
  EXPECT_EQ(text(page.at("chunk").at(0).at("event_id")), sent[4]);
  EXPECT_EQ(text(page.at("chunk").at(2).at("event_id")), sent[2]);
  // Reading on from that token starts at `sent[1]`, so no event is repeated or skipped between the
  // pages.
  boost::json::value next = expect(200, "GET", rooms_path(room, "/messages?dir=b&limit=2&from=" + text(page.at("end"))),
                                   nullptr, alice.access_token);
  EXPECT_EQ(text(next.at("chunk").at(0).at("event_id")), sent[1]);
  // Going forward from there comes back to the newer events.
  boost::json::value forward =
      expect(200, "GET", rooms_path(room, "/messages?dir=f&limit=10&from=" + text(page.at("end"))), nullptr,
             alice.access_token);
  // From the same token, forward reading gives `sent[2]`, `sent[3]` and `sent[4]`, oldest first.
  // Three entries are fewer than the limit of 10, so the newest event is reached and no `end` is
  // returned.
  ASSERT_EQ(forward.at("chunk").as_array().size(), 3u);
  EXPECT_EQ(text(forward.at("chunk").at(0).at("event_id")), sent[2]);
  EXPECT_FALSE(forward.as_object().contains("end"));
  boost::json::value all =
      expect(200, "GET", rooms_path(room, "/messages?dir=b&limit=100"), nullptr, alice.access_token);
  EXPECT_FALSE(all.as_object().contains("end"));
  // The limit exceeds the size of the room, so the backward page runs to the very first event,
  // which is the room's creation.
  EXPECT_EQ(all.at("chunk").as_array().back().at("type"), "m.room.create");

  // The direction has no default: leaving it out is as wrong as an unknown value.
  expect(400, "GET", rooms_path(room, "/messages?limit=3"), nullptr, alice.access_token);
  expect(400, "GET", rooms_path(room, "/messages?dir=x"), nullptr, alice.access_token);
  expect(400, "GET", rooms_path(room, "/messages?dir=b&from=bogus"), nullptr, alice.access_token);

  // The limit of 4 is shared between the two sides. Two events come after `sent[2]`, and
  // `events_before` runs backwards, so its first entry is the nearest one, `sent[1]`.
  boost::json::value around =
      expect(200, "GET", rooms_path(room, "/context/" + sent[2] + "?limit=4"), nullptr, alice.access_token);
  EXPECT_EQ(text(around.at("event").at("event_id")), sent[2]);
  EXPECT_EQ(text(around.at("events_before").at(0).at("event_id")), sent[1]);
  EXPECT_EQ(text(around.at("events_after").at(0).at("event_id")), sent[3]);
  EXPECT_EQ(around.at("events_after").as_array().size(), 2u);
}

TEST_F(RoomsTest, HistoryVisibilityDecidesWhatANewMemberSees) {
  Account alice = register_and_login("alice");
  Account bob = register_and_login("bob");
  struct Case {
    const char* visibility;
    std::vector<std::string> bob_sees;
  };
  // Each row lists the messages Bob may read, in the order they are sent. The visibility setting
  // moves the starting point: the beginning of the room, his invite, or his join.
  std::vector<Case> cases = {
      {"shared", {"before invite", "after invite", "after join"}},
      {"invited", {"after invite", "after join"}},
      {"joined", {"after join"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.visibility);
    // A new room is made for each row, with the setting in force from the start, so that all three
    // messages fall under the same rule.
    std::string room = create_room(
        alice, boost::json::object{
                   {"initial_state",
                    {{{"type", "m.room.history_visibility"}, {"content", {{"history_visibility", c.visibility}}}}}}});
    std::string hidden = send_text(alice, room, "before invite");
    expect(200, "POST", rooms_path(room, "/invite"), boost::json::object{{"user_id", bob.user_id}}, alice.access_token);
    send_text(alice, room, "after invite");
    expect(200, "POST", rooms_path(room, "/join"), boost::json::object(), bob.access_token);
    send_text(alice, room, "after join");
    // Forward reading without a start token begins at the oldest visible event, so `seen` comes
    // out in sending order and can be compared directly with the row.
    boost::json::value page =
        expect(200, "GET", rooms_path(room, "/messages?dir=f&limit=100"), nullptr, bob.access_token);
    std::vector<std::string> seen;
    for (const auto& event : page.at("chunk").as_array()) {
      if (event.at("type") == "m.room.message") seen.push_back(text(event.at("content").at("body")));
    }
    EXPECT_EQ(seen, c.bob_sees);
    // The single-event lookup must agree with the list. Just the `shared` row contains "before
    // invite" and expects 200; the others expect 404, the same answer as for an event that does
    // not exist.
    bool visible = std::find(c.bob_sees.begin(), c.bob_sees.end(), "before invite") != c.bob_sees.end();
    expect(visible ? 200 : 404, "GET", rooms_path(room, "/event/" + hidden), nullptr, bob.access_token);
    // The encoded filter reads `{"room":{"timeline":{"limit":100}}}`. It raises the timeline limit
    // so that a short default cannot cut off messages and look like a visibility rule. Bob stays
    // in the rooms of earlier rows, so the result is picked by room id.
    boost::json::value synced = expect(
        200, "GET", "/_matrix/client/v3/sync?filter=%7B%22room%22%3A%7B%22timeline%22%3A%7B%22limit%22%3A100%7D%7D%7D",
        nullptr, bob.access_token);
    std::vector<std::string> in_sync;
    for (const auto& event : synced.at("rooms").at("join").at(room).at("timeline").at("events").as_array()) {
      if (event.at("type") == "m.room.message") in_sync.push_back(text(event.at("content").at("body")));
    }
    EXPECT_EQ(in_sync, c.bob_sees);
  }
}

TEST_F(RoomsTest, MembersReceiptsAndTyping) {
  Account alice = register_and_login("alice");
  Account bob = register_and_login("bob");
  // Bob stays invited and never joins, which several checks below depend on.
  std::string room = create_room(alice, boost::json::object{{"invite", {bob.user_id}}});
  boost::json::value joined = expect(200, "GET", rooms_path(room, "/joined_members"), nullptr, alice.access_token);
  EXPECT_EQ(joined.at("joined").as_object().size(), 1u);
  // No display name was set in this test, so the server is expected to fall back to the name part
  // of the user id.
  EXPECT_EQ(joined.at("joined").at(alice.user_id).at("display_name"), "alice");
  boost::json::value invited =
      expect(200, "GET", rooms_path(room, "/members?membership=invite"), nullptr, alice.access_token);
  ASSERT_EQ(invited.at("chunk").as_array().size(), 1u);
  EXPECT_EQ(text(invited.at("chunk").at(0).at("state_key")), bob.user_id);

  std::string event_id = send_text(alice, room, "read me");
  expect(200, "POST", rooms_path(room, "/receipt/m.read/" + event_id), boost::json::object(), alice.access_token);
  // An unknown receipt type is a bad request, while a known type on an unknown event is a 404.
  expect(400, "POST", rooms_path(room, "/receipt/m.seen/" + event_id), boost::json::object(), alice.access_token);
  expect(404, "POST", rooms_path(room, "/receipt/m.read/$missing"), boost::json::object(), alice.access_token);
  expect(200, "POST", rooms_path(room, "/read_markers"), boost::json::object{{"m.fully_read", event_id}},
         alice.access_token);
  // The marker is stored as account data of the room, so it is read back through a different
  // endpoint from the one that set it.
  boost::json::value marker =
      expect(200, "GET", "/_matrix/client/v3/user/" + alice.user_id + "/rooms/" + room + "/account_data/m.fully_read",
             nullptr, alice.access_token);
  EXPECT_EQ(text(marker.at("event_id")), event_id);

  expect(200, "PUT", rooms_path(room, "/typing/" + alice.user_id),
         boost::json::object{{"typing", true}, {"timeout", 5000}}, alice.access_token);
  expect(403, "PUT", rooms_path(room, "/typing/" + bob.user_id), boost::json::object{{"typing", true}},
         alice.access_token);
  expect(400, "PUT", rooms_path(room, "/typing/" + alice.user_id), boost::json::object{{"timeout", 5}},
         alice.access_token);
  // Bob names himself with his own token and is still refused, because he is invited but not
  // joined. The 403 above has another cause: there Alice speaks for someone else.
  expect(403, "PUT", rooms_path(room, "/typing/" + bob.user_id), boost::json::object{{"typing", true}},
         bob.access_token);
}

TEST_F(RoomsTest, RoomRequestsAreValidated) {
  Account alice = register_and_login("alice");
  Account bob = register_and_login("bob");
  std::string room = create_room(alice);
  // The raw client is needed because some bodies, such as a lone `{`, cannot be expressed as a
  // JSON value.
  HttpClient client(server.port());
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    // Points at the accounts declared above, which outlive the table.
    const Account* who;
    int status;
    const char* errcode;
  };
  // The sizes lie just beyond the limits under test: 70000 bytes is over 64 KiB, which is 65536,
  // and 300 is over 255. An unknown room gives 403 when sending, as a room not joined does, but
  // 404 when joining.
  std::vector<Case> cases = {
      {"send body not JSON", "PUT", rooms_path(room, "/send/m.room.message/x1"), "{", &alice, 400, "M_NOT_JSON"},
      {"send body an array", "PUT", rooms_path(room, "/send/m.room.message/x2"), "[]", &alice, 400, "M_BAD_JSON"},
      {"send to a room not joined", "PUT", rooms_path(room, "/send/m.room.message/x3"), "{}", &bob, 403, "M_FORBIDDEN"},
      {"send to an unknown room", "PUT", rooms_path("!nowhere:localhost", "/send/m.room.message/x4"), "{}", &alice, 403,
       "M_FORBIDDEN"},
      {"event over 64 KiB", "PUT", rooms_path(room, "/send/m.room.message/x5"),
       R"({"body":")" + std::string(70000, 'a') + R"("})", &alice, 413, "M_TOO_LARGE"},
      {"state key over 255 bytes", "PUT", rooms_path(room, "/state/m.custom/" + std::string(300, 'k')), "{}", &alice,
       400, "M_INVALID_PARAM"},
      {"invite without user_id", "POST", rooms_path(room, "/invite"), "{}", &alice, 400, "M_MISSING_PARAM"},
      {"invite an unknown user", "POST", rooms_path(room, "/invite"), R"({"user_id":"@zed:localhost"})", &alice, 404,
       "M_NOT_FOUND"},
      {"typing not a boolean", "PUT", rooms_path(room, "/typing/@alice:localhost"), R"({"typing":"yes"})", &alice, 400,
       "M_BAD_JSON"},
      {"join an unknown room", "POST", "/_matrix/client/v3/join/!nowhere:localhost", "{}", &bob, 404, "M_NOT_FOUND"},
      {"join by neither id nor alias", "POST", "/_matrix/client/v3/join/lobby", "{}", &bob, 400, "M_INVALID_PARAM"},
      {"messages of a room never joined", "GET", rooms_path(room, "/messages?dir=b"), "", &bob, 403, "M_FORBIDDEN"},
      {"messages with a bad limit", "GET", rooms_path(room, "/messages?dir=b&limit=-1"), "", &alice, 400,
       "M_INVALID_PARAM"},
      {"state of a room not joined", "GET", rooms_path(room, "/state"), "", &bob, 403, "M_FORBIDDEN"},
      {"leave a room never joined", "POST", rooms_path(room, "/leave"), "{}", &bob, 403, "M_FORBIDDEN"},
      {"hierarchy with a bad limit", "GET", "/_matrix/client/v1/rooms/" + room + "/hierarchy?limit=x", "", &alice, 400,
       "M_INVALID_PARAM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = client.request(c.method, c.path, c.body, c.who->access_token);
    // A failed assertion ends the whole test here, since the reply could not be read; a wrong
    // status below is recorded and the remaining rows still run.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status) << reply->body;
    EXPECT_EQ(reply->json.at("errcode"), c.errcode);
  }
}

}  // namespace
}  // namespace zirk::homeserver::test
