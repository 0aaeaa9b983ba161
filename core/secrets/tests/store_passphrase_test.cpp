/*
 * Checks how a profile's store passphrase is made, saved, read and removed, in the keychain and in
 * the file `store.passphrase`. The tests go through fixture helpers that run an operation to its
 * end on the test's io_context, then look behind it at the keyring entry, the file or the captured
 * log. Keychain mode knows two entries for a profile, a current and an older one, and a read may
 * copy the older into the current. The keyring is the session's real one, so what a test saves
 * there is not undone by deleting its folder. A store that refuses writes stands in where a write
 * has to fail.
 */
#include "core/secrets/store_passphrase.hpp"
#include "core/secrets/recovery_key.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "secrets_fixture.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::core::secrets {
namespace {

using platform::CredentialEntry;
using platform::CredentialStore;
using platform::secret_service;

// Binary mode keeps line ends as they are, so a comparison with the result covers the exact bytes.
// A file that cannot be opened gives an empty string.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads one entry straight from the keyring. `read_store_passphrase` would not do here, since it
// falls back to the older entry and copies it, which would change the state under test. None means
// the entry is absent; a failed read also gives none but fails the test as well.
std::optional<std::string> stored(const Result<CredentialEntry>& entry) {
  EXPECT_TRUE(entry);
  auto read = secret_service().read(*entry);
  EXPECT_TRUE(read) << (read ? "" : read.error().chain_text());
  return read ? *read : std::nullopt;
}

// Helpers over the three operations under test. Each one blocks until its coroutine has finished,
// so a test can inspect the keyring or the file on the next line.
class StorePassphrase : public SecretsTest {
 protected:
  Status save(bool in_file, const std::filesystem::path& profile, const std::string& passphrase,
              CredentialStore& store = secret_service()) {
    return run(save_store_passphrase(store, in_file, profile, passphrase));
  }
  // Keeps three outcomes apart: an error, a read that found nothing (`nullopt`), and a passphrase.
  // Tests that expect an error use this one, the others `read_ok`.
  Result<std::optional<std::string>> read(bool in_file, const std::filesystem::path& profile,
                                          CredentialStore& store = secret_service()) {
    return run(read_store_passphrase(store, in_file, profile));
  }
  std::optional<std::string> read_ok(bool in_file, const std::filesystem::path& profile,
                                     CredentialStore& store = secret_service()) {
    auto found = read(in_file, profile, store);
    // The streamed message is evaluated only when the expectation fails, so `error()` is not
    // called on a successful result.
    EXPECT_TRUE(found) << found.error().chain_text();
    return found ? *found : std::nullopt;
  }
  Status remove(bool in_file, const std::filesystem::path& profile) {
    return run(remove_store_passphrase(secret_service(), in_file, profile));
  }
  // The folder has to exist before a save in file mode, which does not create it: see the failing
  // save into `home / "missing"` in FileFailuresNameWhatFailed.
  std::filesystem::path profile(const std::string& relative) {
    const auto path = dir_.path() / relative;
    std::filesystem::create_directories(path);
    return path;
  }

