/*
 * Exercises credential entries and the process-wide store against whatever Secret Service the
 * session bus offers, and the owner-only file writer against a temporary folder. Store tests go
 * through the one shared store, so each picks accounts of its own to keep its items apart in the
 * keyring. The suites need opposite surroundings: most store tests want a running, unlocked
 * keyring, while WithoutSecretService passes only on a bus that has none. Failures are compared
 * through the error chain, whose first element is the outermost context.
 */
#include "platform/credentials.hpp"

#include <gio/gio.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace zirk::platform {
namespace {

CredentialEntry entry(std::string_view service, std::string_view account) {
  auto opened = CredentialEntry::open(service, account);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().chain_text());
  return std::move(opened).value();
}

// Turns a failed read into nullopt but records a test failure first, so a comparison with nullopt
// cannot quietly take an error for a missing secret.
std::optional<std::string> read_ok(const CredentialEntry& at) {
  auto read = secret_service().read(at);
  EXPECT_TRUE(read) << (read ? "" : read.error().chain_text());
  return read ? *read : std::nullopt;
}

// A real gnome-keyring, unlocked, in this test program's own D-Bus session (see testing/keyring).
TEST(SecretServiceStore, WritesReadsReplacesAndRemovesOneEntryLeavingOthersAlone) {
  // Each of the other two entries differs from the first in one attribute only, so a search that
  // ignored the service or the account would return or delete the wrong item.
  const auto passphrase = entry("org.zirk.app", "store-passphrase/round-trip");
  const auto same_account_other_service = entry("org.zirk.app.recovery-key", "store-passphrase/round-trip");
  const auto other_account = entry("org.zirk.app", "store-passphrase/round-trip-2");

  EXPECT_EQ(read_ok(passphrase), std::nullopt);
  ASSERT_TRUE(secret_service().write(passphrase, "first secret"));
  ASSERT_TRUE(secret_service().write(same_account_other_service, "recovery"));
  // Two-byte and four-byte UTF-8 sequences and two trailing spaces show that the text is neither
  // re-encoded nor trimmed.
  ASSERT_TRUE(secret_service().write(other_account, "caf\xC3\xA9 \xF0\x9F\x94\x91 with spaces  "));
  EXPECT_EQ(read_ok(passphrase), "first secret");

  ASSERT_TRUE(secret_service().write(passphrase, "second"));
  EXPECT_EQ(read_ok(passphrase), "second");
  EXPECT_EQ(read_ok(same_account_other_service), "recovery");
  EXPECT_EQ(read_ok(other_account), "caf\xC3\xA9 \xF0\x9F\x94\x91 with spaces  ");

  auto removed = secret_service().remove(passphrase);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, CredentialRemoval::removed);
  EXPECT_EQ(read_ok(passphrase), std::nullopt);
  // The second removal searches again and gets an empty list, which is a success with the value
  // missing, not an error.
  auto again = secret_service().remove(passphrase);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, CredentialRemoval::missing);
  EXPECT_EQ(read_ok(same_account_other_service), "recovery");
  EXPECT_EQ(read_ok(other_account), "caf\xC3\xA9 \xF0\x9F\x94\x91 with spaces  ");
}

