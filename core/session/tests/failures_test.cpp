/*
 * Drives sign-in, restore and local removal into failure, one cause at a time, and checks the
 * outermost error text along with what is left on disk and in the keychain. The causes are planted
 * through the file system (a directory or a plain file where the code needs the other kind),
 * through a credential store that refuses chosen accounts, or through damaged saved data. The
 * cases share one profile folder and the real Secret Service, so the tables depend on a cleanup or
 * reset before each case.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/secrets/store_passphrase.hpp"
#include "core/session/lifecycle.hpp"
#include "core/session/session_file.hpp"
#include "session_fixture.hpp"

namespace zirk::core::session {
namespace {

using platform::secret_service;

// The real Secret Service, except that writes or removals of the accounts starting with `refused_prefix` fail.
class FakeStoreRefusing final : public platform::CredentialStore {
 public:
  enum class What { writes, removals };
  // The prefix picks the kind of secret: "session-tokens/" hits the token entry and leaves
  // "store-passphrase/" working. Reads always go through, and only the chosen operation is
  // refused.
  FakeStoreRefusing(std::string refused_prefix, What what) : prefix_(std::move(refused_prefix)), what_(what) {}
  Result<std::optional<std::string>> read(const platform::CredentialEntry& entry) override {
    return secret_service().read(entry);
  }
  Status write(const platform::CredentialEntry& entry, std::string_view secret) override {
    if (what_ == What::writes && entry.account().starts_with(prefix_)) return Error("the keyring refused");
    return secret_service().write(entry, secret);
  }
  Result<platform::CredentialRemoval> remove(const platform::CredentialEntry& entry) override {
    if (what_ == What::removals && entry.account().starts_with(prefix_)) return Error("the keyring refused");
    return secret_service().remove(entry);
  }

 private:
  std::string prefix_;
  What what_;
};

class Failures : public SessionTest {
 protected:
  // A read that fails counts as "has a passphrase". A check that the passphrase is gone therefore
  // cannot pass just because the keychain did not answer.
  bool has_passphrase() {
    auto entry = secrets::store_passphrase_entry(profile_);
    auto found = secret_service().read(*entry);
    return !found || found->has_value();
  }
  // The folder goes first, because a case may have planted a non-empty directory in place of
  // session.json, which the normal removal cannot delete. The second step then clears the keychain
  // entries, which live outside the folder. An ASSERT in here ends this helper, not the calling
  // test.
  void clear_profile() {
    std::filesystem::remove_all(profile_);
    ASSERT_TRUE(run(remove_local_data(secret_service(), profile_, false)));
  }
};

TEST_F(Failures, EachSignInStepFailsWithItsOwnText) {
  struct {
    const char* name;
    // Empty means the test server's own address. The case for an empty homeserver therefore has to
    // pass a single space, which still normalises to nothing.
    std::string homeserver;
    std::function<void(const std::filesystem::path&)> prepare;
    // Without a value the case runs against the passthrough store made in the loop.
    std::optional<FakeStoreRefusing> store;
    std::string error;  // the outermost phrase; empty: the operating system's text alone
    // True for the cases that break after the passphrase was saved: by then sign-in has created
    // data and must take it back.
    bool data_removed_after;
  } cases[] = {
      {"empty homeserver", " ", {}, {}, "homeserver URL is empty", false},
      {"ftp homeserver", "ftp://example.org", {}, {}, "homeserver URL must be http or https", false},
      {"space in the host", "exa mple.org", {}, {}, "invalid homeserver URL", false},
      {"session file that cannot be removed",
       {},
       [](const auto& profile) { std::filesystem::create_directories(profile / "session.json" / "x"); },
       {},
       "removing session",
       false},
      {"token entry that cannot be removed",
       {},
       {},
       FakeStoreRefusing("session-tokens/", FakeStoreRefusing::What::removals),
       "removing the session's tokens",
       false},
      {"profile folder below a file",
       {},
       [](const auto& profile) {
         // The profile folder makes way for a plain file named "file" beside it. The loop then
         // signs in with "file/profile", a path no directory can be created at because its parent
         // is not a directory.
         std::filesystem::remove_all(profile);
         std::ofstream(profile.parent_path() / "file");
       },
       {},
       "",
       false},
      {"passphrase the keychain refuses",
       {},
       {},
       FakeStoreRefusing("store-passphrase/", FakeStoreRefusing::What::writes),
       "saving passphrase to keychain",
       false},
      {"tokens the keychain refuses",
       {},
       {},
       FakeStoreRefusing("session-tokens/", FakeStoreRefusing::What::writes),
       "saving the session's tokens",
       true},
      {"session file that cannot be written",
       {},
       [](const auto& profile) { std::filesystem::create_directories(profile / "session.json.tmp"); },
       {},
       "opening ",
       true},
  };
  // Not const, since the login takes the case's own store by non-const reference.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_profile();
    // Left over from the case that puts a plain file beside the profile. The profile cleanup does
    // not reach it.
    std::filesystem::remove(dir_.path() / "file");
    std::filesystem::create_directories(profile_);
    // Runs after the folder exists, because the planted directories go inside it.
    if (c.prepare) c.prepare(profile_);
    auto profile = c.name == std::string("profile folder below a file") ? dir_.path() / "file" / "profile" : profile_;
    // No account used here starts with "-", so this store refuses nothing and hands everything to
    // the Secret Service.
    FakeStoreRefusing passthrough("-", FakeStoreRefusing::What::writes);
    platform::CredentialStore& store = c.store ? *c.store : passthrough;
    auto session = run(login(store, profile, c.homeserver.empty() ? server_.base_url() : c.homeserver, "alice",
                             alice_password, false));
    ASSERT_FALSE(session);
    // An empty expected text means that no step added a phrase of its own: the chain has a single
    // link, and the error still carries the errno.
    if (c.error.empty()) {
      EXPECT_EQ(session.error().chain().size(), 1u) << session.error().chain_text();
      EXPECT_TRUE(session.error().os_errno.has_value());
    } else {
      // A prefix is enough here, because "opening " is followed by text that varies.
      EXPECT_TRUE(session.error().chain().front().starts_with(c.error)) << session.error().chain_text();
    }
    if (c.data_removed_after) {
      EXPECT_FALSE(std::filesystem::exists(profile_ / "store"));
      EXPECT_FALSE(std::filesystem::exists(profile_ / "session.json"));
      EXPECT_FALSE(has_passphrase());
    }
  }
  clear_profile();
}

TEST_F(Failures, AnEmptyHomeserverTouchesNothingOnDisk) {
  // Spaces and slashes normalise to an empty URL. The missing profile folder shows that the URL is
  // checked before anything is created.
  auto session = run(login(secret_service(), profile_, "  //", "alice", alice_password, false));
  ASSERT_FALSE(session);
  EXPECT_FALSE(std::filesystem::exists(profile_));
}

TEST_F(Failures, EachRestoreStepFailsWithItsOwnText) {
  // A real sign-in supplies the good state to damage. It is closed at once so that its stores are
  // not open during the restores.
  close(login_alice());
  const auto good_file = std::filesystem::path(profile_ / "session.json");
  const auto good_bytes = [&] {
    std::ifstream in(good_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The outer result is unwrapped here and the optional inside it in reset(), so both entries must
  // exist after the sign-in.
  const auto passphrase = *secret_service().read(*secrets::store_passphrase_entry(profile_));
  const auto tokens = *secret_service().read(*session_token_entry(profile_));
  // Puts back the three things the cases damage: the session file, the passphrase and the tokens.
  // It uses remove_all because one case leaves a directory under the file's name.
  auto reset = [&] {
    std::filesystem::remove_all(good_file);
    std::ofstream(good_file, std::ios::binary) << good_bytes;
    ASSERT_TRUE(secret_service().write(*secrets::store_passphrase_entry(profile_), *passphrase));
    ASSERT_TRUE(secret_service().write(*session_token_entry(profile_), *tokens));
  };
  const struct {
    const char* name;
    std::function<void()> break_it;
    // Makes the restore look for the passphrase in the file store.passphrase instead of the
    // keychain. A directory of that name then makes the read fail.
    bool in_file;
    std::string error;
  } cases[] = {
      {"unreadable session file",
       [&] {
         std::filesystem::remove(good_file);
         std::filesystem::create_directories(good_file);
       },
       false, "reading session.json"},
      {"invalid session file", [&] { std::ofstream(good_file) << "{}"; }, false, "parsing session.json"},
      {"passphrase gone", [&] { (void)secret_service().remove(*secrets::store_passphrase_entry(profile_)); }, false,
       "session found but the store passphrase is missing"},
      {"passphrase file unreadable", [&] { std::filesystem::create_directories(profile_ / "store.passphrase"); }, true,
       "reading passphrase file"},
      {"wrong passphrase",
       [&] { ASSERT_TRUE(secret_service().write(*secrets::store_passphrase_entry(profile_), std::string(64, 'a'))); },
       false, "building Matrix client"},
      {"tokens the library refuses",
       [&] { ASSERT_TRUE(secret_service().write(*session_token_entry(profile_), R"({"access_token":""})")); }, false,
       "restoring Matrix session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.break_it();
    auto restored = run(restore_session(secret_service(), profile_, c.in_file, server_.base_url()));
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().chain().front(), c.error) << restored.error().chain_text();
    // reset() does not cover this path, so the directory planted by one case is removed here.
    // Removing a missing path is not an error.
    std::filesystem::remove_all(profile_ / "store.passphrase");
    // A failed restore must leave the store in place, whatever the cause, since the cause may be
    // temporary.
    EXPECT_TRUE(std::filesystem::exists(profile_ / "store"));
  }
  reset();
  ASSERT_TRUE(run(remove_local_data(secret_service(), profile_, false)));
}

TEST_F(Failures, ARemovalThatFailsHalfWayLeavesNoSessionToRestore) {
  // A session still alive keeps its stores open: the removal takes the session away first, then gives up on them.
  Session session = login_alice();
  auto removed = run(remove_local_data(secret_service(), profile_, false));
  ASSERT_FALSE(removed);
  // The state after the failure shows the order of removal: session file and tokens are gone, the
  // store failed, and the passphrase has not been touched yet. The store that stayed behind can
  // thus still be opened.
  EXPECT_EQ(removed.error().chain().front(), "removing store");
  EXPECT_FALSE(std::filesystem::exists(profile_ / "session.json"));
  EXPECT_EQ(*secret_service().read(*session_token_entry(profile_)), std::nullopt);
  EXPECT_TRUE(has_passphrase());
  auto restored = run(restore_session(secret_service(), profile_, false, server_.base_url()));
  // A missing session file is an ordinary outcome, not an error, even with a store and a
  // passphrase still present.
  ASSERT_TRUE(restored);
  EXPECT_TRUE(std::holds_alternative<NoSavedSession>(*restored));
  // Closing releases the stores, so the same removal now succeeds.
  close(std::move(session));
  ASSERT_TRUE(run(remove_local_data(secret_service(), profile_, false)));

  // A non-empty directory cannot be deleted as if it were a file, which makes the passphrase step
  // fail in file mode.
  std::filesystem::create_directories(profile_ / "store.passphrase" / "x");
  auto passphrase = run(remove_local_data(secret_service(), profile_, true));
  ASSERT_FALSE(passphrase);
  EXPECT_EQ(passphrase.error().chain().front(), "removing passphrase file");
}

}  // namespace
}  // namespace zirk::core::session