  testing::TempDir dir_{"zirk-secrets"};
};

TEST_F(StorePassphrase, FileModeOnlyForExactlyFile) {
  // The match is exact: a capital, a space on either side, a shortened word or a byte that is not
  // UTF-8 all leave file mode off. A null value stands for the variable being unset, which is a
  // different case from the empty string.
  const struct {
    const char* value;
    bool file_mode;
  } cases[] = {{"file", true}, {"File", false},     {" file", false},   {"file ", false},
               {"", false},    {"keychain", false}, {"fil\xFF", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      setenv("ZIRK_PASSPHRASE_STORE", c.value, 1);
    } else {
      // Without this the value set in the round before would still be in the environment and be
      // tested a second time.
      unsetenv("ZIRK_PASSPHRASE_STORE");
    }
    EXPECT_EQ(passphrase_file_mode(), c.file_mode) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(StorePassphrase, IsSixtyFourLowerCaseHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string passphrase = generate_store_passphrase();
    // 64 hexadecimal digits carry 32 bytes, 256 bits.
    ASSERT_EQ(passphrase.size(), 64u);
    EXPECT_EQ(passphrase.find_first_not_of("0123456789abcdef"), std::string::npos) << passphrase;
    seen.insert(passphrase);
  }
  // The set drops duplicates, so a single repeated passphrase would leave 199 or fewer.
  EXPECT_EQ(seen.size(), 200u);
}

// The current account is "store-passphrase/" and the absolute, normalised path; the older one is
// "store-passphrase:" and the path as it was given. So "/srv/./profiles/x/../default" and
// "/srv/profiles/default/" share the current entry "store-passphrase//srv/profiles/default" but
// have two different older ones. The double slash is the prefix's own followed by the root's. In
// both forms a byte that is not valid UTF-8, such as \xFF, becomes U+FFFD (\xEF\xBF\xBD).
TEST_F(StorePassphrase, EntriesAreKeyedByTheWholeProfilePath) {
  // A relative profile path is resolved against the working directory, so the expected account has
  // to be built at run time.
  const auto cwd = std::filesystem::current_path().string();
  const struct {
    std::filesystem::path profile;
    std::string current;
    std::string legacy;
  } cases[] = {
      {"/home/ann/.local/share/zirk/default", "store-passphrase//home/ann/.local/share/zirk/default",
       "store-passphrase:/home/ann/.local/share/zirk/default"},
      {"/srv/profiles/default/", "store-passphrase//srv/profiles/default", "store-passphrase:/srv/profiles/default/"},
      {"/srv/./profiles/x/../default", "store-passphrase//srv/profiles/default",
       "store-passphrase:/srv/./profiles/x/../default"},
      {"relative/default", "store-passphrase/" + cwd + "/relative/default", "store-passphrase:relative/default"},
      {"/", "store-passphrase//", "store-passphrase:/"},
      {"/srv/caf\xFF", "store-passphrase//srv/caf\xEF\xBF\xBD", "store-passphrase:/srv/caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.string());
    auto current = store_passphrase_entry(c.profile);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->service(), "org.zirk.app");
    EXPECT_EQ(current->account(), c.current);
    auto legacy = legacy_store_passphrase_entry(c.profile);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->service(), "org.zirk.app");
    EXPECT_EQ(legacy->account(), c.legacy);
  }
}

TEST_F(StorePassphrase, KeychainModeSavesReadsAndRemovesWithoutTouchingTheFile) {
  const auto home = profile("home");
  const std::string passphrase = generate_store_passphrase();
  ASSERT_TRUE(save(false, home, passphrase));
  EXPECT_FALSE(std::filesystem::exists(home / "store.passphrase"));
  EXPECT_EQ(read_ok(false, home), passphrase);
  EXPECT_EQ(stored(store_passphrase_entry(home)), passphrase);
  // A save writes the current entry alone; the older form is never created anew.
  EXPECT_EQ(stored(legacy_store_passphrase_entry(home)), std::nullopt);

  // A second save replaces the value under the same account instead of failing on the existing
  // entry.
  const std::string next = generate_store_passphrase();
  ASSERT_TRUE(save(false, home, next));
  EXPECT_EQ(read_ok(false, home), next);

  ASSERT_TRUE(remove(false, home));
  EXPECT_EQ(read_ok(false, home), std::nullopt);
  EXPECT_TRUE(remove(false, home)) << "removing what is gone is no error";
}

// Both folders are called "default", so a key made from the last path component alone would let
// the second save overwrite the first passphrase.
TEST_F(StorePassphrase, TwoProfilesWithTheSameFolderNameKeepTheirOwnPassphrases) {
  const auto first = profile("alice/default");
  const auto second = profile("bob/default");
  const std::string first_passphrase = generate_store_passphrase();
  const std::string second_passphrase = generate_store_passphrase();
  ASSERT_TRUE(save(false, first, first_passphrase));
  ASSERT_TRUE(save(false, second, second_passphrase));
  EXPECT_EQ(read_ok(false, first), first_passphrase);
  EXPECT_EQ(read_ok(false, second), second_passphrase);

  // Signing out of one profile leaves the other able to open its stores.
  ASSERT_TRUE(remove(false, first));
  EXPECT_EQ(read_ok(false, first), std::nullopt);
  EXPECT_EQ(read_ok(false, second), second_passphrase);
}

TEST_F(StorePassphrase, AnOlderEntryIsCopiedOnFirstReadAndRemovedWithTheCurrentOne) {
  const auto home = profile("older");
  const std::string passphrase = generate_store_passphrase();
  // Seeds the older entry alone, the state in which a read has to fall back and copy.
  ASSERT_TRUE(secret_service().write(*legacy_store_passphrase_entry(home), passphrase));

  EXPECT_EQ(read_ok(false, home), passphrase);
  EXPECT_EQ(stored(store_passphrase_entry(home)), passphrase);
  EXPECT_EQ(stored(legacy_store_passphrase_entry(home)), passphrase) << "only a removal deletes the older entry";

  // The second read is served by the current entry alone.
  ASSERT_TRUE(secret_service().remove(*legacy_store_passphrase_entry(home)));
  EXPECT_EQ(read_ok(false, home), passphrase);

  // Puts the older entry back, so that the removal below finds both entries and has to delete
  // both.
  ASSERT_TRUE(secret_service().write(*legacy_store_passphrase_entry(home), passphrase));
  ASSERT_TRUE(remove(false, home));
  EXPECT_EQ(stored(store_passphrase_entry(home)), std::nullopt);
  EXPECT_EQ(stored(legacy_store_passphrase_entry(home)), std::nullopt);
}

// Reads from the real keyring; refuses every write, which a working Secret Service cannot be made to do on demand.
class FakeStoreRefusingWrites final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(const CredentialEntry& entry) override {
    return secret_service().read(entry);
  }
  // The error text given here reappears as the `error` field of the logged warning, where the test
  // below looks for it.
  Status write(const CredentialEntry&, std::string_view) override { return Error("the keyring is read-only"); }
  Result<platform::CredentialRemoval> remove(const CredentialEntry& entry) override {
    return secret_service().remove(entry);
  }
};

