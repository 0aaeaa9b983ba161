/*
 * Runs the Matrix client against two kinds of server on the loopback interface and checks what it
 * keeps, reports and refuses. Most tests use the fixture's homeserver, where one client's requests
 * come back to another through an explicit sync. The others use a canned server that gives
 * prepared JSON, for answers a homeserver would not produce or that must be exact. Coroutines are
 * driven from the test's thread through one io_context, so nothing reaches a client's state until
 * a test syncs it. Building a second client on the same folder plays the part of a restart.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "generated_sync.hpp"
#include "homeserver/homeserver.hpp"
#include "matrix/api/rooms.hpp"
#include "matrix/api/timeline.hpp"
#include "matrix/client/client.hpp"
#include "runtime/main_executor.hpp"
#include "support.hpp"
#include "test_support/run_coroutine.hpp"

namespace zirk::matrix::client {
namespace {

using namespace std::chrono_literals;
using testing::cheap_store;
using testing::store_passphrase;
using testing::TempDir;
using zirk::testing::run_coroutine;

// What a handler saw of one event, reduced to values that can be compared once the sync is over.
// `sound` says only that a sound tweak was present, whatever its value.
struct Notice {
  std::string room_id;
  std::string body;
  bool notify = false;
  bool highlight = false;
  bool sound = false;
};

// One version from v1.3 on is enough for the v3 path, wherever it stands in the list: v1.1 with
// v1.3 gives v3, while a list ending at v1.2 gives v1. An empty list falls back to the v1 path.
TEST(Versions, RefreshPathFollowsTheVersions) {
  struct Case {
    std::vector<std::string> versions;
    const char* path;
  };
  for (const Case& c :
       {Case{{}, "/_matrix/client/v1/refresh"}, Case{{"r0.6.1", "v1.1", "v1.2"}, "/_matrix/client/v1/refresh"},
        Case{{"v1.1", "v1.3"}, "/_matrix/client/v3/refresh"}, Case{{"v1.11"}, "/_matrix/client/v3/refresh"},
        Case{{"v2.0"}, "/_matrix/client/v3/refresh"}}) {
    api::Versions versions{.versions = c.versions};
    EXPECT_EQ(versions.refresh_path(), c.path) << ::testing::PrintToString(c.versions);
  }
}

// The minor number is compared as a number, so v1.10 is too old and v1.12 is new enough even
// beside v1.2. Strings not of the form v, digits, dot, digits count for nothing, and v1.99999 is
// refused although its number is above 11.
TEST(Versions, AuthenticatedMediaFromMatrix111On) {
  struct Case {
    std::vector<std::string> versions;
    bool expected;
  };
  for (const Case& c :
       {Case{{}, false}, Case{{"r0.6.1", "v1.1", "v1.10"}, false}, Case{{"v1.11"}, true}, Case{{"v1.2", "v1.12"}, true},
        Case{{"v2.0"}, true}, Case{{"v1.x1", "v.11", "1.11"}, false}, Case{{"v1.99999"}, false}}) {
    api::Versions versions{.versions = c.versions};
    EXPECT_EQ(versions.supports_authenticated_media(), c.expected) << ::testing::PrintToString(c.versions);
  }
}

// Gives each test a fresh homeserver with three accounts, one empty folder per account and the
// io_context that its clients run on. Clients are locals of the test bodies, so they are destroyed
// before the folders and the io_context. The helpers throw on failure, which GoogleTest reports as
// a failed test, because they return values and the ASSERT macros work only in functions returning
// void.
class ClientTest : public ::testing::Test {
 protected:
  // The passwords follow the pattern that login() relies on: alice has alice-password. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(server.start());
    for (const char* name : {"alice", "bob", "carol"})
      ASSERT_TRUE(server.create_user(name, std::string(name) + "-password"));
  }

  // An empty `url` means the fixture's homeserver; tests with a canned server pass its address.
  // The passphrase is the same for each call, so a second build on a folder opens the store that
  // the first one left there.
  Client build(const std::filesystem::path& dir, std::string url = {}) {
    ClientBuilder builder;
    // The short retry delays, 10 ms growing to at most 100 ms, let a test go through several
    // retries without slowing the run.
    builder.homeserver_url(url.empty() ? server.base_url() : url)
        .store(dir, store_passphrase, cheap_store())
        .request_timeout(10s)
        .retry_policy(http::RetryPolicy{.first_delay = 10ms, .max_delay = 100ms});
    auto client = builder.build(io.get_executor());
    if (!client) throw std::runtime_error(client.error().chain_text());
    return std::move(*client);
  }

  // Logs in with the password SetUp gave this name. On a folder without a store this makes a new
  // device, so two logins as alice in two folders are two devices of one account.
  Client login(const std::string& name, const std::filesystem::path& dir) {
    Client client = build(dir);
    auto status = run_coroutine(io, client.login_password(name, name + "-password", "Test PC"));
    if (!status) throw std::runtime_error(status.error().chain_text());
    return client;
  }

  // Sends a raw request with the client's own session, for things the tests need done at the
  // server. `path` is appended as it is, so callers must encode the parts they put into it. The
  // client's state does not show the effect until the next sync.
  Result<boost::json::value> call(Client& client, http::Method method, std::string path,
                                  boost::json::object body = {}) {
    http::MatrixRequest request{.method = method, .path = "/_matrix/client/v3" + path, .body = std::move(body)};
    // The default body is an empty object, which a POST such as a join sends as {}. A GET must go
    // out without any body, so it is taken away here.
    if (method == http::Method::get) request.body.reset();
    return run_coroutine(io, client.http().request(std::move(request)));
  }

  // Gives the id the server chose. Users listed under "invite" are only invited and must still
  // join.
  std::string create_room(Client& client, boost::json::object body) {
    auto answer = call(client, http::Method::post, "/createRoom", std::move(body));
    if (!answer) throw std::runtime_error(answer.error().chain_text());
    return std::string(answer->at("room_id").as_string());
  }

  // The room id becomes a single segment of the path, so it goes through path_segment first.
  void join(Client& client, const std::string& room_id) {
    auto answer = call(client, http::Method::post, "/join/" + http::path_segment(room_id));
    if (!answer) throw std::runtime_error(answer.error().chain_text());
  }

  // Sends an unencrypted message straight to the server, bypassing the client's own sending. The
  // transaction ids t1, t2 and so on are shared by all clients of a test, so no two messages have
  // the same one; the server could take a repeated id for a resend and create no second event.
  void send(Client& client, const std::string& room_id, boost::json::object content) {
    auto answer = call(client, http::Method::put,
                       "/rooms/" + http::path_segment(room_id) + "/send/m.room.message/t" + std::to_string(++txn_),
                       std::move(content));
    if (!answer) throw std::runtime_error(answer.error().chain_text());
  }

  // One sync round, processed to its end before this returns. Tests that expect a sync to fail
  // call sync_once themselves, since this throws.
  void sync(Client& client) {
    auto status = run_coroutine(io, client.sync_once({}));
    if (!status) throw std::runtime_error(status.error().chain_text());
  }

  // Declared first, so it is destroyed last, after the server and the folders.
  boost::asio::io_context io;
  homeserver::Homeserver server;
  TempDir alice_dir, bob_dir, carol_dir;
  int txn_ = 0;
};

// Follows one session from login to logout and checks both ends: what the client holds and which
// devices the server knows.
TEST_F(ClientTest, LoginWhoamiAndLogout) {
  Client alice = login("alice", alice_dir.path());
  auto session = alice.session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user_id, "@alice:localhost");
  EXPECT_FALSE(session->device_id.empty());
  EXPECT_FALSE(session->access_token.empty());
  EXPECT_EQ(server.devices("@alice:localhost").size(), 1u);

  auto who = run_coroutine(io, alice.whoami());
  ASSERT_TRUE(who) << who.error().chain_text();
  EXPECT_EQ(who->user_id, "@alice:localhost");
  EXPECT_EQ(who->device_id, session->device_id);

  // Logging out clears the local session and removes the device at the server. The second logout
  // fails because there is no session left to end.
  ASSERT_TRUE(run_coroutine(io, alice.logout()));
  EXPECT_FALSE(alice.session());
  EXPECT_TRUE(server.devices("@alice:localhost").empty());
  EXPECT_FALSE(run_coroutine(io, alice.logout()));

  // The old token is dead at the server.
  TempDir other;
  Client restored = build(other.path());
  // Restoring succeeds even with a dead token, since the token is not tried at this point; the
  // next request is what brings the refusal.
  ASSERT_TRUE(restored.restore_session(*session));
  auto refused = run_coroutine(io, restored.whoami());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().matrix);
  EXPECT_EQ(refused.error().matrix->errcode, "M_UNKNOWN_TOKEN");
}

// A refused login leaves the client without a session, and a sync without a session is an error
// rather than an empty result.
TEST_F(ClientTest, WrongPasswordIsForbidden) {
  Client alice = build(alice_dir.path());
  auto status = run_coroutine(io, alice.login_password("alice", "not-the-password", std::nullopt));
  ASSERT_FALSE(status);
  ASSERT_TRUE(status.error().matrix);
  EXPECT_EQ(status.error().matrix->errcode, "M_FORBIDDEN");
  EXPECT_EQ(status.error().http_status, 403);
  EXPECT_FALSE(alice.session());
  EXPECT_FALSE(run_coroutine(io, alice.sync_once({})));
}

// Alice's client is closed after two syncs and opened again on the same folder. Rooms, members and
// the sync token must be there from the store alone, before a session is restored or a request is
// sent.
TEST_F(ClientTest, SyncIsSavedAndRestoredAfterReopening) {
  Client bob = login("bob", bob_dir.path());
  // Set before bob joins anything, so that his membership in both rooms carries this name.
  ASSERT_TRUE(run_coroutine(io, api::set_display_name(bob.http(), "@bob:localhost", "Bobby")));
  std::optional<Session> session;
  std::string garden, direct, token;
  {
    Client alice = login("alice", alice_dir.path());
    session = alice.session();
    garden = create_room(alice, {{"name", "Garden"}, {"invite", {"@bob:localhost"}}});
    join(bob, garden);
    direct = create_room(bob, {{"invite", {"@alice:localhost"}}, {"is_direct", true}});
    // Syncs once while the direct room is still an invitation and once after the join, so the
    // stored room has to move from invited to joined.
    sync(alice);
    join(alice, direct);
    sync(alice);
    token = alice.sync_token();
    EXPECT_FALSE(token.empty());
  }

  Client reopened = build(alice_dir.path());
  EXPECT_EQ(reopened.sync_token(), token);
  reopened.with_state([&](const room::AccountState* state) {
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->user_id(), "@alice:localhost");
    const room::Room* room = state->room(garden);
    ASSERT_NE(room, nullptr);
    // A room with a name shows that name. The direct room below has none, so it is shown under the
    // other member's display name.
    EXPECT_EQ(room->display_name("@alice:localhost").display_text(), "Garden");
    auto member = room->member("@bob:localhost");
    ASSERT_TRUE(member);
    EXPECT_EQ(member->membership, room::Membership::join);
    EXPECT_EQ(member->display_name, "Bobby");
    const room::Room* dm = state->room(direct);
    ASSERT_NE(dm, nullptr);
    EXPECT_EQ(dm->state(), room::RoomState::joined);
    EXPECT_EQ(dm->display_name("@alice:localhost").display_text(), "Bobby");
  });

  // The restored session goes on from the stored token.
  ASSERT_TRUE(reopened.restore_session(*session));
  ASSERT_TRUE(run_coroutine(io, api::set_display_name(bob.http(), "@bob:localhost", "Robert")));
  // Only a change since the stored token has to arrive here: bob's new name changes the title of
  // the unnamed direct room from Bobby to Robert.
  sync(reopened);
  EXPECT_NE(reopened.sync_token(), token);
  reopened.with_state([&](const room::AccountState* state) {
    EXPECT_EQ(state->room(direct)->display_name("@alice:localhost").display_text(), "Robert");
  });

  // A store keeps one account.
  Client wrong = build(alice_dir.path());
  // Bob's session is valid at the server; it is refused because the store in this folder already
  // belongs to alice.
  Session bobs = *bob.session();
  EXPECT_FALSE(wrong.restore_session(bobs));
}

// Checks the push actions worked out for each event, covering the predefined rules, a keyword rule
// of the account, a mention, a direct room and an invitation.
TEST_F(ClientTest, PushActionsReachEventHandlers) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  Client carol = login("carol", carol_dir.path());
  const std::string team = create_room(alice, {{"name", "Team"}, {"invite", {"@bob:localhost", "@carol:localhost"}}});
  join(bob, team);
  join(carol, team);
  // This room has just two members, which brings in the predefined rule for one-to-one rooms; that
  // is where the sound for "psst" comes from.
  const std::string direct = create_room(bob, {{"invite", {"@alice:localhost"}}, {"is_direct", true}});
  join(alice, direct);
  // The keyword notifies and highlights but sets no sound, so in the table below it can be told
  // from a mention, which does both.
  boost::json::object keyword_rule{{"rule_id", "pineapple"},
                                   {"pattern", "pineapple"},
                                   {"default", false},
                                   {"enabled", true},
                                   {"actions", {"notify", {{"set_tweak", "highlight"}}}}};
  boost::json::object rules{{"global", {{"content", boost::json::array{keyword_rule}}}}};
  // The account data holds only the keyword rule, yet the table expects the predefined rules to go
  // on applying beside it: "hello all" must still notify.
  ASSERT_TRUE(run_coroutine(io, api::set_account_data(alice.http(), "@alice:localhost", "m.push_rules", rules)));
  // Takes in the room creations, joins and rules before the handler is added, so the handler sees
  // only what is sent afterwards, judged by rules the client already knows.
  sync(alice);

  std::vector<Notice> notices;
  std::vector<std::string> invited_to;
  // Invitations and room events take separate ways. An invitation may come with several state
  // events, and only alice's own membership with a notify action is counted, so each invitation
  // should add one entry. Other events are noted with their body, or with an empty string when it
  // has no text.
  alice.add_event_handler([&](const EventNotice& notice) {
    if (notice.membership == room::RoomState::invited) {
      const auto* key = notice.event.as_object().if_contains("state_key");
      if (key && *key == "@alice:localhost" && notice.actions.notify()) invited_to.push_back(notice.room_id);
      return;
    }
    const auto& content = notice.event.at("content").as_object();
    const auto* body = content.if_contains("body");
    notices.push_back({notice.room_id, body && body->is_string() ? std::string(body->as_string()) : "",
                       notice.actions.notify(), notice.actions.highlight(), notice.actions.tweak("sound") != nullptr});
  });
  send(bob, team, {{"msgtype", "m.text"}, {"body", "hello all"}});
  send(bob, team,
       {{"msgtype", "m.text"}, {"body", "Alice, look"}, {"m.mentions", {{"user_ids", {"@alice:localhost"}}}}});
  send(carol, team, {{"msgtype", "m.text"}, {"body", "who wants pineapple pizza"}});
  send(bob, direct, {{"msgtype", "m.text"}, {"body", "psst"}});
  // Holds the keyword, but alice sent it herself, so no rule may notify her of it.
  send(alice, team, {{"msgtype", "m.text"}, {"body", "my own pineapple"}});
  const std::string invitation = create_room(carol, {{"invite", {"@alice:localhost"}}});
  sync(alice);
  EXPECT_EQ(invited_to, std::vector<std::string>{invitation});

  // Gives the first notice with this body; the bodies sent are all different. The pointer leads
  // into `notices` and stays valid because no sync adds to the vector any more.
  auto find = [&](const std::string& body) -> const Notice* {
    for (const auto& notice : notices)
      if (notice.body == body) return &notice;
    return nullptr;
  };
  struct Expected {
    const char* body;
    std::string room;
    bool notify, highlight, sound;
  };
  // The flags are notify, highlight and sound. A plain message in the team room only notifies, a
  // mention adds highlight and sound, the keyword adds highlight alone, and a direct message adds
  // sound alone.
  for (const Expected& expected : {
           Expected{"hello all", team, true, false, false},
           Expected{"Alice, look", team, true, true, true},
           Expected{"who wants pineapple pizza", team, true, true, false},
           Expected{"psst", direct, true, false, true},
           Expected{"my own pineapple", team, false, false, false},
       }) {
    SCOPED_TRACE(expected.body);
    const Notice* notice = find(expected.body);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->room_id, expected.room);
    EXPECT_EQ(notice->notify, expected.notify);
    EXPECT_EQ(notice->highlight, expected.highlight);
    EXPECT_EQ(notice->sound, expected.sound);
  }
}

// Counts go up with messages from others and go back on bob's own receipt or own message. The last
// step reads them from the store alone.
TEST_F(ClientTest, UnreadCountsFollowTheOtherSideAndOurReceiptsAndSurviveARestart) {
  Client alice = login("alice", alice_dir.path());
  const std::string garden = create_room(alice, {{"name", "Garden"}, {"invite", {"@bob:localhost"}}});
  // messages, notifications, mentions
  auto counts_of = [&](Client& client) {
    return client.with_state([&](const room::AccountState* state) {
      const room::UnreadCounts& counts = state->room(garden)->unread_counts();
      return std::vector<std::uint64_t>{counts.messages, counts.notifications, counts.mentions};
    });
  };
  {
    Client bob = login("bob", bob_dir.path());
    join(bob, garden);
    sync(bob);
    // Joining is bob's own event: everything before it counts as read.
    EXPECT_EQ(counts_of(bob), (std::vector<std::uint64_t>{0, 0, 0}));

    send(alice, garden, {{"msgtype", "m.text"}, {"body", "hello"}});
    send(alice, garden,
         {{"msgtype", "m.text"}, {"body", "Bob, look"}, {"m.mentions", {{"user_ids", {"@bob:localhost"}}}}});
    sync(bob);
    // Both messages notify, and only the second names bob in its mentions, hence 2, 2 and 1.
    EXPECT_EQ(counts_of(bob), (std::vector<std::uint64_t>{2, 2, 1}));

    // Read on this device: the receipt comes back with the next sync.
    ASSERT_TRUE(run_coroutine(io, bob.send_read_receipt(garden)));
    sync(bob);
    EXPECT_EQ(counts_of(bob), (std::vector<std::uint64_t>{0, 0, 0}));

    send(alice, garden, {{"msgtype", "m.text"}, {"body", "one"}});
    // Goes to the server without the client's own sending, as if written on another device. An
    // event of bob's own marks what came before it as read, so "one" drops out and only "two"
    // counts: 1, 1, 0.
    send(bob, garden, {{"msgtype", "m.text"}, {"body", "a reply from another of bob's devices"}});
    send(alice, garden, {{"msgtype", "m.text"}, {"body", "two"}});
    sync(bob);
    EXPECT_EQ(counts_of(bob), (std::vector<std::uint64_t>{1, 1, 0}));
  }
  // The counts come back from the store before any sync.
  Client reopened = build(bob_dir.path());
  // No session is restored here, so the numbers cannot have come from the server.
  EXPECT_EQ(counts_of(reopened), (std::vector<std::uint64_t>{1, 1, 0}));
}

// The server refuses the first two syncs with a rate limit. The client must wait and try again by
// itself, so that the caller sees a single success.
TEST_F(ClientTest, RetriesSyncAfterRateLimit) {
  Client alice = login("alice", alice_dir.path());
  server.inject_fault({.path_prefix = "/_matrix/client/v3/sync",
                       .method = "GET",
                       .count = 2,
                       .status = 429,
                       .errcode = "M_LIMIT_EXCEEDED",
                       .retry_after_ms = 30});
  // The login's requests are already in the server's counter, so only the difference is compared:
  // two refused syncs and the one that went through make 3.
  const std::size_t before = server.requests_served();
  auto status = run_coroutine(io, alice.sync_once({}));
  ASSERT_TRUE(status) << status.error().chain_text();
  EXPECT_EQ(server.requests_served() - before, 3u);
  EXPECT_FALSE(alice.sync_token().empty());
}

// What a receiver of session changes got so far.
std::vector<SessionChange> received(runtime::BroadcastReceiver<SessionChange>& changes) {
  std::vector<SessionChange> out;
  // Takes only what is already queued and does not wait, so the change looked for must have been
  // announced before this is called. Items holding something other than a SessionChange are passed
  // over.
  while (auto item = changes.try_recv())
    if (const auto* change = std::get_if<SessionChange>(&*item)) out.push_back(*change);
  return out;
}

// An expired access token is replaced in the middle of a request without the caller noticing. Both
// kinds of server are tried because the refresh path depends on the versions they announce.
TEST_F(ClientTest, ExpiredTokensAreRefreshedWhereTheServerVersionsSay) {
  for (const bool legacy : {true, false}) {
    SCOPED_TRACE(legacy ? "a server speaking only Matrix v1.2" : "a current server");
    server.set_legacy_versions(legacy);
    TempDir dir;
    // Each round has its own folder and a new client, so nothing learned about the server's
    // versions carries over from the round before.
    Client alice = login("alice", dir.path());
    // Subscribed after the login, so the refresh is the only change expected to be received.
    auto changes = alice.session_changes();
    const Session before = *alice.session();
    ASSERT_TRUE(before.refresh_token);
    // The server's counter runs on through both rounds, so each round compares against its own
    // starting value.
    const std::size_t refreshes = server.token_refreshes();

    server.expire_token(before.access_token);
    // The helper throws on failure, so getting past this line means that the refused request was
    // repeated with the new token.
    sync(alice);
    const Session after = *alice.session();
    EXPECT_NE(after.access_token, before.access_token);
    // The refresh token is replaced as well, while the device stays the same; whoever saves the
    // session has to save both tokens again.
    EXPECT_NE(after.refresh_token, before.refresh_token);
    EXPECT_EQ(after.device_id, before.device_id);
    EXPECT_EQ(server.token_refreshes(), refreshes + 1);
    EXPECT_EQ(received(changes), std::vector<SessionChange>{SessionChange::refreshed});
  }
}

// When the refresh is refused too, the session is over. The request fails with the server's
// M_UNKNOWN_TOKEN, and the change announced is `rejected` rather than `refreshed`.
TEST_F(ClientTest, ASessionEndedElsewhereIsAnnouncedAsRejected) {
  Client alice = login("alice", alice_dir.path());
  auto changes = alice.session_changes();
  // Another handle on the same session logs it out at the server, which forgets its refresh token too.
  Client other = build(bob_dir.path());
  // This is alice's session; bob_dir serves only as an empty second folder, since two accounts or
  // two open clients are not what is being tried here.
  ASSERT_TRUE(other.restore_session(*alice.session()));
  ASSERT_TRUE(run_coroutine(io, api::logout(other.http())));
  auto refused = run_coroutine(io, alice.whoami());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().matrix->errcode, "M_UNKNOWN_TOKEN");
  EXPECT_EQ(received(changes), std::vector<SessionChange>{SessionChange::rejected});
}

// Several requests find the token expired at about the same time. One refresh must serve them all:
// a refresh replaces the refresh token, so a second one using the old token could be refused and
// end the session.
TEST_F(ClientTest, ConcurrentRejectionsShareOneRefresh) {
  Client alice = login("alice", alice_dir.path());
  server.expire_token(alice.session()->access_token);
  constexpr int requests = 6;
  int answered = 0;
  // All six coroutines are queued before the io_context runs, so their requests overlap instead of
  // following one another. Each counts only if its whoami succeeds.
  for (int i = 0; i < requests; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          if (co_await alice.whoami()) ++answered;
        },
        boost::asio::detached);
  }
  // An io_context that has stopped returns from run() at once until it is restarted, and the login
  // before this has already used it.
  io.restart();
  io.run();
  EXPECT_EQ(answered, requests);
  EXPECT_EQ(server.token_refreshes(), 1u);
}

// The session to save is the one held after a refresh. Restored together with the stored sync
// token, it must work without another refresh.
TEST_F(ClientTest, RefreshedTokensAreTheSessionToRestoreAfterARestart) {
  Session saved;
  std::string token;
  {
    Client alice = login("alice", alice_dir.path());
    sync(alice);
    server.expire_token(alice.session()->access_token);
    sync(alice);
    // Read after the second sync, which had to refresh; the tokens from the login are no longer
    // the current ones.
    saved = *alice.session();
    token = alice.sync_token();
  }
  Client restarted = build(alice_dir.path());
  ASSERT_TRUE(restarted.restore_session(saved));
  EXPECT_EQ(restarted.sync_token(), token);
  sync(restarted);
  EXPECT_EQ(restarted.session(), saved);
  // Still the one refresh from before the restart, so the saved access token was accepted as it
  // was.
  EXPECT_EQ(server.token_refreshes(), 1u);
}

// After a soft logout the same client can log in again and go on with its device, its store and
// its timeline. A different account must not be able to do so.
TEST_F(ClientTest, SoftLogoutThenLoginAgainContinuesTheDeviceWithItsHistory) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room = create_room(bob, {{"invite", {"@alice:localhost"}}});
  join(alice, room);
  send(bob, room, {{"msgtype", "m.text"}, {"body", "before the expiry"}});
  sync(alice);
  // The message texts of the room's timeline in order. Items that are not events, and events that
  // are not messages, such as joins, are left out.
  auto bodies = [&] {
    std::vector<std::string> out;
    for (const auto& item : (*run_coroutine(io, alice.timeline(room)))->items())
      if (const auto* event = item.event())
        if (const auto* message = std::get_if<timeline::Message>(&event->content)) out.push_back(message->body);
    return out;
  };
  ASSERT_EQ(bodies(), std::vector<std::string>{"before the expiry"});
  const Session before = *alice.session();
  auto changes = alice.session_changes();

  // With the second argument set the server marks its refusal as a soft logout. Unlike a plain
  // expiry, this is not mended by a refresh and reaches the caller as an error.
  server.expire_token(before.access_token, true);
  auto expired = run_coroutine(io, alice.sync_once({}));
  ASSERT_FALSE(expired);
  ASSERT_TRUE(expired.error().matrix);
  EXPECT_EQ(expired.error().matrix->errcode, "M_UNKNOWN_TOKEN");
  EXPECT_TRUE(expired.error().matrix->soft_logout);
  EXPECT_FALSE(run_coroutine(io, alice.whoami()));
  // Two requests have failed by now, the sync and the whoami, but the change is announced only
  // once.
  EXPECT_EQ(received(changes), std::vector<SessionChange>{SessionChange::soft_logout});

  auto again = run_coroutine(io, alice.login_password("alice", "alice-password", "Another name"));
  ASSERT_TRUE(again) << again.error().chain_text();
  const Session after = *alice.session();
  // The login takes over the device id that the client already had; a new id would leave the old
  // device behind at the server, where exactly one is expected.
  EXPECT_EQ(after.device_id, before.device_id);
  EXPECT_NE(after.access_token, before.access_token);
  EXPECT_TRUE(after.refresh_token);
  EXPECT_EQ(server.devices("@alice:localhost"), std::vector<std::string>{before.device_id});
  send(bob, room, {{"msgtype", "m.text"}, {"body", "after the login"}});
  sync(alice);
  // The old message is still there and the new one follows it, so the login neither emptied the
  // timeline nor broke it off.
  EXPECT_EQ(bodies(), (std::vector<std::string>{"before the expiry", "after the login"}));

  // Another account cannot take the device's place.
  server.expire_token(after.access_token, true);
  auto other = run_coroutine(io, alice.login_password("bob", "bob-password", std::nullopt));
  ASSERT_FALSE(other);
  // The refused attempt leaves alice's session in place, even though its token has expired, so she
  // can still log in again.
  EXPECT_EQ(alice.session(), after);
}

// A login through the builder creates the store only for a login that succeeds. After a failure
// the folder is as it was before, so the same builder can simply be used again.
TEST_F(ClientTest, AFailedLoginLeavesNoStoreBehind) {
  struct Case {
    const char* name;
    bool folder_exists;
  };
  for (const Case& c : {Case{"missing folder", false}, Case{"empty folder", true}}) {
    SCOPED_TRACE(c.name);
    TempDir profile;
    // One level below the temporary folder, so that the case where the store's folder does not
    // exist yet can be tried.
    const std::filesystem::path store = profile.path() / "store";
    if (c.folder_exists) std::filesystem::create_directory(store);
    ClientBuilder builder;
    builder.homeserver_url(server.base_url()).store(store, store_passphrase, cheap_store());
    auto refused = run_coroutine(io, builder.login_password(io.get_executor(), "alice", "wrong", std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().matrix->errcode, "M_FORBIDDEN");
    // A folder that was missing must be missing again, and one that was there must stay, without
    // any files in it.
    EXPECT_EQ(std::filesystem::exists(store), c.folder_exists);
    if (c.folder_exists) {
      EXPECT_TRUE(std::filesystem::is_empty(store));
    }

    auto client = run_coroutine(io, builder.login_password(io.get_executor(), "alice", "alice-password", "Test PC"));
    ASSERT_TRUE(client) << client.error().chain_text();
    EXPECT_TRUE(std::filesystem::exists(store / "client.sqlite3"));
    // A store in use is never a new one.
    EXPECT_FALSE(run_coroutine(io, builder.login_password(io.get_executor(), "alice", "alice-password", std::nullopt)));
    // The refused second login on the same store leaves the client that is using it logged in.
    EXPECT_TRUE(client->session());
  }
}

// Forgetting must remove the room from memory and from the store, and neither a later sync nor a
// restart may bring it back.
TEST_F(ClientTest, ForgottenRoomIsGoneFromTheClientAndItsStore) {
  Client bob = login("bob", bob_dir.path());
  const std::string room = create_room(bob, {{"name", "Old"}, {"invite", {"@alice:localhost"}}});
  // The room is missing from the account state, and its timeline holds no events. Opening that
  // timeline still succeeds; it may hold items that are not events.
  auto gone = [&](Client& client) {
    client.with_state([&](const room::AccountState* state) { EXPECT_EQ(state->room(room), nullptr); });
    for (const auto& item : (*run_coroutine(io, client.timeline(room)))->items())
      EXPECT_EQ(item.event(), nullptr);
  };
  Session session;
  {
    Client alice = login("alice", alice_dir.path());
    join(alice, room);
    send(bob, room, {{"msgtype", "m.text"}, {"body", "soon forgotten"}});
    sync(alice);
    ASSERT_FALSE((*run_coroutine(io, alice.timeline(room)))->items().empty());
    ASSERT_TRUE(run_coroutine(io, api::leave_room(alice.http(), room, std::nullopt)));
    // Alice's client has to hear of the leave first: the room is then still known, with the state
    // `left`, and can be forgotten.
    sync(alice);
    alice.with_state([&](const room::AccountState* state) {
      ASSERT_NE(state->room(room), nullptr);
      EXPECT_EQ(state->room(room)->state(), room::RoomState::left);
    });

    ASSERT_TRUE(run_coroutine(io, alice.forget_room(room)));
    gone(alice);
    // A sync continues from the stored token and must not restore the forgotten room.
    sync(alice);
    gone(alice);
    session = *alice.session();
  }
  Client reopened = build(alice_dir.path());
  ASSERT_TRUE(reopened.restore_session(session));
  // Checked before any sync, so this sees what the store itself still holds.
  gone(reopened);
}

// Goes through the account, room and device requests against one server. The order matters at the
// end: the device is deleted and the account deactivated last, as no request of alice's is
// expected to work after that.
TEST_F(ClientTest, AccountRequests) {
  Client alice = login("alice", alice_dir.path());
  TempDir second_dir;
  // A second login of the same account, there only to give a second device that can be deleted
  // below.
  Client second = login("alice", second_dir.path());
  http::MatrixHttp& http = alice.http();
  const std::string me = "@alice:localhost";

  auto media = run_coroutine(io, alice.supports_authenticated_media());
  ASSERT_TRUE(media) << media.error().chain_text();
  EXPECT_TRUE(*media);

  ASSERT_TRUE(run_coroutine(io, api::set_display_name(http, me, "Alice A")));
  ASSERT_TRUE(run_coroutine(io, api::set_avatar_url(http, me, "mxc://localhost/pic")));
  auto profile = run_coroutine(io, api::get_profile(http, me));
  ASSERT_TRUE(profile) << profile.error().chain_text();
  EXPECT_EQ(profile->display_name, "Alice A");
  EXPECT_EQ(profile->avatar_url, "mxc://localhost/pic");
  EXPECT_EQ(*run_coroutine(io, api::get_avatar_url(http, me)), "mxc://localhost/pic");

  // The star unwraps the result, which would fail the test on an error, and the expectation then
  // looks at the optional inside: data that was never set is an empty optional, not an error. The
  // missing room avatar below is treated in the same way.
  EXPECT_FALSE(*run_coroutine(io, api::get_account_data(http, me, "org.example.none")));
  ASSERT_TRUE(run_coroutine(io, api::set_account_data(http, me, "org.example.data", {{"n", 1}})));
  EXPECT_EQ(*run_coroutine(io, api::get_account_data(http, me, "org.example.data")), (boost::json::object{{"n", 1}}));

  const std::string room = create_room(alice, {{"name", "Before"}});
  auto event_id = run_coroutine(io, api::put_state_event(http, room, "m.room.topic", "", {{"topic", "Plants"}}));
  ASSERT_TRUE(event_id) << event_id.error().chain_text();
  EXPECT_EQ(event_id->front(), '$');
  EXPECT_EQ(*run_coroutine(io, api::get_state_event(http, room, "m.room.topic", "")),
            (boost::json::object{{"topic", "Plants"}}));
  EXPECT_FALSE(*run_coroutine(io, api::get_state_event(http, room, "m.room.avatar", "")));
  // Two ways to ask for the same membership: a map from user id to profile, and the member events
  // themselves, whose state key is the user id.
  auto joined = run_coroutine(io, api::get_joined_members(http, room));
  ASSERT_TRUE(joined) << joined.error().chain_text();
  ASSERT_EQ(joined->size(), 1u);
  EXPECT_EQ(joined->at(me).display_name, "Alice A");
  auto members = run_coroutine(io, api::get_members(http, room, "join"));
  ASSERT_TRUE(members) << members.error().chain_text();
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ(members->front().state_key(), me);

  auto openid = run_coroutine(io, api::request_openid_token(http, me));
  ASSERT_TRUE(openid) << openid.error().chain_text();
  EXPECT_FALSE(openid->access_token.empty());
  EXPECT_EQ(openid->matrix_server_name, "localhost");

  // Deleting the other device asks for the password first.
  auto devices = run_coroutine(io, api::get_devices(http));
  ASSERT_TRUE(devices) << devices.error().chain_text();
  EXPECT_EQ(devices->size(), 2u);
  const std::string other_device = second.session()->device_id;
  auto device = run_coroutine(io, api::get_device(http, other_device));
  ASSERT_TRUE(device) << device.error().chain_text();
  EXPECT_EQ(device->display_name, "Test PC");
  // Without authentication the server refuses and answers with a challenge. The session id in that
  // challenge must come back together with the password, which ties the second request to the
  // first.
  auto challenged = run_coroutine(io, api::delete_device(http, other_device, std::nullopt));
  ASSERT_FALSE(challenged);
  ASSERT_TRUE(challenged.error().matrix);
  auto uia = boost::json::parse(challenged.error().matrix->uia_json);
  const std::string session(uia.at("session").as_string());
  ASSERT_TRUE(
      run_coroutine(io, api::delete_device(http, other_device, api::password_auth(session, me, "alice-password"))));
  // One of the two devices is left, the one these requests come from.
  EXPECT_EQ(run_coroutine(io, api::get_devices(http))->size(), 1u);

  // Deactivation goes through the same two steps, with a session id of its own; the one from the
  // device deletion is not used again.
  auto deactivation = run_coroutine(io, api::deactivate_account(http, std::nullopt, false));
  ASSERT_FALSE(deactivation);
  auto flows = boost::json::parse(deactivation.error().matrix->uia_json);
  const std::string deactivation_session(flows.at("session").as_string());
  ASSERT_TRUE(run_coroutine(
      io, api::deactivate_account(http, api::password_auth(deactivation_session, me, "alice-password"), false)));
  auto gone = run_coroutine(io, alice.login_password("alice", "alice-password", std::nullopt));
  ASSERT_FALSE(gone);
  // The password is right, so the refusal carries the code for a deactivated account and not the
  // M_FORBIDDEN of a wrong password.
  EXPECT_EQ(gone.error().matrix->errcode, "M_USER_DEACTIVATED");
}

// Answers every request on 127.0.0.1 with 200 and the body last given, then closes the connection.
class CannedServer {
 public:
  // The socket is listening and the port is known before the constructor returns, so url() can be
  // used at once. The thread starts last because it reads members that are set before it.
  CannedServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which makes the system choose a free one; getsockname below reads
    // which it was. Servers of tests running at the same time therefore do not collide.
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. The flag is set first, so the loop ends once accept returns; the shutdown
  // wakes a thread waiting in accept; and the descriptor is closed only after the thread has
  // ended, so the thread cannot use a number that has been given to something else.
  ~CannedServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // May be called between requests while the thread runs, hence the lock. The new body applies
  // from the next answer on.
  void set_body(std::string body) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
  }

 private:
  // Handles one connection after the other and one request on each. Method, path and content play
  // no part in the answer, so the body must suit the next request the test makes.
  void serve() {
    while (!stopping_) {
      const int connection = accept(listener_, nullptr, nullptr);
      // A failed accept goes back to the loop's condition, which is how the thread ends after the
      // destructor's shutdown.
      if (connection < 0) continue;
      std::string request;
      char buffer[4096];
      // The end of the headers may arrive split over several reads, so the search runs over all
      // that has been collected. The loop also ends when the client closes the connection or the
      // read fails.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      std::string body;
      {
        // Copies the body so that the lock is not held while writing, and so that the announced
        // length and the text sent belong to the same body.
        std::lock_guard lock(mutex_);
        body = body_;
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      (void)write(connection, answer.data(), answer.size());
      close(connection);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string body_;
  std::thread thread_;
};

// Draws the line between two kinds of damage. A single bad event is dropped and the sync goes on,
// while a response whose frame has the wrong shape is refused as a whole and leaves the sync token
// alone.
TEST_F(ClientTest, MalformedServerJsonDropsTheEventOrRefusesTheResponse) {
  CannedServer canned;
  Client client = build(alice_dir.path(), canned.url());
  // An invented session is enough, since the canned server does not look at tokens. Without a
  // refresh token there is nothing to refresh with.
  ASSERT_TRUE(client.restore_session({"@me:localhost", "DEVICE", "token", std::nullopt}));
  std::vector<std::string> seen;
  client.add_event_handler(
      [&](const EventNotice& notice) { seen.emplace_back(notice.event.at("event_id").as_string()); });

  auto message = [](const char* id, boost::json::value content) {
    return boost::json::object{{"type", "m.room.message"},
                               {"event_id", id},
                               {"sender", "@other:localhost"},
                               {"origin_server_ts", 1},
                               {"content", std::move(content)}};
  };
  // The middle event has a string where the content object belongs and must be dropped. The last
  // one is correct and merely long, with 100000 characters, and must come through.
  boost::json::array events{message("$good1", {{"body", "one"}}), message("$bad", "not an object"),
                            message("$good2", {{"body", std::string(100000, 'x')}})};
  // The type is a number here, so the event cannot be read at all, although it has an id.
  events.push_back({{"type", 7}, {"event_id", "$badtype"}});
  boost::json::object body{{"next_batch", "s1"},
                           {"rooms", {{"join", {{"!r:localhost", {{"timeline", {{"events", events}}}}}}}}}};
  canned.set_body(boost::json::serialize(body));
  auto status = run_coroutine(io, client.sync_once({}));
  ASSERT_TRUE(status) << status.error().chain_text();
  EXPECT_EQ(seen, (std::vector<std::string>{"$good1", "$good2"}));
  // The token moves on despite the dropped events, so they are not asked for again.
  EXPECT_EQ(client.sync_token(), "s1");

  // The brackets are balanced, so this is complete JSON; what it tries is 200 arrays nested in one
  // another.
  std::string deep = R"({"next_batch":"s3","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // Wrong types for the rooms, the token and the limited flag, a cut-off text, an array at the
  // top, and the deep nesting. Some of them carry a usable "s2", which must not be taken over from
  // a refused response.
  for (const std::string& bad : {
           std::string(R"({"next_batch":"s2","rooms":"everything"})"),
           std::string(R"({"next_batch":42})"),
           std::string(R"({"next_batch":"s2","rooms":{"join":{"!r:localhost":{"timeline":{"limited":"yes"}}}}})"),
           std::string(R"({"next_batch":"s2")"),
           std::string("[]"),
           deep,
       }) {
    SCOPED_TRACE(bad);
    canned.set_body(bad);
    auto refused = run_coroutine(io, client.sync_once({}));
    ASSERT_FALSE(refused);
    // The front of the chain is the outermost context, which tells the user what was being done;
    // the cause comes after it.
    EXPECT_EQ(refused.error().chain().front(), "syncing");
    EXPECT_EQ(client.sync_token(), "s1");
  }
}

// The handler reads state and token, asks about encryption and adds another handler, all from
// within the sync. This would hang if the sync held a lock on any of these while calling handlers.
TEST_F(ClientTest, HandlersMayCallBackIntoTheClient) {
  CannedServer canned;
  Client client = build(alice_dir.path(), canned.url());
  ASSERT_TRUE(client.restore_session({"@me:localhost", "DEVICE", "token", std::nullopt}));
  std::vector<std::string> seen;
  client.add_event_handler([&](const EventNotice& notice) {
    const auto rooms = client.with_state([](const room::AccountState* state) { return state->rooms().size(); });
    // Shows how far the sync has come when handlers run: the token is already s1 and the new room
    // is already counted, hence "s1 plain 1".
    seen.push_back(client.sync_token() + (client.is_room_encrypted(notice.room_id) ? " encrypted " : " plain ") +
                   std::to_string(rooms));
    // Adds to the list of handlers while it is being worked through, which must not disturb the
    // call in progress.
    client.add_event_handler([](const EventNotice&) {});
  });
  boost::json::object event{{"type", "m.room.message"},
                            {"event_id", "$one"},
                            {"sender", "@other:localhost"},
                            {"origin_server_ts", 1},
                            {"content", {{"body", "one"}}}};
  boost::json::object body{
      {"next_batch", "s1"},
      {"rooms", {{"join", {{"!r:localhost", {{"timeline", {{"events", boost::json::array{event}}}}}}}}}}};
  canned.set_body(boost::json::serialize(body));
  auto status = run_coroutine(io, client.sync_once({}));
  ASSERT_TRUE(status) << status.error().chain_text();
  EXPECT_EQ(seen, (std::vector<std::string>{"s1 plain 1"}));
}

// The work of a big sync, including its handlers, must run away from the main executor, which has
// to keep serving its timers meanwhile.
TEST_F(ClientTest, TheMainExecutorKeepsAnsweringWhileAThousandRoomsSync) {
  CannedServer canned;
  canned.set_body(testing::initial_sync_body(1000, 5, "s1"));
  Client client = build(alice_dir.path(), canned.url());
  ASSERT_TRUE(client.restore_session({testing::generated_user, "DEVICE", "token", std::nullopt}));
  runtime::set_main_executor(io.get_executor());
  // Takes the main executor back on each way out of the test, including a failed ASSERT, so the
  // global does not go on referring to this fixture's io_context.
  struct Unset {
    ~Unset() { runtime::set_main_executor({}); }
  } unset;

  // A frame's timer on the main executor, counting how often it fired.
  std::atomic<int> ticks{0};
  std::atomic<bool> synced{false};
  // Ticks every 16 ms until the sync is marked as done, then ends after the tick it is waiting
  // for.
  auto ticker = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(io);
    while (!synced) {
      timer.expires_after(16ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
      ++ticks;
    }
  };
  boost::asio::co_spawn(io, ticker(), boost::asio::detached);

  // The first handler call waits, in the middle of the sync, until the timer has fired a few more times: a sync that
  // held up the main executor would never see it fire again.
  bool kept_running = false;
  // Both flags start with the failing value, so the test also fails when the handler is never
  // called.
  bool handler_on_main = true;
  // `waited` belongs to the handler itself and lets only the first call wait; the calls for the
  // remaining events return at once.
  client.add_event_handler([&, waited = false](const EventNotice&) mutable {
    if (std::exchange(waited, true)) return;
    handler_on_main = runtime::running_on_main_executor();
    const int seen = ticks;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    // Blocks the handler's own thread until three more ticks have come. The limit of 20 seconds
    // turns a stuck main executor into a failed expectation instead of a test that hangs.
    while (ticks < seen + 3 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    kept_running = ticks >= seen + 3;
  });
  // The lambda is called on the spot, and its closure lives until the whole statement is over, so
  // its captures stay valid while run_coroutine runs it.
  auto changes = run_coroutine(io, [&]() -> boost::asio::awaitable<Result<SyncChanges>> {
    auto result = co_await client.sync_once({});
    synced = true;
    co_return result;
  }());
  ASSERT_TRUE(changes) << changes.error().chain_text();
  EXPECT_FALSE(handler_on_main);
  EXPECT_TRUE(kept_running);
  EXPECT_EQ(changes->rooms.size(), 1000u);
}

// A timeline is kept up to date while someone holds it. Once let go it may be unloaded, and
// opening it again must then show what came in between.
TEST_F(ClientTest, TimelinesStayLoadedOnlyWhileHeldAndShowWhatCameWhileClosed) {
  CannedServer canned;
  Client client = build(alice_dir.path(), canned.url());
  ASSERT_TRUE(client.restore_session({testing::generated_user, "DEVICE", "token", std::nullopt}));
  // Takes a prepared body instead of a client and hides the fixture's helper of the same name. A
  // failed ASSERT inside leaves only this lambda, not the test.
  auto sync = [&](std::string body) {
    canned.set_body(std::move(body));
    auto status = run_coroutine(io, client.sync_once({}));
    ASSERT_TRUE(status) << status.error().chain_text();
  };
  // Items without an event, and events that have no id yet, are left out.
  auto event_ids = [](const timeline::Timeline& timeline) {
    std::vector<std::string> ids;
    for (const auto& item : timeline.items())
      if (item.event() && item.event()->event_id) ids.push_back(*item.event()->event_id);
    return ids;
  };
  constexpr std::size_t rooms = 40;
  sync(testing::initial_sync_body(rooms, 2, "s1"));
  sync(testing::incremental_sync_body(rooms, rooms, "s2"));
  // Two syncs over 40 rooms have loaded no timeline, as nobody has opened one.
  EXPECT_EQ(client.loaded_timeline_count(), 0u);

  const std::string room = testing::generated_room_id(0);
  {
    auto timeline = run_coroutine(io, client.timeline(room));
    ASSERT_TRUE(timeline) << timeline.error().chain_text();
    // The first two ids come from the first sync and $ns20 from the second, both of which ran
    // before the timeline was opened.
    EXPECT_EQ(event_ids(**timeline), (std::vector<std::string>{"$m0_0", "$m0_1", "$ns20"}));
    // Held, it is fed by the syncs.
    sync(testing::incremental_sync_body(1, rooms, "s3"));
    EXPECT_EQ(event_ids(**timeline).back(), "$ns30");
  }
  // Let go, only a few of those opened last stay loaded.
  for (std::size_t r = 0; r < rooms; ++r)
    ASSERT_TRUE(run_coroutine(io, client.timeline(testing::generated_room_id(r))));
  // The two bounds check that a few timelines stay loaded and that most of the 40 do not, without
  // fixing the exact number kept.
  EXPECT_GT(client.loaded_timeline_count(), 0u);
  EXPECT_LT(client.loaded_timeline_count(), 10u);
  // The syncs since it was let go reach it from the cache.
  sync(testing::incremental_sync_body(1, rooms, "s4"));
  // Room 0 was the first one opened in the loop above, so it is not among the few opened last and
  // has to be built up again with the event of s4.
  auto reopened = run_coroutine(io, client.timeline(room));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(event_ids(**reopened).back(), "$ns40");
}

// Checks the summary a sync returns, room by room, together with what the handlers for account
// data and to-device events receive from the same response.
TEST_F(ClientTest, SyncSaysWhatChangedAndHandsAccountDataAndToDeviceEventsToHandlers) {
  CannedServer canned;
  Client client = build(alice_dir.path(), canned.url());
  ASSERT_TRUE(client.restore_session({"@me:localhost", "DEVICE", "token", std::nullopt}));
  std::vector<std::string> account_data;
  std::vector<std::string> to_device;
  client.add_account_data_handler([&](const AccountDataNotice& notice) {
    // The room id is empty for data of the whole account, giving "m.direct"; data of a room gives
    // "!b:localhost m.tag".
    account_data.push_back((notice.room_id.empty() ? "" : notice.room_id + " ") + notice.event.type());
  });
  client.add_to_device_handler(
      [&](const crypto::ToDeviceEvent& event) { to_device.push_back(event.sender + " " + event.type); });
  auto sync = [&](const std::string& body) {
    canned.set_body(body);
    auto changes = run_coroutine(io, client.sync_once({}));
    // An EXPECT, because a lambda that returns a value cannot use ASSERT; on failure an empty
    // summary is returned and the checks that follow fail on it.
    EXPECT_TRUE(changes) << changes.error().chain_text();
    return changes ? std::move(*changes) : SyncChanges{};
  };
  const std::string member = R"({"type":"m.room.member","state_key":"@me:localhost","sender":"@me:localhost",
      "event_id":"$j","origin_server_ts":1,"content":{"membership":"join"}})";
  const std::string message = R"({"type":"m.room.message","sender":"@o:localhost","event_id":"$m",
      "origin_server_ts":2,"content":{"body":"hi"}})";
  // Each room sets off different flags: !a has state, a message and a count, !b has a receipt and
  // a tag, and !i is only an invitation.
  auto first = sync(R"({"next_batch":"s1",
      "account_data":{"events":[{"type":"m.direct","content":{}}]},
      "to_device":{"events":[{"type":"m.key.verification.request","sender":"@o:localhost","content":{}}]},
      "rooms":{
        "join":{"!a:localhost":{"state":{"events":[)" +
                    member + R"(]},"timeline":{"events":[)" + message + R"(]},
                                "unread_notifications":{"notification_count":1}},
                "!b:localhost":{"ephemeral":{"events":[{"type":"m.receipt","content":{}}]},
                                "account_data":{"events":[{"type":"m.tag","content":{"tags":{}}}]}}},
        "invite":{"!i:localhost":{"invite_state":{"events":[]}}}}})");
  using room::RoomState;
  EXPECT_EQ(first.account_data, (std::set<std::string>{"m.direct"}));
  EXPECT_EQ(first.rooms.size(), 3u);
  // The notification count goes from none to 1, which is why `counts` is set. `membership` is
  // filled because the room is new to this client.
  EXPECT_EQ(first.rooms.at("!a:localhost"),
            (RoomChanges{.membership = RoomState::joined, .timeline = true, .state = true, .counts = true}));
  EXPECT_EQ(first.rooms.at("!b:localhost"),
            (RoomChanges{.membership = RoomState::joined, .receipts = true, .account_data = true}));
  EXPECT_EQ(first.rooms.at("!i:localhost"), RoomChanges{.membership = RoomState::invited});
  EXPECT_EQ(account_data, (std::vector<std::string>{"m.direct", "!b:localhost m.tag"}));
  EXPECT_EQ(to_device, (std::vector<std::string>{"@o:localhost m.key.verification.request"}));

  // A room already joined is not joined again; the same counts are no change; leaving is.
  auto second = sync(R"({"next_batch":"s2","rooms":{
      "join":{"!a:localhost":{"unread_notifications":{"notification_count":1}}},
      "leave":{"!b:localhost":{}}}})");
  EXPECT_EQ(second.rooms.size(), 2u);
  // The room is listed because the response names it, but with nothing set: it was joined before
  // and its count is still 1.
  EXPECT_EQ(second.rooms.at("!a:localhost"), RoomChanges{});
  EXPECT_EQ(second.rooms.at("!b:localhost"), RoomChanges{.membership = RoomState::left});
  EXPECT_TRUE(second.account_data.empty());
}

// A sync that has been created but not started must hold on to what it needs from the client, even
// when no handle is left.
TEST_F(ClientTest, ASyncOutlivesTheHandlesItWasStartedFrom) {
  CannedServer canned;
  canned.set_body(R"({"next_batch":"s1"})");
  // An awaitable does not run until it is awaited or spawned, so the task can be stored here and
  // started after the block.
  std::optional<boost::asio::awaitable<Result<SyncChanges>>> task;
  {
    Client client = build(alice_dir.path(), canned.url());
    ASSERT_TRUE(client.restore_session({"@me:localhost", "DEVICE", "token", std::nullopt}));
    // The temporary handle is gone at the end of this statement, the last one at the end of the block; the task has
    // not started yet.
    task.emplace(Client(client).sync_once({}));
  }
  auto status = run_coroutine(io, std::move(*task));
  ASSERT_TRUE(status) << status.error().chain_text();
  // A new client on the same folder finds s1, so the sync did not just finish but also saved its
  // result.
  EXPECT_EQ(build(alice_dir.path(), canned.url()).sync_token(), "s1");
}

// A 200 answer of the wrong shape must become an error that names the offending field, not a
// half-filled result.
TEST_F(ClientTest, MalformedAnswersToRequestsAreErrors) {
  CannedServer canned;
  Client client = build(alice_dir.path(), canned.url());
  ASSERT_TRUE(client.restore_session({"@me:localhost", "DEVICE", "token", std::nullopt}));
  http::MatrixHttp& http = client.http();

  canned.set_body(R"({"user_id":42})");
  auto who = run_coroutine(io, client.whoami());
  ASSERT_FALSE(who);
  EXPECT_NE(who.error().chain_text().find("user_id"), std::string::npos) << who.error().chain_text();

  // The user and the device are there, but an answer to a login is of no use without its access
  // token.
  canned.set_body(R"({"user_id":"@me:localhost","device_id":"D"})");
  auto login = run_coroutine(io, api::login_password(http, {.user = "me", .password = "pw"}));
  ASSERT_FALSE(login);
  EXPECT_NE(login.error().chain_text().find("access_token"), std::string::npos) << login.error().chain_text();

  // The first device is fine, yet the bad time in the second fails the whole list. That differs
  // from message pages, where a single bad event is dropped.
  canned.set_body(R"({"devices":[{"device_id":"A"},{"device_id":"B","last_seen_ts":"yesterday"}]})");
  auto devices = run_coroutine(io, api::get_devices(http));
  ASSERT_FALSE(devices);
  EXPECT_NE(devices.error().chain_text().find("last_seen_ts"), std::string::npos) << devices.error().chain_text();

  canned.set_body(R"({"versions":"v1.11"})");
  // The versions must be a list. This failed answer is not kept, so the next call asks the server
  // again.
  EXPECT_FALSE(run_coroutine(io, client.supports_authenticated_media()));
  // The odd value under unstable_features does no harm, and v1.10 is one version too old. This
  // answer is the one the client keeps.
  canned.set_body(R"({"versions":["r0.6.1","v1.1","v1.10"],"unstable_features":{"x":"yes"}})");
  EXPECT_FALSE(*run_coroutine(io, client.supports_authenticated_media()));
  // Read once: a later answer changes nothing.
  canned.set_body(R"({"versions":["v1.12"]})");
  // Reading the versions again would give v1.12 and therefore true; false shows that the kept
  // answer was used.
  EXPECT_FALSE(*run_coroutine(io, client.supports_authenticated_media()));

  canned.set_body(R"({"joined":{"@a:localhost":{"display_name":["A"]}}})");
  EXPECT_FALSE(run_coroutine(io, api::get_joined_members(http, "!r:localhost")));
  // All the fields are there with the right types; only the negative lifetime makes the answer
  // wrong.
  canned.set_body(R"({"access_token":"t","token_type":"Bearer","matrix_server_name":"localhost","expires_in":-5})");
  EXPECT_FALSE(run_coroutine(io, api::request_openid_token(http, "@me:localhost")));

  const api::MessagesRequest messages{.room_id = "!r:localhost"};
  // Each body has one field of the wrong type, and the error must contain the name of that field.
  // The optional fields "end" and "state" are checked as well when they are present.
  for (const auto& [body, field] :
       std::vector<std::pair<std::string, std::string>>{{R"({"chunk":{},"start":"s1"})", "chunk"},
                                                        {R"({"chunk":[],"start":1})", "start"},
                                                        {R"({"chunk":[],"start":"s1","end":["s0"]})", "end"},
                                                        {R"({"chunk":[],"start":"s1","state":"none"})", "state"}}) {
    canned.set_body(body);
    auto page = run_coroutine(io, api::get_messages(http, messages));
    ASSERT_FALSE(page) << body;
    EXPECT_NE(page.error().chain_text().find(field), std::string::npos) << page.error().chain_text();
  }
  // An event of the wrong shape is dropped, the rest of the page kept.
  canned.set_body(R"({"chunk":[{"type":"m.room.message"},{"type":"m.room.message","event_id":"$e","sender":"@a:b",)"
                  R"("origin_server_ts":5,"content":{"body":"hi"}}],"start":"s1","end":"s0"})");
  auto page = run_coroutine(io, api::get_messages(http, messages));
  ASSERT_TRUE(page) << page.error().chain_text();
  // The first event lacks an id, a sender, a time and content, so only $e is left. The end token
  // is kept too, so paging can go on past the dropped event.
  ASSERT_EQ(page->chunk.size(), 1u);
  EXPECT_EQ(page->chunk.front().event_id(), "$e");
  EXPECT_EQ(page->end, "s0");
}

}  // namespace
}  // namespace zirk::matrix::client
