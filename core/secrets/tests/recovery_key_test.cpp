/*
 * Exercises the recovery-key operations through the platform's secret_service() store, checking
 * both what they return and what they log. The first tests expect a working store and an empty
 * log, even for missing keys and absent slots. The last expects every store call to fail, with a
 * debug record for each.
 */
#include "core/secrets/recovery_key.hpp"

#include <gtest/gtest.h>

#include "secrets_fixture.hpp"

namespace zirk::core::secrets {
namespace {

using platform::secret_service;

// Its spaces and mixed case have to come back unchanged, as the slot keeps the text byte for byte.
constexpr std::string_view key = "EsTc 9abc DEFG hijk LMNo pqrs tuvw xyz1 2345 6789 ABCD EFGH";

// Each helper runs its coroutine to the end before returning, so the statements of a test take
// effect in the order written.
class RecoveryKey : public SecretsTest {
 protected:
  std::optional<std::string> read(const std::string& account) {
    return run(read_recovery_key(secret_service(), account));
  }
  bool save(const std::string& account, std::string_view text) {
    return run(save_recovery_key(secret_service(), account, std::string(text)));
  }
  void remove(const std::string& account) { run(remove_recovery_key(secret_service(), account)); }
};

TEST_F(RecoveryKey, IsKeptPerUserReplacedByTheNextSaveAndRemovedQuietly) {
  capture_log();
  EXPECT_EQ(read("@alice:example.org"), std::nullopt);
  EXPECT_TRUE(save("@alice:example.org", key));
  // A second user's key, which must survive the replacing and removing of Alice's.
  EXPECT_TRUE(save("@bob:example.org", "bob's key"));
  EXPECT_EQ(read("@alice:example.org"), key);
  EXPECT_TRUE(save("@alice:example.org", "replaced"));
  EXPECT_EQ(read("@alice:example.org"), "replaced");
  remove("@alice:example.org");
  EXPECT_EQ(read("@alice:example.org"), std::nullopt);
  // Removing a key that is already gone must be as quiet as the first removal.
  remove("@alice:example.org");
  EXPECT_EQ(read("@bob:example.org"), "bob's key");
  EXPECT_EQ(logged(), "") << "a missing key is not worth a record";

  auto entry = recovery_key_entry("@bob:example.org");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->service(), "org.zirk.app.recovery-key");
  EXPECT_EQ(entry->account(), "@bob:example.org");
}

TEST_F(RecoveryKey, HasNoSlotInFileModeOrForAnAccountTheStoreCannotAddress) {
  // Saved while the slot still exists, so that the end of the test can show file mode left it
  // untouched.
  ASSERT_TRUE(save("@carol:example.org", key));
  // Takes effect at once, because the variable is read on every call. It is unset again before the
  // checks that need the real store.
  setenv("ZIRK_PASSPHRASE_STORE", "file", 1);
  capture_log();
  EXPECT_FALSE(recovery_key_entry("@carol:example.org"));
  EXPECT_EQ(read("@carol:example.org"), std::nullopt);
  EXPECT_FALSE(save("@carol:example.org", "not kept"));
  EXPECT_FALSE(save("@dave:example.org", "not kept"));
  remove("@carol:example.org");
  unsetenv("ZIRK_PASSPHRASE_STORE");
  // In credential-store mode again, so here it is the empty account that leaves no slot, not the
  // mode.
  EXPECT_FALSE(recovery_key_entry(""));
  EXPECT_FALSE(save("", key));
  EXPECT_EQ(read(""), std::nullopt);
  remove("");
  EXPECT_EQ(logged(), "");
  EXPECT_EQ(read("@carol:example.org"), key) << "file mode removed nothing";
  EXPECT_EQ(read("@dave:example.org"), std::nullopt) << "file mode created nothing";
}

// A suite of its own for a session bus without a Secret Service, using the same helpers.
class WithoutSecretServiceRecoveryKey : public RecoveryKey {};

TEST_F(WithoutSecretServiceRecoveryKey, EveryOperationGivesUpQuietlyWithADebugRecordWithoutTheKey) {
  capture_log();
  EXPECT_FALSE(save("@alice:example.org", key));
  EXPECT_EQ(read("@alice:example.org"), std::nullopt);
  remove("@alice:example.org");
  const std::string log = logged();
  for (const char* message :
       {"saving recovery key failed", "reading recovery key failed", "removing recovery key failed"}) {
    // Matches level, target, message and the start of the error field together, so a record at
    // another level would not count.
    const auto at = log.find(std::string("DEBUG zirk_core::secrets: ") + message + " error=");
    EXPECT_NE(at, std::string::npos) << message << " in:\n" << log;
  }
  EXPECT_NE(log.find("no Secret Service (such as gnome-keyring) runs on the session bus"), std::string::npos) << log;
  // The failed save had the key in hand, so its record is the likeliest place for it to slip out.
  EXPECT_EQ(log.find(key), std::string::npos) << log;
}

}  // namespace
}  // namespace zirk::core::secrets
