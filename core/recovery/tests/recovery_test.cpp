/*
 * Runs bring-up for one account on one or two devices and checks the outcome, the log lines and
 * what the homeserver and keychain hold afterwards. The fixture clears the saved key before each
 * test, and `first_device` builds the usual starting point, which later steps change by removing
 * the key, approving a device or logging out. Log text serves to tell apart paths that return the
 * same outcome.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/recovery/recovery.hpp"
#include "core/secrets/recovery_key.hpp"
#include "runtime/time.hpp"
#include "test_support/core_clients.hpp"

namespace zirk::core::recovery {
namespace {

using namespace std::chrono_literals;
using matrix::client::Client;
using matrix::http::Method;
using platform::secret_service;
using zirk::testing::block_on;
using zirk::testing::check;
using zirk::testing::TempDir;

const std::string alice_id = "@alice:localhost";

// Against the test homeserver, with the real Secret Service as the keychain; what the operations log is collected.
class RecoveryCoreTest : public zirk::testing::CoreClientsTest {
 protected:
  // The keychain outlives a test and every test uses the same account, so a key left by an earlier
  // test would unlock a device that is meant to stay locked. The log filter lets the info lines of
  // bring-up through, which the tests search for.
  void SetUp() override {
    CoreClientsTest::SetUp();
    unsetenv("ZIRK_PASSPHRASE_STORE");
    block_on(secrets::remove_recovery_key(secret_service(), alice_id));
    zirk::testing::install_test_log("warn,zirk_core=info");
  }
  // The environment belongs to the whole process, so it is restored here even when a failed
  // assertion ends a test before its own `unsetenv`.
  void TearDown() override { unsetenv("ZIRK_PASSPHRASE_STORE"); }

  std::optional<std::string> saved_key() { return block_on(secrets::read_recovery_key(secret_service(), alice_id)); }

  // Runs bring-up and returns what it logged besides its outcome.
  std::pair<Result<RecoveryOutcome>, std::string> bring_up(Client& client, std::optional<std::string> password) {
    ::testing::internal::CaptureStdout();
    // Only one capture of standard output can be open at a time, so bring-ups must run one after
    // another, each ended by reading the captured text.
    auto outcome = block_on(ensure_recovery(client, std::move(password)));
    return {std::move(outcome), ::testing::internal::GetCapturedStdout()};
  }

  // The first device of alice as a sign-in leaves it: cross-signed, recovery on, the key in the keychain.
  Client first_device() {
    Client alice = login("alice", alice_dir.path());
    // With the identity made first, bring-up finds the device cross-signed, skips the approval and
    // reset choices and goes straight to setting up recovery.
    check(block_on(bootstrap_cross_signing(alice, "alice-password")));
    auto [outcome, logged] = bring_up(alice, "alice-password");
    check(outcome);
    // The default outcome means that no reset happened and no approval is needed.
    EXPECT_EQ(*outcome, RecoveryOutcome{});
    EXPECT_NE(logged.find("key backup enabled"), std::string::npos) << logged;
    return alice;
  }

  std::string backup_version(Client& client) {
    // Compared before and after a bring-up, the version shows whether the backup was replaced.
    return std::string(call(client, Method::get, "/room_keys/version").at("version").as_string());
  }
  // The answer is serialized whole, so a changed key or signature shows as different text.
  std::string master_key(Client& client) {
    auto answer = call(client, Method::post, "/keys/query", {{"device_keys", {{alice_id, boost::json::array{}}}}});
    return boost::json::serialize(answer.at("master_keys").at(alice_id));
  }

  // Each device keeps its store in its own directory, so two logins of the same user do not share
  // state.
  TempDir alice_dir, second_dir;
};

TEST_F(RecoveryCoreTest, ANewDeviceUnlocksWithTheSavedKeyAndReadsTheBackup) {
  Client alice = first_device();
  // Kept to check later that the key is absent from the log and still the one saved.
  const auto key = saved_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(alice.encryption()->recovery_state(), RecoveryState::enabled);
  EXPECT_TRUE(alice.encryption()->own_device_cross_signed());

  Client second = login("alice", second_dir.path());
  auto [outcome, logged] = bring_up(second, "alice-password");
  check(outcome);
  EXPECT_EQ(*outcome, RecoveryOutcome{});
  EXPECT_NE(logged.find("session unlocked with the saved recovery key"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(*key), std::string::npos) << "the key never reaches a log";
  // Bring-up returns right after the unlock, so the device's own keys are fetched again before its
  // signature is checked.
  check(block_on(second.encryption()->query_own_keys()));
  EXPECT_TRUE(second.encryption()->own_device_cross_signed());
  EXPECT_EQ(second.encryption()->recovery_state(), RecoveryState::enabled);
  // An unchanged key shows that the second device joined the existing recovery instead of setting
  // up a new one.
  EXPECT_EQ(saved_key(), key);
}

TEST_F(RecoveryCoreTest, AnApprovedDeviceThatLacksTheSecretsTakesThemWithTheSavedKey) {
  Client alice = first_device();
  Client second = login("alice", second_dir.path());
  // The first device approves the second, which holds none of the secrets yet.
  check(block_on(second.encryption()->query_own_keys()));
  // The approving device must have fetched the new device's keys before it can sign them.
  check(block_on(alice.encryption()->query_own_keys()));
  check(block_on(alice.encryption()->verify_device(alice_id, second.session()->device_id)));

  // No password is needed: the device is already cross-signed, so the saved key is used in the
  // incomplete branch, after the recovery state is known.
  auto [outcome, logged] = bring_up(second, std::nullopt);
  check(outcome);
  EXPECT_EQ(*outcome, RecoveryOutcome{});
  EXPECT_NE(logged.find("session unlocked with the saved recovery key"), std::string::npos) << logged;
  EXPECT_EQ(second.encryption()->recovery_state(), RecoveryState::enabled);
}

TEST_F(RecoveryCoreTest, AnUnapprovedDeviceIsReportedApprovableAndNothingIsReset) {
  Client alice = first_device();
  const std::string version = backup_version(alice);
  const std::string master = master_key(alice);
  // Without the saved key the second device cannot unlock itself and has to reach the approval
  // choice.
  block_on(secrets::remove_recovery_key(secret_service(), alice_id));
  Client second = login("alice", second_dir.path());

  // A restored session (no password): no device list is read and nothing is reset.
  auto [restored, restored_log] = bring_up(second, std::nullopt);
  check(restored);
  // The same outcome would come with no other device around, since without a password the question
  // is not asked.
  EXPECT_EQ(*restored, RecoveryOutcome{.can_be_approved = true});
  // A sign-in whose saved key is rejected: the first device, cross-signed, could approve.
  ASSERT_TRUE(block_on(secrets::save_recovery_key(secret_service(), alice_id, "EsTc not a recovery key")));
  auto [signed_in, signed_in_log] = bring_up(second, "alice-password");
  check(signed_in);
  EXPECT_EQ(*signed_in, RecoveryOutcome{.can_be_approved = true});
  EXPECT_NE(signed_in_log.find("saved recovery key rejected"), std::string::npos) << signed_in_log;
  EXPECT_NE(signed_in_log.find("the recovery key was not accepted"), std::string::npos) << signed_in_log;
  // A rejected key stays in the keychain; bring-up neither removes nor replaces it.
  EXPECT_EQ(saved_key(), "EsTc not a recovery key");

  // A device query that fails tells nothing: bring-up fails and the identity and backup stay.
  server.inject_fault({.path_prefix = "/_matrix/client/v3/keys/query", .count = 100, .status = 500});
  // The fault has to last for more than one request: the first failed query is only logged and the
  // saved key is rejected again, so it is the search for an approving device that ends bring-up.
  auto [failed, failed_log] = bring_up(second, "alice-password");
  // Cleared before the checks below, because `master_key` reads the same path that was failing.
  server.clear_faults();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().chain_text().find("finding a device that can approve this one"), std::string::npos)
      << failed.error().chain_text();
  EXPECT_EQ(failed_log.find("resetting the crypto identity"), std::string::npos) << failed_log;
  // The same version and master key as at the start show that none of the three bring-ups replaced
  // anything.
  EXPECT_EQ(backup_version(alice), version);
  EXPECT_EQ(master_key(alice), master);
}

TEST_F(RecoveryCoreTest, WithNoDeviceToApproveASignInResetsTheIdentityUnderThePassword) {
  // The account has an identity, but its only device signed out.
  {
    Client first = login("alice", alice_dir.path());
    check(block_on(bootstrap_cross_signing(first, "alice-password")));
    // Logging out takes the device off the account but leaves the identity, so nobody is left who
    // could approve the next device.
    check(block_on(first.logout()));
  }
  Client second = login("alice", second_dir.path());
  // Asked directly first, so that a reset below can be put down to this answer.
  auto can = block_on(any_device_can_approve(second));
  check(can);
  EXPECT_FALSE(*can);

  auto [refused, refused_log] = bring_up(second, "not alice's password");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().chain_text().starts_with("resetting cross-signing: ")) << refused.error().chain_text();
  // The reset failed, so recovery was not set up and no key was saved.
  EXPECT_FALSE(saved_key());

  // Taken before the reset, so that this receiver has to follow the state through the change to
  // enabled.
  auto recovery = watch_recovery_state(second);
  auto [outcome, logged] = bring_up(second, "alice-password");
  check(outcome);
  EXPECT_EQ(*outcome, RecoveryOutcome{.identity_reset = true});
  const auto reset_at = logged.find("no device can approve this one: resetting the crypto identity");
  const auto enabled_at = logged.find("key backup enabled");
  ASSERT_NE(reset_at, std::string::npos) << logged;
  // Recovery has to be set up after the reset, so that the backup belongs to the new identity.
  EXPECT_GT(enabled_at, reset_at) << logged;
  EXPECT_EQ(logged.find("alice-password"), std::string::npos) << "the password never reaches a log";
  EXPECT_TRUE(saved_key());
  check(block_on(second.encryption()->query_own_keys()));
  EXPECT_TRUE(second.encryption()->own_device_cross_signed());
  // The relayed state may arrive later than the library's own, so the test waits for it instead of
  // reading once.
  EXPECT_TRUE(block_on([&]() -> boost::asio::awaitable<bool> {
    while (*recovery.borrow() != RecoveryState::enabled)
      if (!co_await recovery.changed()) co_return false;
    co_return true;
  }()));

  // The next bring-up finds everything in place.
  auto [again, again_log] = bring_up(second, "alice-password");
  check(again);
  // `identity_reset` tells of this run only, so it is false again although the account was reset
  // before.
  EXPECT_EQ(*again, RecoveryOutcome{});
  EXPECT_EQ(again_log.find("key backup enabled"), std::string::npos) << again_log;
}

TEST_F(RecoveryCoreTest, WithoutAKeychainTheKeyIsNotKeptAndBadInputEndsClearly) {
  // With this setting saving the key reports false, which takes the warning path of
  // `set_up_recovery`.
  setenv("ZIRK_PASSPHRASE_STORE", "file", 1);
  Client alice = login("alice", alice_dir.path());
  check(block_on(bootstrap_cross_signing(alice, "alice-password")));
  auto [outcome, logged] = bring_up(alice, "alice-password");
  check(outcome);
  EXPECT_EQ(*outcome, RecoveryOutcome{});
  const auto warned = logged.find("no keychain to keep the recovery key in");
  ASSERT_NE(warned, std::string::npos) << logged;
  EXPECT_GT(logged.find("key backup enabled"), warned) << logged;
  // Unset before reading, so that the check looks into the real keychain and finds that nothing
  // was put there.
  unsetenv("ZIRK_PASSPHRASE_STORE");
  EXPECT_FALSE(saved_key());

  // A malformed saved key is rejected by the library and the device stays as it was.
  Client second = login("alice", second_dir.path());
  ASSERT_TRUE(block_on(secrets::save_recovery_key(secret_service(), alice_id, "not a recovery key")));
  // Called directly, so the result is the unlock's own and not hidden behind a bring-up outcome.
  EXPECT_FALSE(block_on(unlock_with_saved_key(second, alice_id)));
  EXPECT_FALSE(second.encryption()->own_device_cross_signed());

  // Cross-signing set-up keeps the identity an account has.
  const auto master = [&] {
    return boost::json::serialize(
        call(second, Method::post, "/keys/query", {{"device_keys", {{alice_id, boost::json::array{}}}}})
            .at("master_keys")
            .at(alice_id));
  };
  const std::string before = master();
  // Given no password on purpose: set-up succeeds because there is an identity to keep, and the
  // equal master key confirms it.
  check(block_on(bootstrap_cross_signing(second, std::nullopt)));
  EXPECT_EQ(master(), before);
}

TEST_F(RecoveryCoreTest, TheStateWatchStartsWithTheLibraryValueAndRepeatsIt) {
  Client alice = first_device();
  auto states = watch_recovery_state(alice);
  // A copy starts where the receiver is, so one of them reads at once and the other waits for the first change.
  auto at_once = states;
  EXPECT_EQ(*at_once.borrow(), RecoveryState::enabled);
  // The state is already enabled, so this change is the same value delivered again; code that
  // waits for a change before reading therefore does not hang.
  ASSERT_TRUE(block_on(runtime::timeout(5s, states.changed())));
  EXPECT_EQ(*states.borrow(), RecoveryState::enabled);
}

}  // namespace
}  // namespace zirk::core::recovery