TEST(SecretServiceStore, ThreadsWorkOnTheirOwnEntriesAtOnce) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, and each thread touches only its own slot, so the strings need
  // no lock.
  std::vector<std::string> failures(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      const auto at = entry("org.zirk.app", "thread-" + std::to_string(t));
      for (int round = 0; round < 5 && failures[t].empty(); ++round) {
        const std::string secret = "secret " + std::to_string(t) + "/" + std::to_string(round);
        if (!secret_service().write(at, secret)) failures[t] = "write failed";
        auto read = secret_service().read(at);
        if (!read || *read != secret) failures[t] = "read back something else in round " + std::to_string(round);
      }
    });
  }
  // The slots may be read only after every join, which makes the threads' writes visible here.
  for (auto& thread : threads)
    thread.join();
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(CredentialEntry, AddressesOnlyWhatTheStoreCanKeepFaithfully) {
  EXPECT_EQ(entry("org.zirk.app", "store-passphrase/default").label(), "store-passphrase/default.org.zirk.app");
  EXPECT_EQ(entry("org.zirk.app.recovery-key", "@alice:example.org").label(),
            "@alice:example.org.org.zirk.app.recovery-key");
  // The explicit length 3 keeps the NUL inside the view, where a plain literal would end at "a".
  // The byte FF never occurs in UTF-8, and C0 AF is an overlong form of "/", which a strict
  // validator must refuse.
  const struct {
    std::string_view service;
    std::string_view account;
    std::string_view error;
  } refused[] = {
      {"", "account", "opening a credential entry: the service is empty"},
      {"org.zirk.app", "", "opening a credential entry: the account is empty"},
      {"org.zirk.app", std::string_view("a\0b", 3), "opening a credential entry: the account contains a NUL character"},
      {"org.zirk.app", "bad \xFF byte", "opening a credential entry: the account"},
      {"org.\xC0\xAFzirk", "account", "opening a credential entry: the service"},
  };
  for (const auto& c : refused) {
    auto opened = CredentialEntry::open(c.service, c.account);
    ASSERT_FALSE(opened) << c.error;
    // Compares only a prefix, since for malformed UTF-8 the validator's own wording follows the
    // part expected here.
    EXPECT_EQ(opened.error().chain_text().substr(0, c.error.size()), c.error);
  }
}

TEST(SecretServiceStore, RefusesASecretItCouldNotKeepWholeAndKeepsTheOldOne) {
  const auto at = entry("org.zirk.app", "refused-secret");
  ASSERT_TRUE(secret_service().write(at, "old"));
  // The first text is 8 bytes long with a NUL after "cut"; passed on as a C string it would be
  // stored as "cut". The check runs before any call to the service, so the old item stays.
  for (std::string_view bad : {std::string_view("cut\0here", 8), std::string_view("bad \xFF")}) {
    auto written = secret_service().write(at, bad);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain().front(), "writing a credential to the Secret Service");
  }
  EXPECT_EQ(read_ok(at), "old");
}

// Locks the login keyring through the Secret Service's own Lock method, as the desktop does when the
// user locks the screen or the keyring.
void lock_keyring() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  // The "^ao" format takes a null-terminated array of object paths, hence the closing nullptr.
  const gchar* collections[] = {"/org/freedesktop/secrets/collection/login", nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
      g_variant_new("(^ao)", collections), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  ASSERT_NE(reply, nullptr) << error->message;
  g_variant_unref(reply);
}

// No prompter can be started on the test's bus, so unlocking fails as it does when the user dismisses the prompt.
// Nothing unlocks the keyring again, so this suite comes last among those that use it.
TEST(LockedKeyring, IsAFailureNeverAMissingOrRemovedSecret) {
  const auto at = entry("org.zirk.app", "locked");
  // The item must be stored before the lock, so that a search has a locked item to find.
  ASSERT_TRUE(secret_service().write(at, "kept while locked"));
  lock_keyring();
  const std::string locked = "the keyring that holds it is locked, and unlocking it failed or was dismissed";
  auto read = secret_service().read(at);
  ASSERT_FALSE(read) << "read " << (read->has_value() ? "a secret" : "nothing");
  EXPECT_EQ(read.error().chain_text(), "reading a credential from the Secret Service: " + locked);
  auto removed = secret_service().remove(at);
  ASSERT_FALSE(removed) << (*removed == CredentialRemoval::missing ? "missing" : "removed");
  EXPECT_EQ(removed.error().chain_text(), "removing a credential from the Secret Service: " + locked);
  // Writing does not go through the search that detects locked items, so the inner text is
  // libsecret's own and only the outer context is compared.
  auto written = secret_service().write(at, "replacement");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().chain().front(), "writing a credential to the Secret Service");
}

