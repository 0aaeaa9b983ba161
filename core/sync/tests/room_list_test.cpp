/*
 * Runs the room list and the sync loop against a test server, with Alice as the user under test
 * and Bob as the other side. A test sets up rooms through requests, then reads the lists from the
 * loop's channel or from build_room_summaries. It waits for a state that meets a condition instead
 * of counting syncs, because the number of syncs until then varies. A test that starts the loop
 * must stop it before the clients are destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>

#include "core/sync/room_list.hpp"
#include "core/sync/sync.hpp"
#include "runtime/time.hpp"
#include "sync_fixture.hpp"

namespace zirk::core::sync {
namespace {

using testing::block_on;
using namespace std::chrono_literals;

// The pointer goes into the list passed in, so it must be fetched anew after that list is
// replaced. An absent room gives null.
const RoomSummary* find(const std::vector<RoomSummary>& rooms, const std::string& room_id) {
  auto it = std::find_if(rooms.begin(), rooms.end(), [&](const RoomSummary& r) { return r.room_id == room_id; });
  return it == rooms.end() ? nullptr : &*it;
}

class RoomListTest : public testing::SyncFixture {
 protected:
  void SetUp() override {
    // The base fixture comes first, because the logins below need what it sets up. The clients are
    // optionals so that they can be created this late, and dropped and reopened within a test.
    SyncFixture::SetUp();
    alice.emplace(login("alice", alice_dir.path()));
    bob.emplace(login("bob", bob_dir.path()));
    // Set before any room exists, so that Bob's later memberships carry the name and picture the
    // tests expect.
    set_profile(*bob, "@bob:localhost", "displayname", "Bob");
    set_profile(*bob, "@bob:localhost", "avatar_url", "mxc://localhost/bob");
  }

  SyncHandle start() {
    SyncOptions options;
    // Kept short so that the loop turns over quickly. A stopped loop still finishes the sync in
    // flight, so this also bounds the usual wait in stop().
    options.long_poll = 50ms;
    return start_sync(*alice, std::make_shared<std::atomic<bool>>(false), std::move(options));
  }

  SyncState wait_until(runtime::WatchReceiver<SyncState>& receiver, std::function<bool(const SyncState&)> done) {
    // The closure is a temporary, but it lives until the end of this full expression, and block_on
    // has finished with the coroutine by then.
    auto seen = block_on(runtime::timeout(20s, [&]() -> boost::asio::awaitable<SyncState> {
      for (;;) {
        // Copied so that the borrow is not held across the wait below. Checking before waiting
        // lets a state that already fits return at once.
        SyncState state = *receiver.borrow();
        if (done(state)) co_return state;
        // When the channel closes, the last state is returned although the condition does not
        // hold, so callers still check what they got.
        if (!co_await receiver.changed()) co_return state;
      }
    }()));
    // Fails the test after 20 seconds instead of letting it hang.
    if (!seen) throw std::runtime_error("the sync state never got there");
    return std::move(*seen);
  }

  // Aborts the loop and waits until it has ended, before the clients go.
  void stop(SyncHandle& handle) {
    handle.task.abort();
    (void)block_on(handle.task.join());
  }

  std::string space(matrix::client::Client& client, const std::string& name, boost::json::object extra = {}) {
    extra["name"] = name;
    // The creation type is what makes a room a space, which the room list shows as a server.
    extra["creation_content"] = {{"type", "m.space"}};
    return create_room(client, std::move(extra));
  }

  void add_child(matrix::client::Client& client, const std::string& space_id, const std::string& child,
                 boost::json::object content) {
    put_state(client, space_id, "m.space.child", child, std::move(content));
  }

  // Members of this class are destroyed before those of the base fixture, so the clients go before
  // the store directories they use.
  std::optional<matrix::client::Client> alice, bob;
};

TEST_F(RoomListTest, SummariesOfServersChannelsDirectMessagesAndInvitations) {
  // A server with a joined channel (ordered first), a channel left earlier, one never seen, a removed child and an
  // alias that is no room ID.
  const std::string guild = space(*alice, "Guild");
  // Public, so that Bob can join it later without an invitation.
  const std::string general = create_room(*alice, {{"name", "general"}, {"preset", "public_chat"}});
  const std::string old = create_room(*alice, {{"name", "old"}, {"preset", "public_chat"}});
  const std::string fresh = create_room(*bob, {{"name", "fresh"}, {"preset", "public_chat"}});
  const std::string gone = create_room(*bob, {{"name", "gone"}, {"preset", "public_chat"}});
  // The client saw the channel before it was left.
  sync(*alice);
  // join_channels_of_server passes over a left channel only if the client has a record of it, so
  // the sync above must come first.
  leave(*alice, old);
  const boost::json::object via = {{"via", {"localhost"}}};
  add_child(*alice, guild, fresh, via);
  add_child(*alice, guild, old, via);
  // A child with an order goes ahead of those without one, so this one is expected at the front.
  add_child(*alice, guild, general, {{"via", {"localhost"}}, {"order", "b"}});
  // Empty content, with no "via", is how a child is taken out of a space.
  add_child(*alice, guild, gone, {});
  // Stays in the list of children, but is_room_id keeps the loop from trying to join it.
  add_child(*alice, guild, "#alias:localhost", via);

  // Bob in the general channel: messages, a reply, an edit of it, a reaction, and a call on two devices.
  join(*bob, general);
  say(*bob, general, "hello");
  const std::string reply = say(*bob, general, "> <@alice:localhost> question\n\nthanks");
  // Comes after the reply yet has no preview of its own, so the room must go on showing the
  // reply's text.
  send(*bob, general, "m.room.message",
       {{"msgtype", "m.text"},
        {"body", "* thanks!"},
        {"m.new_content", {{"msgtype", "m.text"}, {"body", "thanks!"}}},
        {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", reply}}}});
  send(*bob, general, "m.reaction",
       {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", reply}, {"key", "+1"}}}});
  for (const char* device : {"D1", "D2"})
    ASSERT_TRUE(server.inject_event(
        general, "@bob:localhost", "org.matrix.msc3401.call.member",
        {{"application", "m.call"},
         {"call_id", ""},
         {"scope", "m.room"},
         {"device_id", device},
         {"foci_preferred", {{{"type", "livekit"}, {"livekit_alias", general}, {"livekit_service_url", "https://c"}}}},
         {"focus_active", {{"type", "livekit"}, {"focus_selection", "oldest_membership"}}},
         {"expires", 14400000}},
        std::string("_@bob:localhost_") + device));

  // A direct message from Bob, listed in m.direct with a target that is no user ID.
  const std::string dm = create_room(*bob, {{"invite", {"@alice:localhost"}}, {"is_direct", true}});
  join(*alice, dm);
  say(*bob, dm, "psst");
  // The second key lists the same room under something that is no user ID, which the summary has
  // to skip.
  set_account_data(*alice, "@alice:localhost", "m.direct", {{"@bob:localhost", {dm}}, {"not-a-user", {dm}}});

  // Rooms with topics, a picture, an undecryptable message, and nobody else.
  const std::string topics = create_room(*alice, {{"name", "Topics"}, {"topic", "  spaced  "}});
  put_state(*alice, topics, "m.room.avatar", "", {{"url", "mxc://localhost/room"}});
  put_state(*alice, topics, "m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}});
  say(*alice, topics, "mine");
  // A topic of white space only must count as none.
  const std::string blank = create_room(*alice, {{"name", "blank"}, {"topic", " \n "}, {"preset", "public_chat"}});
  join(*bob, blank);
  // Nobody can decrypt this one. The room has no encryption state either, so its last message is
  // encrypted while the room itself is not.
  ASSERT_TRUE(server.inject_event(blank, "@bob:localhost", "m.room.encrypted",
                                  {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "garbage"}}));
  // With neither a name nor another member, it gets the name "Empty Room".
  const std::string alone = create_room(*alice, {});

  // Invitations: to a server, to a direct message.
  const std::string bob_space = space(*bob, "Bob Space", {{"invite", {"@alice:localhost"}}});
  const std::string bob_dm = create_room(*bob, {{"invite", {"@alice:localhost"}}, {"is_direct", true}});

  auto handle = start();
  // Online alone may not show that the join has reached the client's state, so the wait is for the
  // fresh channel as well.
  auto state = wait_until(handle.receiver, [&](const SyncState& s) {
    return std::holds_alternative<Online>(s.status) && find(s.rooms, fresh);
  });

  // Only the channel never seen was joined.
  auto joined = server.joined_rooms("@alice:localhost");
  // Asked of the server, so this does not rely on the lists under test.
  EXPECT_TRUE(std::count(joined.begin(), joined.end(), fresh));
  EXPECT_FALSE(std::count(joined.begin(), joined.end(), old));
  EXPECT_FALSE(std::count(joined.begin(), joined.end(), gone));

  // Servers first, then by lower-cased name.
  std::vector<std::string> names;
  for (const auto& room : state.rooms)
    names.push_back(room.name);
  // "Guild" leads as the one server, although "general" would sort before it. Among the rest the
  // lower-cased keys decide: "blank" comes before "bob", and "topics" last despite its capital.
  EXPECT_EQ(names, (std::vector<std::string>{"Guild", "blank", "Bob", "Empty Room", "fresh", "general", "Topics"}));

  const RoomSummary* server_room = find(state.rooms, guild);
  ASSERT_TRUE(server_room);
  EXPECT_TRUE(server_room->is_space);
  EXPECT_FALSE(server_room->last_message);
  // Five children were set and one was taken out again.
  ASSERT_EQ(server_room->children.size(), 4u);
  EXPECT_EQ(server_room->children.front(), general);
  // The other three have no order of their own, so they are compared as a set.
  EXPECT_EQ(std::set<std::string>(server_room->children.begin() + 1, server_room->children.end()),
            (std::set<std::string>{fresh, old, "#alias:localhost"}));

  const RoomSummary* channel = find(state.rooms, general);
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->last_message);
  // The server sets the time, so the actual value is put into the expected one and checked
  // separately for being above zero.
  EXPECT_EQ(*channel->last_message, (LastMessage{.sender = "@bob:localhost",
                                                 .sender_name = "Bob",
                                                 .body = "thanks",
                                                 .timestamp_ms = channel->last_message->timestamp_ms}));
  EXPECT_GT(channel->last_message->timestamp_ms, 0u);
  // Two devices of the same user make one entry.
  EXPECT_EQ(channel->call_members, (std::vector<std::string>{"@bob:localhost"}));
  EXPECT_EQ(channel->joined_members, 2u);
  // The greeting and the reply count; the edit and the reaction do not.
  EXPECT_EQ(channel->unread_count, 2u);
  EXPECT_EQ(channel->notification_count, 2u);
  EXPECT_FALSE(channel->is_direct);
  EXPECT_FALSE(channel->dm_user_id);

  const RoomSummary* direct = find(state.rooms, dm);
  ASSERT_TRUE(direct);
  // The room has no name or picture of its own, so both come from Bob, the other member.
  EXPECT_EQ(direct->name, "Bob");
  EXPECT_TRUE(direct->is_direct);
  EXPECT_EQ(direct->dm_user_id, "@bob:localhost");
  EXPECT_EQ(direct->avatar_url, "mxc://localhost/bob");
  ASSERT_TRUE(direct->last_message);
  EXPECT_EQ(direct->last_message->body, "psst");

  const RoomSummary* with_topic = find(state.rooms, topics);
  ASSERT_TRUE(with_topic);
  EXPECT_EQ(with_topic->topic, "  spaced  ");
  EXPECT_EQ(with_topic->avatar_url, "mxc://localhost/room");
  ASSERT_TRUE(with_topic->last_message);
  EXPECT_EQ(with_topic->last_message->sender_name, "alice");
  // One's own message does not count as unread.
  EXPECT_EQ(with_topic->unread_count, 0u);
  EXPECT_TRUE(with_topic->is_encrypted);

  const RoomSummary* undecryptable = find(state.rooms, blank);
  ASSERT_TRUE(undecryptable);
  EXPECT_FALSE(undecryptable->topic);
  ASSERT_TRUE(undecryptable->last_message);
  EXPECT_EQ(undecryptable->last_message->body, "Encrypted message");
  EXPECT_FALSE(undecryptable->is_encrypted);

  ASSERT_TRUE(find(state.rooms, alone));
  EXPECT_FALSE(find(state.rooms, old));

  std::vector<InviteSummary> expected_invites = {
      {.room_id = bob_space, .name = "Bob Space", .inviter = "Bob", .is_space = true, .is_direct = false},
      {.room_id = bob_dm, .name = "Bob", .inviter = "Bob", .is_space = false, .is_direct = true},
  };
  // The server hands out the room IDs, so which invitation comes first is not known until here.
  // collect_invites sorts by the same field.
  std::sort(expected_invites.begin(), expected_invites.end(),
            [](const auto& a, const auto& b) { return a.room_id < b.room_id; });
  EXPECT_EQ(state.invites, expected_invites);

  // The lookups the room operations use, with their fallbacks.
  EXPECT_EQ(room_display_name(*alice, general), "general");
  EXPECT_EQ(room_display_name(*alice, "!unknown:localhost"), "!unknown:localhost");
  EXPECT_EQ(space_children(*alice, guild), server_room->children);
  // Alice is only invited there, so her client has no children to show for it.
  EXPECT_TRUE(space_children(*alice, bob_space).empty());

  // What the loop keeps between syncs equals a build from scratch, before and after a sync that touched one room.
  EXPECT_EQ(state.rooms, block_on(build_room_summaries(*alice)));
  say(*bob, general, "later");
  state = wait_until(handle.receiver, [&](const SyncState& s) {
    const RoomSummary* r = find(s.rooms, general);
    return r && r->last_message && r->last_message->body == "later";
  });
  // One more than the two counted before.
  EXPECT_EQ(find(state.rooms, general)->unread_count, 3u);
  EXPECT_EQ(state.rooms, block_on(build_room_summaries(*alice)));

  // The user's read receipt clears the room's counts.
  ASSERT_TRUE(block_on(alice->send_read_receipt(general)));
  state = wait_until(handle.receiver, [&](const SyncState& s) {
    const RoomSummary* r = find(s.rooms, general);
    return r && r->unread_count == 0 && r->notification_count == 0;
  });

  // A room left and a direct-message list that no longer names the room.
  leave(*alice, blank);
  // The direct message gets no event of its own here. It is summarized again because a change of
  // m.direct redoes every room.
  set_account_data(*alice, "@alice:localhost", "m.direct", {});
  state = wait_until(handle.receiver, [&](const SyncState& s) {
    const RoomSummary* r = find(s.rooms, dm);
    return !find(s.rooms, blank) && r && !r->is_direct;
  });
  // Once the room is no longer direct it has no other user to name and may not borrow Bob's
  // picture.
  EXPECT_FALSE(find(state.rooms, dm)->dm_user_id);
  EXPECT_FALSE(find(state.rooms, dm)->avatar_url);
  EXPECT_EQ(state.rooms, block_on(build_room_summaries(*alice)));
  stop(handle);
}

TEST_F(RoomListTest, AnEncryptedRoomPreviewsItsMessageInTheClear) {
  // Declared before the clients that store their data there, so the directories are removed after
  // the clients are gone.
  zirk::testing::TempDir alice_crypto_dir{"zirk-sync-alice-e2e"}, bob_crypto_dir{"zirk-sync-bob-e2e"};
  auto alice_e2e = login("alice", alice_crypto_dir.path(), /*encryption=*/true);
  auto bob_e2e = login("bob", bob_crypto_dir.path(), /*encryption=*/true);
  boost::json::object encryption{
      {"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}};
  // Encryption is part of the initial state, so the room is encrypted before anyone writes in it.
  const std::string room = create_room(
      bob_e2e, {{"invite", {"@alice:localhost"}}, {"initial_state", boost::json::array{std::move(encryption)}}});
  // The order matters: Alice learns of the invitation, joins and syncs, and Bob syncs last. When
  // he encrypts, he then knows her as a member and can share the room key with her device.
  sync(alice_e2e);
  join(alice_e2e, room);
  sync(alice_e2e);
  sync(bob_e2e);
  auto sealed = block_on(
      bob_e2e.encrypt_room_event(room, "m.room.message", {{"msgtype", "m.text"}, {"body", "> quoted\n\nthe secret"}}));
  ASSERT_TRUE(sealed) << sealed.error().chain_text();
  // Makes sure that the preview below really comes from a sealed event.
  ASSERT_EQ(sealed->type, "m.room.encrypted");
  send(bob_e2e, room, sealed->type, sealed->content);
  sync(alice_e2e);

  auto rooms = block_on(build_room_summaries(alice_e2e));
  const RoomSummary* summary = find(rooms, room);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->is_encrypted);
  ASSERT_TRUE(summary->last_message);
  // The quote is stripped after decryption, just as in a plain message.
  EXPECT_EQ(summary->last_message->body, "the secret");
  EXPECT_EQ(summary->last_message->sender_name, "Bob");
  EXPECT_EQ(summary->unread_count, 1u);
}