TEST_F(StorePassphrase, AFailedCopyOfTheOlderEntryIsLoggedAndThePassphraseStillReturned_FakeStoreRefusingWrites) {
  const auto home = profile("read-only");
  const std::string passphrase = generate_store_passphrase();
  ASSERT_TRUE(secret_service().write(*legacy_store_passphrase_entry(home), passphrase));
  FakeStoreRefusingWrites store;
  // Capturing starts after the older entry is seeded, so the log covers the read alone.
  capture_log();
  auto found = read(false, home, store);
  const std::string log = logged();
  ASSERT_TRUE(found) << found.error().chain_text();
  EXPECT_EQ(*found, passphrase);
  EXPECT_NE(
      log.find("WARN zirk_core::secrets: migrating the store passphrase failed error=\"the keyring is read-only\""),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find(passphrase), std::string::npos) << log;
  // Nothing was copied, so the older entry remains the sole holder of the passphrase in the
  // keyring.
  EXPECT_EQ(stored(store_passphrase_entry(home)), std::nullopt);
}

TEST_F(StorePassphrase, FileModeWritesAFileForTheOwnerAloneAndReadsItTrimmed) {
  // With this umask an ordinarily created file would get mode 0644, so the 0600 expected below
  // cannot come from the environment.
  const mode_t old_umask = ::umask(022);
  const auto home = profile("file-mode");
  const auto file = home / "store.passphrase";
  // Longer than the 64 characters that replace it: a save that overwrote the file without
  // shortening it would leave the tail of this text behind.
  std::ofstream(file) << "an older and much longer text than any passphrase, over sixty-four characters long\n";
  // The mode passed when opening a file applies only if the file is created, so a file that
  // already exists with 0644 shows that the save also narrows the permissions.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const std::string passphrase = generate_store_passphrase();
  // The result is kept and asserted after the umask is restored, because a failing ASSERT returns
  // at once and would leave the changed umask to later tests.
  const Status saved = save(true, home, passphrase);
  ::umask(old_umask);
  ASSERT_TRUE(saved) << saved.error().chain_text();
  EXPECT_EQ(contents(file), passphrase);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits along with set-user-ID,
  // set-group-ID and sticky, so none of those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600);
  EXPECT_EQ(stored(store_passphrase_entry(home)), std::nullopt) << "file mode never writes to the keychain";

  // White space is trimmed at both ends, including the "\r\n" an editor may add. A file of nothing
  // but white space reads as an empty string, not as none: none is kept for a file that does not
  // exist.
  const struct {
    std::string text;
    std::string read;
  } cases[] = {{passphrase, passphrase},
               {passphrase + "\n", passphrase},
               {" \t" + passphrase + "\r\n", passphrase},
               {" \n\t ", ""}};
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(read_ok(true, home), c.read) << c.text;
  }
}

