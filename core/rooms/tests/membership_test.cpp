/*
 * Runs join_room against the fixture's homeserver and compares its result with the membership the
 * server holds afterwards. A plain room and a direct message are joined with no sync running,
 * while the server test keeps a BackgroundSync going beside the call. There the order of the joins
 * is read from the log text gathered between capture_log and logged.
 */
#include "core/rooms/rooms.hpp"
#include "rooms_fixture.hpp"
#include "runtime/time.hpp"

namespace zirk::core::rooms {
namespace {

TEST_F(RoomsTest, AcceptingAChannelOrADirectMessageJoinsOnlyThatRoomWithoutWaitingForASync) {
  Client alice = login("alice");
  Client bob = login("bob");
  auto room = run(alice.create_room({.invite = {"@bob:localhost"}}));
  auto dm = run(create_dm(alice, "bob"));
  ASSERT_TRUE(room && dm);
  sync(bob);
  for (const auto& id : {*room, *dm}) {
    // Nobody syncs here: a wait for the room would never end.
    auto joined = run(runtime::timeout(5s, join_room(session_of(bob), id)));
    ASSERT_TRUE(joined) << joined.error().chain_text();
    EXPECT_TRUE(*joined) << joined->error().chain_text();
    EXPECT_EQ(membership(id, "@bob:localhost"), "join");
  }
}

TEST_F(RoomsTest, AcceptingAServerJoinsItThenTheChannelsNotYetJoinedOrLeftInTheServersOrder) {
  Client alice = login("alice");
  Client bob = login("bob");
  std::string space_id;
  std::map<std::string, std::string> channel;
  {
    // Lives only for this block: its destructor stops and joins the thread, so Alice's syncing has
    // ended before the invitations go out. Meanwhile it brings the new space into her client,
    // where create_channel looks it up.
    BackgroundSync syncing(alice);
    auto created = run(create_server(alice, "Guild"));
    ASSERT_TRUE(created) << created.error().chain_text();
    space_id = *created;
    for (const char* name : {"left", "failing", "invited"}) {
      auto id = run(create_channel(alice, space_id, name, std::nullopt));
      ASSERT_TRUE(id) << id.error().chain_text();
      channel[name] = *id;
    }
  }
  for (const auto& room : {space_id, channel["left"], channel["invited"]})
    ASSERT_TRUE(run(alice.invite_user(room, "@bob:localhost")));
  // Bob joins and leaves this channel with a sync after each step, so his client's state records
  // that he left by choice.
  ASSERT_TRUE(run(bob.join_room(channel["left"])));
  sync(bob);
  ASSERT_TRUE(run(bob.leave_room(channel["left"])));
  sync(bob);
  // The prefix ends in this one channel's ID, so the joins of the space and of the other channels
  // go through.
  server.inject_fault({.path_prefix = "/_matrix/client/v3/join/" + matrix::http::path_segment(channel["failing"]),
                       .status = 403,
                       .errcode = "M_FORBIDDEN"});

  BackgroundSync syncing(bob);
  capture_log();
  auto accepted = run(join_room(session_of(bob), space_id));
  const std::string log = logged();
  ASSERT_TRUE(accepted) << accepted.error().chain_text();

  const auto children =
      bob.with_state([&](const matrix::room::AccountState* state) { return state->room(space_id)->space_children(); });
  // Four children: the channel that create_server makes by itself, plus "left", "failing" and
  // "invited".
  ASSERT_EQ(children.size(), 4u);
  // Log offset of the last attempt. Since the loop follows the server's own order, each later
  // attempt must stand further on in the log.
  std::size_t previous = 0;
  for (const auto& child : children) {
    SCOPED_TRACE(child);
    const auto joined_at = log.find("auto-joined channel room=" + child);
    const auto failed_at = log.find("couldn't join channel room=" + child);
    if (child == channel["left"]) {
      EXPECT_EQ(joined_at, std::string::npos);
      EXPECT_EQ(failed_at, std::string::npos);
      EXPECT_EQ(membership(child, "@bob:localhost"), "leave");
    } else if (child == channel["failing"]) {
      // A refused channel is logged in its turn, and accepting the server still succeeds.
      ASSERT_NE(failed_at, std::string::npos) << log;
      EXPECT_GT(failed_at, previous);
      previous = failed_at;
    } else {
      ASSERT_NE(joined_at, std::string::npos) << log;
      EXPECT_GT(joined_at, previous);
      previous = joined_at;
      EXPECT_EQ(membership(child, "@bob:localhost"), "join");
    }
  }
  EXPECT_EQ(membership(space_id, "@bob:localhost"), "join");
}

TEST_F(RoomsTest, AJoinThatCannotStartOrIsRefusedSaysWhy) {
  Client alice = login("alice");
  Client bob = login("bob");
  auto closed = run(alice.create_room({}));
  ASSERT_TRUE(closed);
  struct Case {
    std::string name;
    std::string room_id;
    std::string error;
  };
  // The second case checks only the prefix, as the rest of the text comes from the homeserver's
  // refusal.
  for (const Case& c : {Case{"no room ID", "general", "invalid room id: the room ID does not start with !"},
                        Case{"not invited", *closed, "joining: "}}) {
    SCOPED_TRACE(c.name);
    auto joined = run(join_room(session_of(bob), c.room_id));
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().chain_text().starts_with(c.error)) << joined.error().chain_text();
  }
}

}  // namespace
}  // namespace zirk::core::rooms