TEST(WithoutSecretService, EveryOperationFailsClearlyAndNoneReportsAMissingSecret) {
  const auto at = entry("org.zirk.app", "store-passphrase/default");
  const std::string absent = "no Secret Service (such as gnome-keyring) runs on the session bus";
  auto read = secret_service().read(at);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain().at(0), "reading a credential from the Secret Service");
  // The second element is the phrase added for an unknown or ownerless bus name; the raw D-Bus
  // text comes after it.
  EXPECT_EQ(read.error().chain().at(1), absent);
  auto written = secret_service().write(at, "secret");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().chain().at(0), "writing a credential to the Secret Service");
  EXPECT_EQ(written.error().chain().at(1), absent);
  auto removed = secret_service().remove(at);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().chain().at(0), "removing a credential from the Secret Service");
  EXPECT_EQ(removed.error().chain().at(1), absent);
}

// A file that cannot be opened yields an empty string, so callers compare with non-empty text.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Uses lstat so that a link would show its own mode, and masks off the file type while keeping the
// special bits.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// The umask belongs to the whole process, so it is saved and put back around each test. Under 022
// a file created with 0666 would end up as 0644, which the 0600 checks would catch.
class OwnerOnlyFile : public ::testing::Test {
 protected:
  // A umask that would leave a careless file readable by everyone.
  OwnerOnlyFile() : old_umask_(::umask(022)) {}
  ~OwnerOnlyFile() override { ::umask(old_umask_); }

  testing::TempDir dir_{"zirk-owner-only"};
  mode_t old_umask_;
};

TEST_F(OwnerOnlyFile, IsCreatedForItsOwnerAlone) {
  const auto path = dir_.path() / "store.passphrase";
  ASSERT_TRUE(write_owner_only_file(path, "0123abcd"));
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(contents(path), "0123abcd");
}

TEST_F(OwnerOnlyFile, ReplacesAWiderLongerFileWhole) {
  const auto path = dir_.path() / "store.passphrase";
  std::ofstream(path) << "a much longer text that was there before\n";
  // Set by chmod because the umask would have cut the mode at creation. The unnamed stream is
  // already closed, so its text is in the file by now.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(write_owner_only_file(path, "short"));
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(contents(path), "short");
}

TEST_F(OwnerOnlyFile, AFailedWriteLeavesTheOldFileWholeAndNothingBeside) {
  const auto path = dir_.path() / "store.passphrase";
  ASSERT_TRUE(write_owner_only_file(path, "the old passphrase"));
  // A file size limit makes the write fail part way, as a full disk would (root ignores a read-only folder).
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process; ignored, it lets write return EFBIG instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // The first write stores 4 of the 34 bytes and reports success; the loop then tries the
  // remaining 30 and fails, by which time the temporary file is partly filled. The hard limit
  // stays, so the soft one can be raised again.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_owner_only_file(path, "a new passphrase that does not fit");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_errno, EFBIG);
  EXPECT_EQ(contents(path), "the old passphrase");
  EXPECT_EQ(mode_of(path), 0600);
  // The one remaining entry is the old file, so the temporary file beside it was unlinked.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(OwnerOnlyFile, NeverWritesThroughASymbolicLink) {
  const auto target = dir_.path() / "elsewhere";
  std::ofstream(target) << "untouched";
  // A mode other than 0600, so a change of mode made through the link would show as well as a
  // change of contents.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const auto path = dir_.path() / "store.passphrase";
  std::filesystem::create_symlink(target, path);
  auto written = write_owner_only_file(path, "secret");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().chain().front(), "opening " + path.string());
  EXPECT_EQ(contents(target), "untouched");
  EXPECT_EQ(mode_of(target), 0644);
}

TEST_F(OwnerOnlyFile, AMissingFolderIsAnErrorNamingThePath) {
  const auto path = dir_.path() / "missing" / "store.passphrase";
  auto written = write_owner_only_file(path, "secret");
  ASSERT_FALSE(written);
  // The lstat check lets a missing path pass, and creating the temporary file then fails with
  // ENOENT. The message names the requested path, not the temporary one.
  EXPECT_EQ(written.error().chain_text(), "opening " + path.string() + ": No such file or directory");
  EXPECT_EQ(written.error().os_errno, ENOENT);
}

}  // namespace
}  // namespace zirk::platform
