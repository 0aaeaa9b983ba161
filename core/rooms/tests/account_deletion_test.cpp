/*
 * Tests account deletion at two depths against the test homeserver. The first test calls
 * deactivate_account and counts requests to see when a password is asked for. The others sign in
 * with a real profile folder and call delete_account, which also has to stop syncing and remove
 * the recovery key, the session file and the store. They check what remains after a wrong
 * password, after a removal that fails, and while another client still holds the store open.
 */
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/rooms/rooms.hpp"
#include "core/secrets/recovery_key.hpp"
#include "core/session/lifecycle.hpp"
#include "core/sync/sync.hpp"
#include "rooms_fixture.hpp"

namespace zirk::core::rooms {
namespace {

class AccountDeletion : public RoomsTest {
 protected:
  // GoogleTest builds a new fixture for each test, so a value exported by the shell is gone before
  // a test body runs.
  AccountDeletion() { unsetenv("ZIRK_PASSPHRASE_STORE"); }

  session::Session sign_in_alice() {
    // ASSERT macros need a void function, so a failed login throws instead, which GoogleTest
    // reports as a failure of the running test.
    auto session = run(session::login(store, profile.path(), server.base_url(), "alice", "alice-password", false));
    if (!session) throw std::runtime_error(session.error().chain_text());
    return std::move(*session);
  }

  // True while either of the two remains, so a false result proves that both are gone.
  bool has_local_data() const {
    return std::filesystem::exists(profile.path() / "store") ||
           std::filesystem::exists(profile.path() / "session.json");
  }

  // Waits until the loop has published the Online status.
  void wait_online(runtime::WatchReceiver<sync::SyncState> receiver) {
    // The receiver is a parameter and not a capture because a coroutine keeps its parameters in
    // its own frame, while captures stay in the lambda object.
    run([](runtime::WatchReceiver<sync::SyncState> watched) -> boost::asio::awaitable<bool> {
      while (!std::holds_alternative<sync::Online>(watched.borrow()->status))
        if (!co_await watched.changed()) co_return false;
      co_return true;
    }(std::move(receiver)));
  }

  platform::CredentialStore& store = platform::secret_service();
  testing::TempDir profile{"zirk-rooms-profile"};
};

TEST_F(AccountDeletion, DeactivationAsksForThePasswordOnceAndTellsAWrongOneApart) {
  ASSERT_TRUE(server.create_user("dave", ""));
  struct Case {
    std::string name;
    std::string user;
    std::string login_password;
    std::string password;
    std::function<void()> arrange;
    std::string error;  // empty: success
    // Two requests mean the attempt without credentials plus the one with the password. One means
    // that the first answer already settled the matter.
    std::size_t requests;
  };
  // The order matters. Alice's wrong password must leave her account alive for the last case,
  // which deletes it, and the switch set for bob stays on until carol's case turns it off.
  const std::vector<Case> cases = {
      {"wrong password", "alice", "alice-password", "alice-password ", [] {}, "the password is not correct", 2},
      {"empty password, sent as empty", "dave", "", "", [] {}, "", 2},
      {"server that does not ask", "bob", "bob-password", "never sent",
       [&] { server.set_deactivate_without_auth(true); }, "", 1},
      {"first request refused", "carol", "carol-password", "carol-password",
       [&] {
         server.set_deactivate_without_auth(false);
         server.inject_fault(
             {.path_prefix = "/_matrix/client/v3/account/deactivate", .status = 403, .errcode = "M_FORBIDDEN"});
       },
       "deleting the account: ", 1},
      {"right password", "alice", "alice-password", "alice-password", [] {}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = login(c.user, c.login_password);
    c.arrange();
    // Counted after the login, so the difference holds just the requests of the deactivation.
    const std::size_t before = server.requests_served();
    auto status = run(deactivate_account(client, c.password));
    EXPECT_EQ(server.requests_served() - before, c.requests);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().chain_text();
      // A deleted account's token no longer works, so whoami fails. In the failure branch the same
      // call shows that the session survived.
      EXPECT_FALSE(run(client.whoami()));
    } else {
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().chain_text().starts_with(c.error)) << status.error().chain_text();
      EXPECT_TRUE(run(client.whoami()));
    }
  }
}

TEST_F(AccountDeletion, StopsTheSyncLoopBeforeRemovingTheRecoveryKeyAndLocalData) {
  session::Session session = sign_in_alice();
  ASSERT_TRUE(run(secrets::save_recovery_key(store, "@alice:localhost", "EsTc a recovery key")));
  // Shared because the stop callback is handed over twice and its copies must all reach the same
  // running task.
  auto loop = std::make_shared<sync::SyncHandle>(sync::start_sync(session.client, session.first_sync_done));
  auto receiver = loop->receiver;
  wait_online(receiver);
  bool stopped = false;
  StopSync stop_sync = [loop, &stopped]() -> boost::asio::awaitable<void> {
    // Abort only requests the end, and join waits for it. Setting the flag after the join makes it
    // prove that the loop has finished, not merely that it was told to.
    loop->task.abort();
    (void)co_await loop->task.join();
    stopped = true;
  };

  // The session is passed as a copy here, so the second attempt can use it again. A wrong password
  // must have no local effect: the loop runs on and both the data and the key stay.
  auto wrong = run(delete_account(store, session, "not it", stop_sync));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().chain_text(), "the password is not correct");
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(has_local_data());
  EXPECT_TRUE(run(secrets::read_recovery_key(store, "@alice:localhost")));