TEST_F(RoomListTest, ThePreviewLooksPastPagesOfEventsWithoutOne) {
  const std::string room = create_room(*alice, {{"name", "busy"}});
  const std::string first = say(*alice, room, "first");
  say(*alice, room, "second");
  // Newer than "second" but without a preview, like the 40 reactions that follow. The search has
  // to go back past 41 events.
  send(*alice, room, "m.room.message", {{"msgtype", "m.location"}, {"body", "here"}, {"geo_uri", "geo:0,0"}});
  sync(*alice);
  // Synced a few at a time, so that no sync leaves a gap and the cache holds them all.
  for (int i = 0; i < 40; ++i) {
    send(*alice, room, "m.reaction",
         {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", first}, {"key", std::to_string(i)}}}});
    // Syncs after i = 3, 7 and so on up to 39, so ten syncs bring four reactions each and none is
    // left over at the end.
    if (i % 4 == 3) sync(*alice);
  }
  auto rooms = block_on(build_room_summaries(*alice));
  ASSERT_EQ(rooms.size(), 1u);
  ASSERT_TRUE(rooms[0].last_message);
  EXPECT_EQ(rooms[0].last_message->body, "second");
}

TEST_F(RoomListTest, TheStoredListIsPublishedBeforeTheServerAnswers) {
  const std::string garden = create_room(*alice, {{"name", "Garden"}});
  say(*alice, garden, "kept");
  sync(*alice);
  // Copied out first, because the client that holds it is destroyed on the next line.
  auto session = *alice->session();
  // The old client is closed before a second one opens the same directory.
  alice.reset();
  alice.emplace(reopen(alice_dir.path(), session));
  // The first sync answers late, so the stored list shows while the status is still Connecting.
  server.inject_fault({.path_prefix = "/_matrix/client/v3/sync", .delay = 2s});

  auto handle = start();
  // Rooms can show up this early only from the publish ahead of the first sync, which leaves the
  // status alone.
  auto first = wait_until(handle.receiver, [](const SyncState& s) { return !s.rooms.empty(); });
  EXPECT_TRUE(std::holds_alternative<Connecting>(first.status));
  ASSERT_EQ(first.rooms.size(), 1u);
  EXPECT_EQ(first.rooms[0].name, "Garden");
  ASSERT_TRUE(first.rooms[0].last_message);
  EXPECT_EQ(first.rooms[0].last_message->body, "kept");
  // Shows that the late answer still brings the loop Online.
  wait_until(handle.receiver, [](const SyncState& s) { return std::holds_alternative<Online>(s.status); });
  stop(handle);
}

TEST_F(RoomListTest, AFreshStoreFirstPublishesEmptyLists) {
  // Holds the first sync back, so that the change seen below is the one published from the store.
  server.inject_fault({.path_prefix = "/_matrix/client/v3/sync", .delay = 1s});
  auto handle = start();
  // Wakes although the published state equals the one the channel started with, because
  // publish_rooms does not compare. Waiting for a condition would not show this.
  EXPECT_TRUE(block_on(handle.receiver.changed()));
  EXPECT_EQ(*handle.receiver.borrow(), SyncState{});
  stop(handle);
}

TEST_F(RoomListTest, AFailedChannelJoinIsNotTriedAgain) {
  const std::string guild = space(*alice, "Guild");
  // Created without a public preset or an invitation, so Alice's join is refused.
  const std::string closed = create_room(*bob, {{"name", "closed"}});
  add_child(*alice, guild, closed, {{"via", {"localhost"}}});
  // The children are read from the client's own state, so it has to know the server first.
  sync(*alice);

  std::set<std::string> attempted;
  block_on(join_channels_of_server(*alice, guild, attempted));
  // The channel is recorded although the join failed.
  EXPECT_EQ(attempted, std::set<std::string>{closed});
  const auto served = server.requests_served();
  block_on(join_channels_of_server(*alice, guild, attempted));
  // An unchanged request count proves that the second call did not even ask the server.
  EXPECT_EQ(server.requests_served(), served);
  EXPECT_TRUE(server.joined_rooms("@alice:localhost").size() == 1u);
}

}  // namespace
}  // namespace zirk::core::sync