TEST_F(StorePassphrase, FileModeWithoutAFileReadsNoneRemovesCleanlyAndLeavesTheKeychainAlone) {
  const auto home = profile("no-file");
  EXPECT_EQ(read_ok(true, home), std::nullopt);
  EXPECT_TRUE(remove(true, home));

  const std::string in_keychain = generate_store_passphrase();
  ASSERT_TRUE(save(false, home, in_keychain));
  EXPECT_EQ(read_ok(true, home), std::nullopt) << "file mode never reads the keychain";
  ASSERT_TRUE(save(true, home, generate_store_passphrase()));
  ASSERT_TRUE(remove(true, home));
  EXPECT_FALSE(std::filesystem::exists(home / "store.passphrase"));
  EXPECT_EQ(read_ok(false, home), in_keychain) << "a removal in file mode leaves the keychain entries";
  // Saves the file once more so that the keychain-mode removal below has both a file and an entry
  // to delete.
  ASSERT_TRUE(save(true, home, generate_store_passphrase()));
  EXPECT_EQ(read_ok(false, home), in_keychain) << "keychain mode never reads the file";
  ASSERT_TRUE(remove(false, home));
  EXPECT_FALSE(std::filesystem::exists(home / "store.passphrase")) << "both modes remove the file";
  EXPECT_EQ(read_ok(false, home), std::nullopt);
}

TEST_F(StorePassphrase, FileFailuresNameWhatFailed) {
  const auto home = profile("failures");
  const auto file = home / "store.passphrase";

  // The parent folder does not exist, so opening the file fails. `chain_text` joins the chain from
  // the outermost phrase to the system's message with ": ".
  auto unsaved = save(true, home / "missing", generate_store_passphrase());
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().chain_text(), "writing passphrase file: opening " +
                                              (home / "missing" / "store.passphrase").string() +
                                              ": No such file or directory");

  // The byte \xFF can never occur in UTF-8, so the content is rejected as text instead of being
  // returned altered.
  std::ofstream(file, std::ios::binary) << "caf\xFF";
  auto not_text = read(true, home);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().chain().front(), "reading passphrase file");
  // The name must be free again, since creating a symbolic link over an existing file fails.
  std::filesystem::remove(file);

  // A link at the file's name is not followed, whatever it points at.
  std::ofstream(home / "elsewhere", std::ios::binary) << generate_store_passphrase();
  std::filesystem::create_symlink(home / "elsewhere", file);
  auto linked = read(true, home);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().chain_text(), "reading passphrase file: Too many levels of symbolic links");
  std::filesystem::remove(file);

  // A folder under the file's name serves two checks: it cannot be read as a file, and with
  // "inside" in it, it is not empty and so cannot be removed by a plain removal either.
  std::filesystem::create_directories(file / "inside");
  auto folder = read(true, home);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().chain_text(), "reading passphrase file: Is a directory");

  // The file goes before the keychain entries: when its removal fails, the operation stops and the
  // passphrase can still be read. Once the obstacle is cleared, the same removal succeeds, so a
  // caller can try again.
  const std::string in_keychain = generate_store_passphrase();
  ASSERT_TRUE(save(false, home, in_keychain));
  auto kept = remove(false, home);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().chain().front(), "removing passphrase file");
  EXPECT_EQ(read_ok(false, home), in_keychain) << "the entries stay when the file cannot be removed";
  std::filesystem::remove_all(file);
  ASSERT_TRUE(remove(false, home));
}

