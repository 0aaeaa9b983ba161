/*
 * Tests inviting users, opening direct messages and leaving rooms against the test homeserver.
 * Each test first walks the successful path and then hands a table of failing operations to a
 * shared checker. That checker compares the start of the error text and the number of requests
 * sent, which together reveal the step at which an operation stopped. A sync comes before the
 * steps that depend on the client's local state, since creating a room does not by itself put it
 * there for these tests.
 */
#include "core/rooms/rooms.hpp"
#include "rooms_fixture.hpp"

namespace zirk::core::rooms {
namespace {

struct Failure {
  std::string name;
  std::function<Status()> operation;
  // The start of the error's whole text.
  std::string error;
  // Zero means the input was refused locally. Higher numbers show how many steps reached the
  // homeserver before the failure.
  std::size_t requests;
};

// An operation that succeeds unexpectedly ends the table through ASSERT_FALSE, because reading the
// error of a success would be invalid. A wrong text or count lets the remaining cases run.
void expect_failures(homeserver::Homeserver& server, const std::vector<Failure>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests_served();
    auto result = c.operation();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().chain_text().starts_with(c.error)) << result.error().chain_text();
    EXPECT_EQ(server.requests_served() - before, c.requests);
  }
}

// Drops the room ID of a success and keeps the error, so that create_dm fits the table's operation
// type.
Status status_of(const Result<std::string>& result) {
  return result ? Status{} : Status(result.error());
}

TEST_F(RoomsTest, InvitingChecksTheUserThenTheRoomThenAsksTheServer) {
  Client alice = login("alice");
  auto room = run(alice.create_room({}));
  ASSERT_TRUE(room);
  // The invitation resolves the room in local state, so without this sync it would be an unknown
  // room.
  sync(alice);

  ASSERT_TRUE(run(invite_user(alice, *room, "  bob ")));
  EXPECT_EQ(membership(*room, "@bob:localhost"), "invite");

  ASSERT_TRUE(run(alice.invite_user(*room, "@carol:localhost")));
  ASSERT_TRUE(server.login("@carol:localhost"));
  // The counts follow the order of the checks. An invalid name costs nothing, an unknown room
  // still costs the one request that looks up the user, and a refused invitation costs that
  // request plus its own.
  expect_failures(
      server,
      {
          {"user without a profile", [&] { return run(invite_user(alice, *room, "nobody")); },
           "@nobody:localhost doesn't exist on this server", 1},
          {"invalid user", [&] { return run(invite_user(alice, *room, "")); }, "\u201c\u201d isn't a valid user id", 0},
          {"room never seen", [&] { return run(invite_user(alice, "!nowhere:localhost", "bob")); }, "unknown room", 1},
          {"invitation refused",
           [&] {
             // Set inside the operation, so the fault is armed just before its own case and cannot
             // disturb the earlier ones. Setting it is a direct call on the test server, not a
             // request.
             server.inject_fault(
                 {.path_prefix = matrix::http::room_path(*room) + "/invite", .status = 403, .errcode = "M_FORBIDDEN"});
             return run(invite_user(alice, *room, "carol"));
           },
           "inviting @carol:localhost: ", 2},
      });
}

