/*
 * Exercises the room calls end to end: accounts on an in-process homeserver send requests, then
 * sync, and the assertions look at the room model built from those syncs. A change made by one
 * user is therefore visible to a test only after the observing account syncs again. The fixture
 * owns the io_context, the server and the accounts, and runs each coroutine to its result on that
 * io_context. The last test replaces the homeserver with a stub that returns chosen bodies, to
 * cover answers that a working server would not give.
 */
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "../../http/tests/stub_http_server.hpp"
#include "homeserver/homeserver.hpp"
#include "matrix/api/rooms.hpp"
#include "matrix/room/account_state.hpp"
#include "test_support/run_coroutine.hpp"

namespace zirk::matrix::api {
namespace {

using namespace std::chrono_literals;

using zirk::testing::run_coroutine;

// Unwraps a result or throws its error chain, which GoogleTest reports as a test failure. Unlike
// the ASSERT macros, this also works inside expressions and in functions that return a value.
template <class T>
T value_of(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().chain_text());
  return std::move(*result);
}

// The counterpart of value_of for calls that return a Status and have no value to unwrap.
void check(const Status& status) {
  if (!status) throw std::runtime_error(status.error().chain_text());
}

// One signed-in account: its requests and the room model its syncs build.
struct Account {
  // Members are initialised in the order they are declared, so state reads the user_id parameter
  // before the last initialiser moves from it. Declaring the user_id member ahead of state would
  // hand state a moved-from string.
  Account(boost::asio::io_context& io, const std::string& base_url, std::string user_id, std::string token)
      : http(value_of(http::Client::create(io.get_executor())), base_url,
             http::RetryPolicy{.first_delay = 10ms, .max_delay = 50ms}),
        state(user_id),
        user_id(std::move(user_id)) {
    http.set_tokens(http::SessionTokens{std::move(token), std::nullopt});
  }

  MatrixHttp http;
  room::AccountState state;
  std::string user_id;
};

class RoomsTest : public ::testing::Test {
 protected:
  // The server must be running before account() asks it for its base URL. A fatal failure here
  // makes GoogleTest skip the test body.
  void SetUp() override { ASSERT_TRUE(server.start()); }

  // Registers a user, logs in and keeps the account in the fixture. The reference stays valid when
  // later accounts are added, because the vector holds pointers and growing it does not move the
  // Account objects.
  Account& account(const std::string& name) {
    const auto user_id = value_of(server.create_user(name, name + "-password"));
    accounts.push_back(std::make_unique<Account>(io, server.base_url(), user_id, value_of(server.login(user_id))));
    return *accounts.back();
  }

  void sync(Account& account, std::optional<std::string> filter = std::nullopt) {
    SyncRequest request{.filter = std::move(filter)};
    // The first sync of an account has no token and starts from scratch; later ones continue from
    // where the last applied answer ended.
    if (!account.state.next_batch().empty()) request.since = account.state.next_batch();
    account.state.apply(value_of(run_coroutine(io, api::sync(account.http, std::move(request), 10s))));
  }

  // Sends a request for endpoints that the tests reach without a wrapper, such as sending a
  // message or a receipt. The caller escapes the path segments itself.
  Result<boost::json::value> raw(Account& account, http::Method method, std::string path, boost::json::object body) {
    http::MatrixRequest request{.method = method, .path = "/_matrix/client/v3" + path, .body = std::move(body)};
    return run_coroutine(io, account.http.request(std::move(request)));
  }