TEST_F(StorePassphrase, NoRecordAtTraceLevelCarriesTheSecret) {
  const auto home = profile("quiet");
  const std::string passphrase = generate_store_passphrase();
  const std::string older = generate_store_passphrase();
  const std::string recovery = "EsTc 9abc DEFG hijk LMNo pqrs tuvw xyz1";
  capture_log();
  EXPECT_TRUE(save(false, home, passphrase));
  EXPECT_EQ(read_ok(false, home), passphrase);
  EXPECT_TRUE(remove(false, home));
  // With the current entry just removed and an older one written, the next read takes the copying
  // path, whose records must be free of the secret too.
  EXPECT_TRUE(secret_service().write(*legacy_store_passphrase_entry(home), older));
  EXPECT_EQ(read_ok(false, home), older);
  FakeStoreRefusingWrites refusing;
  // The read above copied the passphrase into the current entry. Both entries have to go, or the
  // read through the refusing store would be served by the current one and never attempt the write
  // that fails.
  EXPECT_TRUE(remove(false, home));
  EXPECT_TRUE(secret_service().write(*legacy_store_passphrase_entry(home), older));
  EXPECT_EQ(read_ok(false, home, refusing), older);
  EXPECT_FALSE(save(false, home, passphrase, refusing));
  EXPECT_TRUE(remove(false, home));
  EXPECT_TRUE(save(true, home, passphrase));
  EXPECT_EQ(read_ok(true, home), passphrase);
  EXPECT_TRUE(remove(true, home));
  EXPECT_TRUE(run(save_recovery_key(secret_service(), "@quiet:example.org", recovery)));
  EXPECT_FALSE(run(save_recovery_key(refusing, "@quiet:example.org", recovery)));
  EXPECT_EQ(run(read_recovery_key(secret_service(), "@quiet:example.org")), recovery);
  run(remove_recovery_key(secret_service(), "@quiet:example.org"));
  const std::string log = logged();
  // An empty log would make the searches below pass without proving anything; the refused writes
  // guarantee that there are records to search.
  EXPECT_NE(log, "") << "the refused writes are logged";
  for (const std::string& secret : {passphrase, older, recovery}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

// The test's bus has no Secret Service at all.
class WithoutSecretServiceStorePassphrase : public StorePassphrase {};

TEST_F(WithoutSecretServiceStorePassphrase, KeychainModeFailsWithTheOperationsPhraseAndFileModeWorks) {
  const auto home = profile("no-service");
  const std::string passphrase = generate_store_passphrase();
  const std::string absent = "no Secret Service (such as gnome-keyring) runs on the session bus";
  capture_log();
  // The three operations run and the log is taken before the first assertion, so the log covers
  // them all and nothing else.
  auto saved = save(false, home, passphrase);
  auto found = read(false, home);
  auto removed = remove(false, home);
  const std::string log = logged();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain().at(0), "saving passphrase to keychain");
  // Position 0 of the chain is the operation's own phrase and position 2 the cause; the link
  // between them is not checked.
  EXPECT_EQ(saved.error().chain().at(2), absent);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().chain().at(0), "reading passphrase from keychain");
  EXPECT_EQ(found.error().chain().at(2), absent);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().chain().at(0), "removing passphrase from keychain");
  EXPECT_EQ(removed.error().chain().at(2), absent);
  EXPECT_EQ(log, "") << "failures go to the caller, not the log";

  // File mode has to save, read and remove without the session bus offering a keyring, which holds
  // only if it makes no call there that can fail the operation.
  ASSERT_TRUE(save(true, home, passphrase));
  EXPECT_EQ(read_ok(true, home), passphrase);
  EXPECT_TRUE(remove(true, home));
}

}  // namespace
}  // namespace zirk::core::secrets
