/*
 * Creates servers (Matrix spaces) and channels through create_server and create_channel, then
 * reads the resulting state events straight from the test homeserver. Tests that create a channel
 * first bring the space into the client's state, by a BackgroundSync or one sync call, because an
 * unseen space is refused as unknown. The failure tests count the requests served or inject
 * faults, to show at which step an operation stopped and what it left behind.
 */
#include "core/rooms/rooms.hpp"
#include "rooms_fixture.hpp"

namespace zirk::core::rooms {
namespace {

// Both at() calls throw when the entry is absent, so a level missing from the event fails the test
// instead of passing for 0.
std::int64_t event_level(const boost::json::value& power_levels, std::string_view type) {
  return power_levels.at("events").at(type).as_int64();
}

TEST_F(RoomsTest, ANewServerIsASpaceWithAGeneralChannelTiedToItBothWays) {
  Client alice = login("alice");
  // Keeps Alice's state current while create_server runs, since that makes a channel inside the
  // space it has just created.
  BackgroundSync syncing(alice);
  capture_log();
  auto space_id = run(create_server(alice, "  Book Club  "));
  const std::string log = logged();
  ASSERT_TRUE(space_id) << space_id.error().chain_text();
  EXPECT_NE(log.find("server created space_id=" + *space_id), std::string::npos) << log;

  EXPECT_EQ(state(*space_id, "m.room.name").at("name"), "Book Club");
  EXPECT_EQ(state(*space_id, "m.room.create").at("type"), "m.space");
  EXPECT_EQ(state(*space_id, "m.room.join_rules").at("join_rule"), "invite");
  // The fixture's state() gives null when the homeserver holds no such event, so this shows that
  // no topic was sent, not even an empty one.
  EXPECT_TRUE(state(*space_id, "m.room.topic").is_null());

  auto joined = server.joined_rooms("@alice:localhost");
  ASSERT_EQ(joined.size(), 2u);
  // The order of joined_rooms is not relied on: of the two rooms, the channel is whichever is not
  // the space.
  const std::string channel_id = joined[0] == *space_id ? joined[1] : joined[0];
  // The tie is two events: one in the space under the channel's ID, and one in the channel under
  // the space's ID. A client that knows either room can find the other.
  EXPECT_EQ(state(*space_id, "m.space.child", channel_id),
            (boost::json::object{{"via", boost::json::array{"localhost"}}}));
  EXPECT_EQ(state(channel_id, "m.room.name").at("name"), "general");
  EXPECT_EQ(state(channel_id, "m.space.parent", *space_id),
            (boost::json::object{{"via", boost::json::array{"localhost"}}, {"canonical", true}}));
  // Membership of the space is enough to join the channel, so members need no invitation to it.
  EXPECT_EQ(
      state(channel_id, "m.room.join_rules"),
      (boost::json::object{
          {"join_rule", "restricted"},
          {"allow", boost::json::array{boost::json::object{{"type", "m.room_membership"}, {"room_id", *space_id}}}}}));
  // The keys rotate after 7 * 24 * 3600 * 1000 = 604800000 ms, one week, or after 100 messages,
  // whichever comes first.
  EXPECT_EQ(state(channel_id, "m.room.encryption"), (boost::json::object{{"algorithm", "m.megolm.v1.aes-sha2"},
                                                                         {"rotation_period_ms", 604800000},
                                                                         {"rotation_period_msgs", 100}}));

  // Members post call membership at level 0, and the default event levels stay as they were.
  for (const auto& room_id : {*space_id, channel_id}) {
    SCOPED_TRACE(room_id);
    const boost::json::value levels = state(room_id, "m.room.power_levels");
    EXPECT_EQ(event_level(levels, "org.matrix.msc3401.call.member"), 0);
    EXPECT_EQ(event_level(levels, "m.room.power_levels"), 100);
    EXPECT_EQ(event_level(levels, "m.room.encryption"), 100);
    EXPECT_EQ(event_level(levels, "m.room.name"), 50);
    EXPECT_EQ(levels.at("users").at("@alice:localhost"), 100);
  }
}

TEST_F(RoomsTest, AChannelTopicIsTrimmedAndABlankOneIsLeftOut) {
  Client alice = login("alice");
  BackgroundSync syncing(alice);
  auto space_id = run(create_server(alice, "Team"));
  ASSERT_TRUE(space_id) << space_id.error().chain_text();

  // The name is normalised as well: the leading "#" goes, letters become lower case and the space
  // turns into a hyphen, giving "release-notes".
  auto with_topic = run(create_channel(alice, *space_id, "#Release Notes", "  what shipped \n"));
  ASSERT_TRUE(with_topic) << with_topic.error().chain_text();
  EXPECT_EQ(state(*with_topic, "m.room.name").at("name"), "release-notes");
  EXPECT_EQ(state(*with_topic, "m.room.topic").at("topic"), "what shipped");
  EXPECT_EQ(event_level(state(*with_topic, "m.room.power_levels"), "m.room.power_levels"), 100);

  // A topic of white space alone trims to nothing and so counts as none, yet the channel is still
  // created and listed in the space.
  auto blank_topic = run(create_channel(alice, *space_id, "random", " \t "));
  ASSERT_TRUE(blank_topic) << blank_topic.error().chain_text();
  EXPECT_TRUE(state(*blank_topic, "m.room.topic").is_null());
  EXPECT_FALSE(state(*space_id, "m.space.child", *blank_topic).is_null());
}

TEST_F(RoomsTest, CreationErrorsNameTheStepAndSendNothingBeforeIt) {
  Client alice = login("alice");
  // Made with the client directly, so the space has no channel and the cases below start from a
  // known state. The sync lets create_channel find it, without which "channel refused" would end
  // at "unknown room".
  auto space = run(alice.create_room({.creation_content = boost::json::object{{"type", "m.space"}}}));
  ASSERT_TRUE(space);
  sync(alice);

  struct Case {
    std::string name;
    std::function<Result<std::string>()> operation;
    std::string error;
    // Requests the homeserver may serve during the operation: 0 when the input is refused locally,
    // 1 when createRoom itself is refused and nothing may follow it.
    std::size_t requests;
  };
  // The operations are lambdas so that each runs, and sets its fault, only when its turn comes.
  // The name " # " counts as blank because nothing is left once the "#" and the spaces are gone.
  const std::vector<Case> cases = {
      {"blank server name", [&] { return run(create_server(alice, " \t")); }, "give the server a name", 0},
      {"blank channel name", [&] { return run(create_channel(alice, *space, " # ", std::nullopt)); },
       "give the channel a name", 0},
      {"server that is no room ID", [&] { return run(create_channel(alice, "#team:localhost", "a", std::nullopt)); },
       "invalid room id: the room ID does not start with !", 0},
      {"server never seen", [&] { return run(create_channel(alice, "!nowhere:localhost", "a", std::nullopt)); },
       "unknown room", 0},
      {"server refused",
       [&] {
         server.inject_fault({.path_prefix = "/_matrix/client/v3/createRoom", .status = 403, .errcode = "M_FORBIDDEN"});
         return run(create_server(alice, "Team"));
       },
       "creating the server: ", 1},
      {"channel refused",
       [&] {
         server.inject_fault({.path_prefix = "/_matrix/client/v3/createRoom", .status = 403, .errcode = "M_FORBIDDEN"});
         return run(create_channel(alice, *space, "a", std::nullopt));
       },
       "creating the channel: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each case, so the requests of the logins, the setup and earlier cases don't
    // count.
    const std::size_t before = server.requests_served();
    auto result = c.operation();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().chain_text().starts_with(c.error)) << result.error().chain_text();
    EXPECT_EQ(server.requests_served() - before, c.requests);
  }
}

TEST_F(RoomsTest, OnlyAServersAdminsMayAddChannels) {
  Client alice = login("alice");
  Client bob = login("bob");
  // Alice gets the admin level as the room's creator; Bob joins as an ordinary member.
  auto space_id = run(
      alice.create_room({.invite = {"@bob:localhost"}, .creation_content = boost::json::object{{"type", "m.space"}}}));
  ASSERT_TRUE(space_id);
  ASSERT_TRUE(run(bob.join_room(*space_id)));
  // Brings the space and its power levels into Bob's client. The refusal is decided from that
  // state alone, which the unchanged request count below confirms.
  sync(bob);

  const std::size_t before = server.requests_served();
  auto refused = run(create_channel(bob, *space_id, "mine", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "Only the server's admins can create channels.");
  EXPECT_EQ(server.requests_served(), before);
}

TEST_F(RoomsTest, AChannelTheServerRefusesToListIsLeftAndForgotten) {
  Client alice = login("alice");
  auto space_id = run(alice.create_room({.creation_content = boost::json::object{{"type", "m.space"}}}));
  ASSERT_TRUE(space_id);
  sync(alice);
  // Matches only the event that lists a channel in this space, so createRoom succeeds and the
  // failure comes when a channel already exists.
  const std::string child_path = matrix::http::room_path(*space_id) + "/state/m.space.child";
  // The order matters for the counts. The first pass leaves its channel, so Alice is in the space
  // alone: 1 room. The second can't leave, so its channel stays: 2. The other way round, that
  // leftover would raise the count of the working case too.
  for (bool leave_fails : {false, true}) {
    SCOPED_TRACE(leave_fails ? "leaving fails too" : "leaving works");
    server.inject_fault({.path_prefix = child_path, .status = 403, .errcode = "M_FORBIDDEN"});
    // Limited to POST, which leaving a room uses. The state event is a PUT and createRoom lies
    // outside this prefix, so neither meets this fault.
    if (leave_fails)
      server.inject_fault(
          {.path_prefix = "/_matrix/client/v3/rooms/", .method = "POST", .status = 403, .errcode = "M_FORBIDDEN"});
    auto refused = run(create_channel(alice, *space_id, "orphan", std::nullopt));
    // Cleared before the assertions, so that no fault reaches the next pass even if it was never
    // met.
    server.clear_faults();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().chain_text().starts_with("adding the channel to the server: "))
        << refused.error().chain_text();
    // Left (and so forgotten) unless the leave itself failed, which is not reported.
    EXPECT_EQ(server.joined_rooms("@alice:localhost").size(), leave_fails ? 2u : 1u);
  }
}

}  // namespace
}  // namespace zirk::core::rooms