  auto deleted = run(delete_account(store, std::move(session), "alice-password", stop_sync));
  ASSERT_TRUE(deleted) << deleted.error().chain_text();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(server.devices("@alice:localhost").empty());
  EXPECT_FALSE(has_local_data());
  EXPECT_FALSE(run(secrets::read_recovery_key(store, "@alice:localhost")));
  // The loop never met the dead token, so the window is not told that the session expired.
  EXPECT_FALSE(std::holds_alternative<sync::SessionExpired>(receiver.borrow()->status));
}

TEST_F(AccountDeletion, ARemovalThatFailsAfterTheDeletionIsReported) {
  session::Session session = sign_in_alice();
  // A folder in the session file's place cannot be removed as the file would be.
  const auto session_file = profile.path() / "session.json";
  std::filesystem::remove(session_file);
  // filesystem::remove does delete an empty folder, so the folder needs a child to make the
  // removal fail.
  std::filesystem::create_directories(session_file / "inside");
  // No loop was started, so the stop callback is left empty.
  auto deleted = run(delete_account(store, std::move(session), "alice-password", {}));
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().chain_text().starts_with("removing session")) << deleted.error().chain_text();
  EXPECT_TRUE(server.devices("@alice:localhost").empty());
}

TEST_F(AccountDeletion, StoresAWindowStillHoldsGoOnceItLetsGo) {
  session::Session session = sign_in_alice();
  // This copy outlives the session that is moved into the deletion and plays the part of a window
  // with the account still open.
  std::optional<Client> still_open = session.client;
  auto deleted = run(delete_account(store, std::move(session), "alice-password", {}));
  ASSERT_TRUE(deleted) << deleted.error().chain_text();
  EXPECT_FALSE(std::filesystem::exists(profile.path() / "session.json"));
  // The deletion succeeds although the store folder is still there, because the held client keeps
  // it. The session file does not wait for that client.
  EXPECT_TRUE(std::filesystem::exists(profile.path() / "store"));

  still_open.reset();
  // The folder may vanish a little after the last client is released, so this polls up to 3000
  // times at 10 ms, about 30 seconds, and stops early once it is gone.
  for (int i = 0; i < 3000 && has_local_data(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(has_local_data());
}

}  // namespace
}  // namespace zirk::core::rooms