  // Declared first so that it is destroyed last, after the accounts whose HTTP clients were
  // created on its executor.
  boost::asio::io_context io;
  homeserver::Homeserver server;
  std::vector<std::unique_ptr<Account>> accounts;
};

TEST_F(RoomsTest, SpaceWithAChildRoomReachesTheRoomModel) {
  Account& alice = account("alice");
  CreateRoom space{
      .preset = RoomPreset::private_chat,
      .name = "Team",
      .power_level_content_override = boost::json::object{{"events", {{"org.matrix.msc3401.call.member", 0}}}},
      .creation_content = boost::json::object{{"type", "m.space"}}};
  const std::string space_id = value_of(run_coroutine(io, create_room(alice.http, std::move(space))));

  // The parent link can be part of the initial state because the space already exists and its ID
  // serves as the state key.
  CreateRoom channel{.preset = RoomPreset::private_chat,
                     .name = "general",
                     .topic = "Say hello",
                     .initial_state = {{"m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}}},
                                       {"m.space.parent", space_id, {{"via", {"localhost"}}, {"canonical", true}}}},
                     .room_version = "10"};
  const std::string channel_id = value_of(run_coroutine(io, create_room(alice.http, std::move(channel))));
  // The link from the space down to the channel needs the channel's ID as its state key, so it can
  // be written only after the channel is created.
  boost::json::object child{{"via", {"localhost"}}};
  value_of(run_coroutine(io, put_state_event(alice.http, space_id, "m.space.child", channel_id, std::move(child))));

  sync(alice);
  const room::Room* space_room = alice.state.room(space_id);
  ASSERT_NE(space_room, nullptr);
  EXPECT_TRUE(space_room->is_space());
  EXPECT_EQ(space_room->name(), "Team");
  EXPECT_EQ(space_room->space_children(), std::vector<std::string>{channel_id});
  ASSERT_NE(space_room->power_levels(), nullptr);
  // Shows that the override passed at creation reached the room's power levels.
  EXPECT_EQ(boost::json::serialize(space_room->power_levels()->at("events").at("org.matrix.msc3401.call.member")), "0");
  const room::Room* channel_room = alice.state.room(channel_id);
  ASSERT_NE(channel_room, nullptr);
  EXPECT_FALSE(channel_room->is_space());
  EXPECT_TRUE(channel_room->is_encrypted());
  EXPECT_EQ(channel_room->topic(), "Say hello");
  EXPECT_EQ(channel_room->space_parents(), std::vector<std::string>{space_id});
  // The room version is read from the create event held by the server, not from the synced model.
  const auto create = server.state_event(channel_id, "m.room.create", "");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->at("content").at("room_version"), "10");

  value_of(run_coroutine(io, set_room_name(alice.http, channel_id, "lobby")));
  value_of(run_coroutine(io, set_room_topic(alice.http, channel_id, "New topic")));
  value_of(run_coroutine(io, set_room_avatar(alice.http, channel_id, "mxc://localhost/picture")));
  sync(alice);
  // channel_room was obtained before this second sync, so these checks also rely on the model
  // updating the room in place and not moving it.
  EXPECT_EQ(channel_room->name(), "lobby");
  EXPECT_EQ(channel_room->topic(), "New topic");
  EXPECT_EQ(channel_room->avatar_url(), "mxc://localhost/picture");
}

// Covers the alias from creation to joining: the bare "lobby" given at creation becomes
// "#lobby:localhost", and joining by it must return the same room ID that creation returned.
TEST_F(RoomsTest, JoinByAliasWithViaServers) {
  Account& alice = account("alice");
  Account& bob = account("bob");
  CreateRoom lobby{.preset = RoomPreset::public_chat,
                   .name = "Lobby",
                   .visibility = RoomVisibility::public_room,
                   .room_alias_name = "lobby"};
  const std::string room_id = value_of(run_coroutine(io, create_room(alice.http, std::move(lobby))));

  EXPECT_EQ(value_of(run_coroutine(io, join_room(bob.http, "#lobby:localhost", {"localhost"}))), room_id);
  sync(bob);
  const room::Room* room = bob.state.room(room_id);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->state(), room::RoomState::joined);
  EXPECT_EQ(room->canonical_alias(), "#lobby:localhost");
  // The two members are alice, who created the room, and bob.
  EXPECT_EQ(room->joined_member_count(), 2);

  auto unknown = run_coroutine(io, join_room(bob.http, "#nowhere:localhost", {}));
  ASSERT_FALSE(unknown);
  // The error keeps the server's own code next to the context text, so a caller can tell an
  // unknown alias from other failures.
  ASSERT_TRUE(unknown.error().matrix);
  EXPECT_EQ(unknown.error().matrix->errcode, "M_NOT_FOUND");
  EXPECT_EQ(unknown.error().chain().front(), "joining #nowhere:localhost");
}

