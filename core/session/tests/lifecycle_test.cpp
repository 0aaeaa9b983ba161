/*
 * Runs whole session lives against a test homeserver and the real Secret Service: sign-in,
 * restore, token refresh, logout, discard and removal. After each step the tests compare the
 * profile folder, the keychain entries and often the server's device list with what should remain.
 * A session holds its stores open as long as a copy of it lives, so most tests close one before
 * they open the next. The tests about ended sessions keep a copy on purpose and watch when the
 * store folder goes.
 */
#include "core/session/lifecycle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "core/secrets/recovery_key.hpp"
#include "core/secrets/store_passphrase.hpp"
#include "core/session/homeserver.hpp"
#include "core/session/session_file.hpp"
#include "matrix/api/api.hpp"
#include "session_fixture.hpp"

namespace zirk::core::session {
namespace {

using platform::secret_service;

// A missing file gives an empty string, the same as an empty file, so callers compare with text or
// a size that is not empty.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An absent entry gives nullopt. So does a failed read, but that also records a test failure, so
// it cannot pass for a clean removal.
std::optional<std::string> stored(const Result<platform::CredentialEntry>& entry) {
  EXPECT_TRUE(entry);
  auto read = secret_service().read(*entry);
  EXPECT_TRUE(read);
  return read ? *read : std::nullopt;
}

class Lifecycle : public SessionTest {
 protected:
  std::string normalised_base_url() { return *normalize_homeserver_url(server_.base_url()); }

  // Everything that would let a session come back: none of it may be left after a removal.
  void expect_no_local_data() {
    EXPECT_FALSE(std::filesystem::exists(profile_ / "store"));
    EXPECT_FALSE(std::filesystem::exists(profile_ / "session.json"));
    EXPECT_FALSE(std::filesystem::exists(profile_ / "store.passphrase"));
    EXPECT_EQ(stored(session_token_entry(profile_)), std::nullopt);
    EXPECT_EQ(stored(secrets::store_passphrase_entry(profile_)), std::nullopt);
  }

  // An empty argument stands for the test server's address. The passphrase is looked for in the
  // keychain, so file mode needs a direct call to restore_session.
  Result<RestoreResult> restore(std::string expected_homeserver = {}) {
    if (expected_homeserver.empty()) expected_homeserver = server_.base_url();
    return run(restore_session(secret_service(), profile_, false, expected_homeserver));
  }
};

TEST_F(Lifecycle, SignInCreatesExactlyTheProfileFilesAndEntries) {
  Session session = login_alice();
  const auto matrix_session = session.client.session();
  ASSERT_TRUE(matrix_session);
  EXPECT_EQ(matrix_session->user_id, "@alice:localhost");

  // The whole text is compared, so an added field, other indentation or a final newline fails the
  // test. It also proves that no token is written to the file: the access token is looked for in
  // the keychain further down.
  EXPECT_EQ(contents(profile_ / "session.json"),
            "{\n"
            "  \"homeserver\": \"" +
                normalised_base_url() +
                "\",\n"
                "  \"matrix_session\": {\n"
                "    \"user_id\": \"@alice:localhost\",\n"
                "    \"device_id\": \"" +
                matrix_session->device_id +
                "\"\n"
                "  }\n"
                "}");
  auto profile = profile_files();
  // The marker may or may not be there after a sign-in. Erasing a missing name does nothing, so
  // the comparison below holds either way.
  profile.erase(std::string(identity_reset_marker));
  EXPECT_EQ(profile, (std::set<std::string>{"session.json", "store"}));
  const auto passphrase = stored(secrets::store_passphrase_entry(profile_));
  ASSERT_TRUE(passphrase);
  EXPECT_EQ(passphrase->size(), 64u);
  // A missing entry turns into an empty string, in which the token is not found, so the check
  // fails instead of reading an empty optional.
  EXPECT_NE(stored(session_token_entry(profile_)).value_or("").find(matrix_session->access_token), std::string::npos);
  EXPECT_EQ(session_homeserver(session), normalised_base_url());

  auto devices = run(matrix::api::get_devices(session.client.http()));
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().display_name, device_display_name());
  close(std::move(session));
}

// The password is accepted but the upload of the signing keys is refused. Sign-in must still
// return a usable session and save it, leaving the two failures as log lines.
TEST_F(Lifecycle, FailedCrossSigningAndRecoveryOnlyWarnAfterAGoodPasswordLogin) {
  server_.inject_fault({.path_prefix = "/_matrix/client/v3/keys/device_signing/upload",
                        .count = 100,
                        .status = 403,
                        .errcode = "M_FORBIDDEN"});
  capture_log();
  auto session = login_as("alice", alice_password);
  const auto log = logged();
  ASSERT_TRUE(session) << session.error().chain_text();
  EXPECT_NE(log.find("cross-signing bootstrap failed"), std::string::npos) << log;
  EXPECT_NE(log.find("automatic encryption setup at login failed"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(profile_ / "session.json"));
  // Lifted before the close so that the session ends against a server that answers normally.
  server_.clear_faults();
  close(std::move(*session));
}

// A refused login has to undo what it prepared, down to the passphrase. The profile folder itself
// stays, empty of session data.
TEST_F(Lifecycle, AWrongPasswordLeavesNoStoreSessionFileOrPassphrase) {
  auto session = login_as("alice", "not the password");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().chain().front(), "login failed");
  ASSERT_TRUE(session.error().matrix);
  EXPECT_EQ(session.error().matrix->errcode, "M_FORBIDDEN");
  expect_no_local_data();
  EXPECT_TRUE(std::filesystem::exists(profile_));
}

// The first session is closed but not logged out, so its files and entries are still there when
// the second sign-in begins. A new device ID and a new passphrase show that none of it was reused.
TEST_F(Lifecycle, ASecondSignInStartsFromNothing) {
  Session first = login_alice();
  const auto first_device = first.client.session()->device_id;
  const auto first_passphrase = stored(secrets::store_passphrase_entry(profile_));
  close(std::move(first));

  Session second = login_alice();
  EXPECT_NE(second.client.session()->device_id, first_device);
  EXPECT_NE(stored(secrets::store_passphrase_entry(profile_)), first_passphrase);
  close(std::move(second));
}

TEST_F(Lifecycle, RestoreContinuesTheSessionWithoutThePassword) {
  Session signed_in = login_alice();
  const auto saved = *signed_in.client.session();
  close(std::move(signed_in));
  // Counted before the restore: a restore that secretly logged in again would add a device and
  // change this number.
  const auto logins = server_.devices("@alice:localhost").size();

  auto restored = restore();
  ASSERT_TRUE(restored) << restored.error().chain_text();
  auto* session = std::get_if<Session>(&*restored);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->client.session(), saved);
  // Equal session data alone would not show that the server still accepts the token, so a real
  // request is made.
  auto who = run(session->client.whoami());
  ASSERT_TRUE(who) << who.error().chain_text();
  EXPECT_EQ(server_.devices("@alice:localhost").size(), logins);
  close(std::move(*session));
}