TEST_F(RoomsTest, ADirectMessageIsCreatedEncryptedOnceAndThenReused) {
  Client alice = login("alice");
  auto dm = run(create_dm(alice, "bob"));
  ASSERT_TRUE(dm) << dm.error().chain_text();
  EXPECT_EQ(state(*dm, "m.room.encryption"), (boost::json::object{{"algorithm", "m.megolm.v1.aes-sha2"},
                                                                  {"rotation_period_ms", 604800000},
                                                                  {"rotation_period_msgs", 100}}));
  const boost::json::value invite = state(*dm, "m.room.member", "@bob:localhost");
  EXPECT_EQ(invite.at("membership"), "invite");
  EXPECT_EQ(invite.at("is_direct"), true);
  EXPECT_EQ(state(*dm, "m.room.power_levels").at("users").at("@bob:localhost"), 100);  // the trusted preset
  EXPECT_TRUE(state(*dm, "m.room.name").is_null());
  const boost::json::value levels = state(*dm, "m.room.power_levels");
  // Channels open this event to all members through their power level override. A direct message
  // is created without that override, so the entry must be absent.
  EXPECT_FALSE(levels.at("events").as_object().contains("org.matrix.msc3401.call.member"));

  // Brings the list of direct chats into local state, where the second create_dm finds the room.
  sync(alice);
  EXPECT_EQ(alice.with_state([&](const matrix::room::AccountState* account) { return account->direct_targets(*dm); }),
            std::vector<std::string>{"@bob:localhost"});
  const std::size_t before = server.requests_served();
  // The full ID must lead to the same room as the bare name "bob" did. The unchanged request count
  // shows that even the user lookup is skipped.
  auto again = run(create_dm(alice, "@bob:localhost"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *dm);
  EXPECT_EQ(server.requests_served(), before);

  // " @alice " is trimmed and completed to the caller's own ID before the comparison, so it fails
  // without a request. A refused creation takes two: the user lookup and createRoom.
  expect_failures(server,
                  {
                      {"oneself", [&] { return status_of(run(create_dm(alice, " @alice "))); }, "that's you", 0},
                      {"user without a profile", [&] { return status_of(run(create_dm(alice, "nobody"))); },
                       "@nobody:localhost doesn't exist on this server", 1},
                      {"creation refused",
                       [&] {
                         server.inject_fault(
                             {.path_prefix = "/_matrix/client/v3/createRoom", .status = 403, .errcode = "M_FORBIDDEN"});
                         return status_of(run(create_dm(alice, "carol")));
                       },
                       "creating the DM: ", 2},
                  });
}

TEST_F(RoomsTest, LeavingDeclinesAnInvitationAndLeavesTheRoomsAnUpgradeReplaced) {
  Client alice = login("alice");
  Client bob = login("bob");
  // Bob never joins this room, so leaving it later declines the invitation.
  auto invited = run(alice.create_room({.invite = {"@bob:localhost"}}));
  auto old_room = run(alice.create_room({.invite = {"@bob:localhost"}}));
  ASSERT_TRUE(invited && old_room);
  // The predecessor entry marks this room as the upgrade of the old one, which is how leaving it
  // can reach the older room.
  auto new_room =
      run(alice.create_room({.invite = {"@bob:localhost"},
                             .creation_content = boost::json::object{{"predecessor", {{"room_id", *old_room}}}}}));
  ASSERT_TRUE(new_room);
  ASSERT_TRUE(run(bob.join_room(*old_room)));
  ASSERT_TRUE(run(bob.join_room(*new_room)));
  sync(bob);

  ASSERT_TRUE(run(leave_room(bob, *invited)));
  EXPECT_EQ(membership(*invited, "@bob:localhost"), "leave");
  ASSERT_TRUE(run(leave_room(bob, *new_room)));
  // Bob had joined both rooms but left only the new one by name. An empty list proves that the old
  // one was left along with it.
  EXPECT_TRUE(server.joined_rooms("@bob:localhost").empty());

  auto kept = run(alice.create_room({}));
  ASSERT_TRUE(kept);
  sync(alice);
  // An unknown room and a malformed ID both stop before the homeserver is asked. They differ in
  // their error, since the form of the ID is checked before the lookup.
  expect_failures(
      server,
      {
          {"room never seen", [&] { return run(leave_room(alice, "!nowhere:localhost")); }, "unknown room", 0},
          {"no room ID", [&] { return run(leave_room(alice, "nowhere")); }, "invalid room id: ", 0},
          {"leave refused",
           [&] {
             server.inject_fault(
                 {.path_prefix = matrix::http::room_path(*kept) + "/leave", .status = 403, .errcode = "M_FORBIDDEN"});
             return run(leave_room(alice, *kept));
           },
           "leaving: ", 1},
      });
}

}  // namespace
}  // namespace zirk::core::rooms