TEST_F(RoomsTest, InviteAndKickAreSeenByTheOtherUser) {
  Account& alice = account("alice");
  Account& bob = account("bob");
  // Bob is invited through the creation request here and through invite_user for the second room,
  // so both ways of inviting are covered.
  CreateRoom dm{.preset = RoomPreset::trusted_private_chat, .invite = {bob.user_id}, .is_direct = true};
  const std::string dm_id = value_of(run_coroutine(io, create_room(alice.http, std::move(dm))));
  const std::string room_id = value_of(run_coroutine(io, create_room(alice.http, CreateRoom{.name = "Planning"})));
  check(run_coroutine(io, invite_user(alice.http, room_id, bob.user_id, "join us")));

  sync(bob);
  // One invitation comes from the direct chat and one from "Planning".
  ASSERT_EQ(bob.state.rooms_in(room::RoomState::invited).size(), 2u);
  const room::Room* invited = bob.state.room(room_id);
  ASSERT_NE(invited, nullptr);
  EXPECT_EQ(invited->inviter(bob.user_id)->user_id, alice.user_id);
  EXPECT_EQ(invited->display_name(bob.user_id).display_text(), "Planning");
  // The direct flag set at creation must arrive with the invitation; the other room was created
  // without it and must not show it.
  EXPECT_TRUE(bob.state.room(dm_id)->invite_is_direct(bob.user_id));
  EXPECT_FALSE(invited->invite_is_direct(bob.user_id));

  // Inviting someone already invited or joined again is refused by the server, not silently repeated.
  EXPECT_EQ(value_of(run_coroutine(io, join_room(bob.http, room_id))), room_id);
  // Bob has joined by now, although his own model does not know it until the next sync.
  auto again = run_coroutine(io, invite_user(alice.http, room_id, bob.user_id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().matrix->errcode, "M_FORBIDDEN");

  sync(bob);
  EXPECT_EQ(bob.state.room(room_id)->state(), room::RoomState::joined);
  check(run_coroutine(io, kick_user(alice.http, room_id, bob.user_id, "too loud")));
  sync(bob);
  const room::Room* left = bob.state.room(room_id);
  EXPECT_EQ(left->state(), room::RoomState::left);
  // A kick is stored as the target's member event, so the state key is bob while the sender is
  // alice. The sender is what tells it from bob leaving by himself.
  const sync::Event* member = left->state_event("m.room.member", bob.user_id);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->sender(), alice.user_id);
  EXPECT_EQ(member->content().at("membership"), "leave");
  EXPECT_EQ(member->content().at("reason"), "too loud");

  // Bob is no longer in the room, so he cannot remove anyone.
  auto refused = run_coroutine(io, kick_user(bob.http, room_id, alice.user_id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().http_status, 403);
}

TEST_F(RoomsTest, LeaveThenForget) {
  Account& alice = account("alice");
  Account& bob = account("bob");
  const std::string room_id = value_of(
      run_coroutine(io, create_room(alice.http, CreateRoom{.preset = RoomPreset::public_chat, .name = "Short stay"})));
  value_of(run_coroutine(io, join_room(bob.http, room_id)));

  // Bob is still joined, and a room must be left before it can be forgotten.
  auto too_early = run_coroutine(io, forget_room(bob.http, room_id));
  ASSERT_FALSE(too_early);
  EXPECT_EQ(too_early.error().chain().front(), "forgetting " + room_id);

  check(run_coroutine(io, leave_room(bob.http, room_id, "bye")));
  EXPECT_TRUE(server.joined_rooms(bob.user_id).empty());
  // By default a sync leaves out rooms the user has left. Bob has not synced before in this test,
  // so without this filter the room would be missing from his model.
  const std::string with_left = R"({"room": {"include_leave": true}})";
  sync(bob, with_left);
  ASSERT_NE(bob.state.room(room_id), nullptr);
  EXPECT_EQ(bob.state.room(room_id)->state(), room::RoomState::left);

  check(run_coroutine(io, forget_room(bob.http, room_id)));
  // A fresh sync that asks for left rooms no longer lists a forgotten one.
  bob.state = room::AccountState(bob.user_id);
  // The new AccountState has no token, so this is a full sync and the missing room cannot be a
  // leftover or just an unchanged room.
  sync(bob, with_left);
  EXPECT_EQ(bob.state.room(room_id), nullptr);

  auto not_member = run_coroutine(io, leave_room(bob.http, room_id));
  ASSERT_FALSE(not_member);
  EXPECT_EQ(not_member.error().chain().front(), "leaving " + room_id);
}

// Follows short-lived room data between two users: typing on, typing off, then a read receipt seen
// from both sides.
TEST_F(RoomsTest, TypingAndReceiptsAreSeenByTheOtherUser) {
  Account& alice = account("alice");
  Account& bob = account("bob");
  const std::string room_id = value_of(run_coroutine(io, create_room(alice.http, CreateRoom{.invite = {bob.user_id}})));
  value_of(run_coroutine(io, join_room(bob.http, room_id)));
  sync(bob);

  check(run_coroutine(io, set_typing(alice.http, room_id, alice.user_id, true, 20s)));
  sync(bob);
  EXPECT_EQ(bob.state.room(room_id)->typing_user_ids(), std::vector<std::string>{alice.user_id});
  // Stopping sends no timeout, and the next sync must clear the list that the previous one filled.
  check(run_coroutine(io, set_typing(alice.http, room_id, alice.user_id, false)));
  sync(bob);
  EXPECT_TRUE(bob.state.room(room_id)->typing_user_ids().empty());

  // Alice's token is used with bob's user ID in the path; a user may not send typing notices for
  // someone else.
  auto refused = run_coroutine(io, set_typing(alice.http, room_id, bob.user_id, true));
  EXPECT_FALSE(refused);

  const std::string room_path = "/rooms/" + http::path_segment(room_id);
  // The last path part, "t1", is the transaction ID chosen by the client.
  auto sent = value_of(raw(alice, http::Method::put, room_path + "/send/m.room.message/t1", {{"body", "hi"}}));
  const std::string event_id(sent.at("event_id").as_string());
  value_of(raw(bob, http::Method::post, room_path + "/receipt/m.read/" + http::path_segment(event_id), {}));
  // Both accounts sync after the receipt is posted: alice to see another user's receipt, bob to
  // see his own read position.
  sync(alice);
  sync(bob);
  const auto seen_by_alice = alice.state.room(room_id)->receipt(bob.user_id, room::ReceiptType::read);
  ASSERT_TRUE(seen_by_alice);
  EXPECT_EQ(seen_by_alice->event_id, event_id);
  EXPECT_EQ(bob.state.room(room_id)->read_position(bob.user_id)->event_id, event_id);
}

TEST(RoomAnswers, MalformedAnswersAreRefused) {
  struct Case {
    const char* body;
    const char* error;
  };
  std::string body;
  // The handler captures body by reference, so assigning to it changes the next reply without
  // restarting the stub. body is declared before stub and so outlives it.
  http::testing::StubHttpServer stub(
      [&](const http::testing::StubRequest&) { return http::testing::StubReply{.body = body}; });
  boost::asio::io_context io;
  // A single attempt keeps the client from repeating requests to the stub.
  MatrixHttp http(value_of(http::Client::create(io.get_executor())), stub.base_url(),
                  http::RetryPolicy{.max_attempts = 1});
  http.set_tokens(http::SessionTokens{"token", std::nullopt});
  // The cases are a missing field, a field of the wrong type, an alias in place of an ID, a sigil
  // with nothing after it, and an answer that is not an object.
  for (const Case& c : {Case{"{}", "field `room_id`"}, Case{R"({"room_id": 5})", "field `room_id`"},
                        Case{R"({"room_id": "#alias:x"})", "not a room ID"},
                        Case{R"({"room_id": "!"})", "not a room ID"}, Case{"[]", "expected an object"}}) {
    body = c.body;
    auto created = run_coroutine(io, create_room(http, CreateRoom{}));
    ASSERT_FALSE(created) << c.body;
    EXPECT_NE(created.error().chain_text().find(c.error), std::string::npos) << created.error().chain_text();
    // The context added last comes first in the chain, so the front names the outermost step. Here
    // it is the reading step and not "creating a room", which shows that the request itself
    // succeeded.
    EXPECT_EQ(created.error().chain().front(), "reading the created room");
    auto joined = run_coroutine(io, join_room(http, "!r:x"));
    ASSERT_FALSE(joined) << c.body;
    EXPECT_EQ(joined.error().chain().front(), "reading the joined room");
  }
  // Leaving reads no field, so an answer that is not an object is what makes it fail.
  body = R"(["not", "an", "object"])";
  auto left = run_coroutine(io, leave_room(http, "!r:x"));
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().chain().front(), "leaving !r:x");
  // The event ID is a number here, so the failure arises below set_room_name, which still has to
  // put its own context in front.
  body = R"({"event_id": 4})";
  auto named = run_coroutine(io, set_room_name(http, "!r:x", "name"));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().chain().front(), "setting the room name");
}

}  // namespace
}  // namespace zirk::matrix::api