// The session file alone decides whether there is something to restore. A store and a passphrase
// without it are left alone, down to the stored text "stray".
TEST_F(Lifecycle, RestoreFindsNothingInAProfileWithoutASessionFileAndRemovesNothing) {
  std::filesystem::create_directories(profile_ / "store");
  ASSERT_TRUE(run(secrets::save_store_passphrase(secret_service(), false, profile_, "stray")));
  auto restored = restore();
  ASSERT_TRUE(restored);
  EXPECT_TRUE(std::holds_alternative<NoSavedSession>(*restored));
  EXPECT_TRUE(std::filesystem::exists(profile_ / "store"));
  EXPECT_EQ(stored(secrets::store_passphrase_entry(profile_)), "stray");
}

TEST_F(Lifecycle, ASessionOfAnotherHomeserverIsReportedBeforeAnyRequestReachesIt) {
  close(login_alice());
  const auto url = normalised_base_url();
  const struct {
    const char* name;
    // The comparison works on normalised text, not on what a name resolves to. Extra slashes are
    // therefore harmless, while "LOCALHOST" with the server's own port counts as another
    // homeserver.
    std::string expected;
    bool same;
  } cases[] = {
      {"trailing slashes", server_.base_url() + "///", true},
      {"upper-case host", "HTTP://LOCALHOST:" + std::to_string(server_.port()), false},
      {"another port", "http://127.0.0.1:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken just before the restore, so an equal count afterwards proves that the saved token was
    // not sent anywhere on this server.
    const auto served = server_.requests_served();
    auto restored = restore(c.expected);
    ASSERT_TRUE(restored) << restored.error().chain_text();
    if (c.same) {
      ASSERT_TRUE(std::holds_alternative<Session>(*restored));
      // Releases the stores for the next case, which restores from the same profile.
      close(std::move(std::get<Session>(*restored)));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<OtherHomeserver>(*restored));
    EXPECT_EQ(std::get<OtherHomeserver>(*restored).saved, url);
    EXPECT_EQ(server_.requests_served(), served);
  }
  ASSERT_TRUE(run(remove_local_data(secret_service(), profile_, false)));
  expect_no_local_data();
}

TEST_F(Lifecycle, LogoutEndsTheDeviceStopsTheTasksAndLeavesOnlyWhatSurvives) {
  Session session = login_alice();
  const auto device = session.client.session()->device_id;
  // These two files, the exports folder and the recovery key do not belong to a single session, so
  // the logout must leave them.
  std::ofstream(profile_ / "identity-reset");
  std::ofstream(profile_ / "seen-protection-intro");
  std::filesystem::create_directories(profile_ / "exports");
  ASSERT_TRUE(run(secrets::save_recovery_key(secret_service(), "@alice:localhost", "EsTc recovery key")));
  // A task that keeps the client, as the sync loop does, until the session stops it.
  session.tasks
      ->spawn([](matrix::client::Client client) -> boost::asio::awaitable<void> {
        // The wait of an hour far outlasts the test, so the task ends only if the logout cancels
        // it. The client is a parameter, not a capture: a parameter is kept in the coroutine's
        // frame, while a capture would be lost with the temporary lambda.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
        (void)client;
      }(session.client))
      .detach();

  ASSERT_TRUE(run(logout(secret_service(), std::move(session))));
  expect_no_local_data();
  EXPECT_EQ(profile_files(), (std::set<std::string>{"exports", "identity-reset", "seen-protection-intro"}));
  EXPECT_EQ(run(secrets::read_recovery_key(secret_service(), "@alice:localhost")), "EsTc recovery key");
  const auto devices = server_.devices("@alice:localhost");
  EXPECT_EQ(std::count(devices.begin(), devices.end(), device), 0);
  // The key is stored under the user ID in the real keychain, outside the profile folder, so the
  // test takes it back itself.
  run(secrets::remove_recovery_key(secret_service(), "@alice:localhost"));
}

TEST_F(Lifecycle, ALogoutTheServerRefusesOnlyWarnsAndStillRemovesTheLocalData) {
  const struct {
    const char* name;
    // The case that stops the server has to come last, since each round begins with a new sign-in.
    std::function<void(homeserver::Homeserver&, const matrix::client::Session&)> break_server;
  } cases[] = {
      {"token revoked elsewhere",
       [](auto& server, const auto& tokens) { server.expire_token(tokens.access_token, true); }},
      {"server unreachable", [](auto& server, const auto&) { server.stop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session = login_alice();
    // The tokens are read before the logout, which takes the session over.
    c.break_server(server_, *session.client.session());
    capture_log();
    auto done = run(logout(secret_service(), std::move(session)));
    const auto log = logged();
    ASSERT_TRUE(done) << done.error().chain_text();
    EXPECT_NE(log.find("server-side logout failed; removing local data anyway"), std::string::npos) << log;
    expect_no_local_data();
  }
}

// The logout receives no mode flag. It has to learn from the session that the passphrase is in a
// file, which is why the test logs out a restored session and then expects the file to be gone.
TEST_F(Lifecycle, InFileModeThePassphraseLivesInAnOwnerOnlyFileUntilLogout) {
  auto signed_in = run(login(secret_service(), profile_, server_.base_url(), "alice", alice_password, true));
  ASSERT_TRUE(signed_in) << signed_in.error().chain_text();
  EXPECT_TRUE(signed_in->passphrase_in_file);
  const auto file = profile_ / "store.passphrase";
  EXPECT_EQ(contents(file).size(), 64u);
  // The mask drops special bits such as setuid. What remains must be exactly read and write for
  // the owner, 0600.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(stored(secrets::store_passphrase_entry(profile_)), std::nullopt);
  close(std::move(*signed_in));

  auto restored = run(restore_session(secret_service(), profile_, true, server_.base_url()));
  ASSERT_TRUE(restored && std::holds_alternative<Session>(*restored));
  ASSERT_TRUE(run(logout(secret_service(), std::move(std::get<Session>(*restored)))));
  expect_no_local_data();
}

// An interface that showed the session keeps copies of it until it has been told that the session ended, which it
// is only once the logout returned.
TEST_F(Lifecycle, TheStoresOfAnEndedSessionGoOnceTheInterfaceLetsGoOfIt) {
  Session session = login_alice();
  // The copy shares the client with the original, so the stores stay open after the original has
  // been handed to the logout.
  std::optional<Session> shown = session;
  ASSERT_TRUE(run(logout(secret_service(), std::move(session))));
  EXPECT_FALSE(std::filesystem::exists(profile_ / "session.json"));
  EXPECT_EQ(stored(secrets::store_passphrase_entry(profile_)), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(profile_ / "store")) << "still open in the interface";

  shown.reset();
  // The store goes some time after the last copy does, not during reset(), so the test polls: 3000
  // rounds of 10 ms, about 30 seconds at most. If it never goes, the check below reports it.
  for (int i = 0; i < 3000 && std::filesystem::exists(profile_ / "store"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  expect_no_local_data();
}

TEST_F(Lifecycle, ASignInRightAfterASessionEndedWaitsForItsStoresToGoAndKeepsItsOwn) {
  Session session = login_alice();
  std::optional<Session> shown = session;
  ASSERT_TRUE(run(logout(secret_service(), std::move(session))));
  // The interface lets go a little after the new sign-in started.
  std::thread interface([&] {
    // Long enough for the new sign-in to meet stores that are still open. It runs on its own
    // thread because the sign-in occupies this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shown.reset();
  });
  auto again = login_as("alice", alice_password);
  // Joined before the first ASSERT: returning from the test with a thread still joinable would end
  // the whole process.
  interface.join();
  ASSERT_TRUE(again) << again.error().chain_text();
  close(std::move(*again));

  // Restoring proves that the delayed removal of the old stores did not take the new ones, which
  // lie under the same path.
  auto restored = restore();
  ASSERT_TRUE(restored) << restored.error().chain_text();
  ASSERT_TRUE(std::holds_alternative<Session>(*restored));
  EXPECT_TRUE(run(std::get<Session>(*restored).client.whoami()));
  close(std::move(std::get<Session>(*restored)));
}

TEST_F(Lifecycle, DiscardRemovesTheLocalDataWithoutTellingTheServer) {
  Session session = login_alice();
  const auto device = session.client.session()->device_id;
  ASSERT_TRUE(run(discard_session(secret_service(), std::move(session))));
  expect_no_local_data();
  const auto devices = server_.devices("@alice:localhost");
  // The device is still listed once, where a logout would have brought the count to 0.
  EXPECT_EQ(std::count(devices.begin(), devices.end(), device), 1);
}

// Both passphrase modes are tried, and neither may create the profile folder as a side effect.
TEST_F(Lifecycle, RemovalOfAnEmptyOrMissingProfileSucceedsAndCreatesNothing) {
  ASSERT_TRUE(run(remove_local_data(secret_service(), profile_, false)));
  EXPECT_FALSE(std::filesystem::exists(profile_));
  ASSERT_TRUE(run(remove_local_data(secret_service(), profile_, true)));
  EXPECT_FALSE(std::filesystem::exists(profile_));
}

TEST_F(Lifecycle, RefreshedTokensAreKeptForTheNextStart) {
  Session session = login_alice();
  const auto first = *session.client.session();
  // The next request finds its access token expired, and the client has to obtain a new one for
  // whoami to succeed.
  server_.expire_token(first.access_token);
  ASSERT_TRUE(run(session.client.whoami()));
  const auto refreshed = *session.client.session();
  ASSERT_NE(refreshed.access_token, first.access_token);
  // Saving the new tokens is not finished when whoami returns, so the test waits for them: 200
  // rounds of 10 ms, about 2 seconds. Running out of time is not reported here but shows when the
  // restored token is compared.
  for (int i = 0;
       i < 200 && stored(session_token_entry(profile_)).value_or("").find(refreshed.access_token) == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(std::move(session));

  auto restored = restore();
  ASSERT_TRUE(restored && std::holds_alternative<Session>(*restored));
  auto& again = std::get<Session>(*restored);
  EXPECT_EQ(again.client.session()->access_token, refreshed.access_token);
  EXPECT_TRUE(run(again.client.whoami()));
  close(std::move(again));
}

TEST_F(Lifecycle, SecretsAppearInNoLogLineAtTraceLevel) {
  // Starts before the sign-in so that the password, the new tokens and the passphrase are all
  // handled while the log is captured.
  capture_log();
  Session session = login_alice();
  const auto tokens = *session.client.session();
  const auto passphrase = stored(secrets::store_passphrase_entry(profile_)).value_or("missing");
  const auto recovery_key = run(secrets::read_recovery_key(secret_service(), "@alice:localhost"));
  ASSERT_TRUE(recovery_key) << "sign-in set up recovery";
  close(std::move(session));
  auto restored = restore();
  ASSERT_TRUE(restored && std::holds_alternative<Session>(*restored));
  ASSERT_TRUE(run(logout(secret_service(), std::move(std::get<Session>(*restored)))));
  const auto log = logged();

  // An empty log would contain no secret either. These two lines prove that both the sign-in and
  // the restore were really recorded.
  EXPECT_NE(log.find("logged in"), std::string::npos);
  EXPECT_NE(log.find("session restored"), std::string::npos);
  for (const auto& secret : {std::string(alice_password), tokens.access_token, tokens.refresh_token.value_or("none"),
                             passphrase, *recovery_key}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log";
  }
  run(secrets::remove_recovery_key(secret_service(), "@alice:localhost"));
}

}  // namespace
}  // namespace zirk::core::session
