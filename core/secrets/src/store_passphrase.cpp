/*
 * Saves, reads and removes a profile's store passphrase, either in a file or in the credential
 * store. The three public coroutines only move the work to the blocking pool; save_blocking,
 * read_blocking and remove_blocking choose the place by `in_file`. Entries are addressed by the
 * profile's path, in a current and an older form, and reading moves a passphrase from the older
 * form forward.
 */
#include "core/secrets/store_passphrase.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::secrets {

namespace {

// Random bytes, not characters: each becomes two hexadecimal digits, so 32 bytes give a passphrase
// of 64 characters.
constexpr std::size_t passphrase_bytes = 32;

std::filesystem::path passphrase_file(const std::filesystem::path& profile_dir) {
  return profile_dir / passphrase_file_name;
}

// Both forms of entry share one service, so only the account's prefix and path tell them apart.
Result<platform::CredentialEntry> open_entry(std::string account) {
  return platform::CredentialEntry::open(app_service, account).context("opening keychain entry");
}

// A missing file is a normal answer, an empty optional. A file that exists but can't be read is an
// error, so callers can tell "never saved" from "not readable now".
Result<std::optional<std::string>> read_passphrase_file(const std::filesystem::path& profile_dir) {
  auto text = ZIRK_TRY_CONTEXT("reading passphrase file", platform::read_file_if_present(passphrase_file(profile_dir)));
  if (!text.has_value()) return std::optional<std::string>();
  auto trimmed = ZIRK_TRY_CONTEXT("reading passphrase file", unicode::trim(*text));
  return std::optional<std::string>(std::move(trimmed));
}

Status save_blocking(platform::CredentialStore& store, bool in_file, const std::filesystem::path& profile_dir,
                     std::string_view passphrase) {
  if (in_file) {
    return platform::write_owner_only_file(passphrase_file(profile_dir), passphrase).context("writing passphrase file");
  }
  auto entry = ZIRK_TRY(store_passphrase_entry(profile_dir));
  return store.write(entry, passphrase).context("saving passphrase to keychain");
}

Result<std::optional<std::string>> read_blocking(platform::CredentialStore& store, bool in_file,
                                                 const std::filesystem::path& profile_dir) {
  if (in_file) return read_passphrase_file(profile_dir);
  auto current = ZIRK_TRY(store_passphrase_entry(profile_dir));
  auto found = store.read(current);
  // A failed read ends here and does not fall through to the older entry: an unreachable store
  // must not look like one without a passphrase.
  if (!found) return std::move(found).error().context("reading passphrase from keychain");
  if (found->has_value()) return found;

  auto legacy = ZIRK_TRY(legacy_store_passphrase_entry(profile_dir));
  auto older = store.read(legacy);
  if (!older) return std::move(older).error().context("reading passphrase from keychain");
  if (!older->has_value()) return older;
  // Opened afresh, as every use of an entry is.
  auto target = ZIRK_TRY(store_passphrase_entry(profile_dir));
  // A failed copy costs nothing now, as the passphrase is already in hand. The older entry stays
  // in place either way, so after a failure the next read finds it and tries the copy again.
  if (auto copied = store.write(target, **older); !copied) {
    log::warn(log_target, "migrating the store passphrase failed", {{"error", copied.error().chain_text()}});
  }
  return older;
}

Status remove_blocking(platform::CredentialStore& store, bool in_file, const std::filesystem::path& profile_dir) {
  // Done in both modes, so a file left from file mode also goes when the profile now uses the
  // credential store.
  if (::unlink(passphrase_file(profile_dir).c_str()) != 0 && errno != ENOENT) {
    return os_error(errno).context("removing passphrase file");
  }
  if (in_file) return {};
  // Both entries are opened before either is removed, so a path that can't be addressed leaves
  // both credentials in place. The file is already gone by then.
  auto current = ZIRK_TRY(store_passphrase_entry(profile_dir));
  auto legacy = ZIRK_TRY(legacy_store_passphrase_entry(profile_dir));
  // Since missing items count as removed, a removal that stopped at an error can simply be run
  // again.
  for (const auto* entry : {&current, &legacy}) {
    // A missing credential is as good as a removed one.
    if (auto removed = store.remove(*entry); !removed) {
      return std::move(removed).error().context("removing passphrase from keychain");
    }
  }
  return {};
}

}  // namespace

// The null check comes first because a string_view must not be built from a null pointer, which
// getenv returns for an unset variable.
bool passphrase_file_mode() {
  const char* value = std::getenv("ZIRK_PASSPHRASE_STORE");
  return value != nullptr && std::string_view(value) == "file";
}

std::string generate_store_passphrase() {
  std::string passphrase;
  passphrase.reserve(passphrase_bytes * 2);
  hex_encode(random::bytes(passphrase_bytes), passphrase);
  return passphrase;
}

Result<platform::CredentialEntry> store_passphrase_entry(const std::filesystem::path& profile_dir) {
  // Keyed by the whole path: two profiles whose folders share a name must not share, and so overwrite or delete,
  // one passphrase.
  std::error_code ec;
  // Normalising works on the text alone, so the folder need not exist and symbolic links are not
  // followed. From "/home/a/../b/profile" comes "/home/b/profile"; a relative path is taken from
  // the current directory.
  std::filesystem::path absolute = std::filesystem::absolute(profile_dir, ec).lexically_normal();
  if (ec) return Error(ec.message()).context("making the profile path absolute").context("opening keychain entry");
  // Normalising keeps a final slash, which would make a second key for the same folder: "/data/p/"
  // has no file name, so its parent "/data/p" is used. The root "/" has no relative part and stays
  // as it is.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return open_entry("store-passphrase/" + unicode::to_utf8_lossy(absolute.string()));
}

// The path is used exactly as passed, so "data/p" and "data/p/" name different entries. An older
// passphrase is found only under the spelling it was saved with.
Result<platform::CredentialEntry> legacy_store_passphrase_entry(const std::filesystem::path& profile_dir) {
  return open_entry("store-passphrase:" + unicode::to_utf8_lossy(profile_dir.string()));
}

// The path and passphrase are taken by value, so the coroutine owns them while the blocking task
// uses them by reference. `store` is only referred to.
boost::asio::awaitable<Status> save_store_passphrase(platform::CredentialStore& store, bool in_file,
                                                     std::filesystem::path profile_dir, std::string passphrase) {
  co_return co_await runtime::spawn_blocking([&] { return save_blocking(store, in_file, profile_dir, passphrase); });
}

boost::asio::awaitable<Result<std::optional<std::string>>> read_store_passphrase(platform::CredentialStore& store,
                                                                                 bool in_file,
                                                                                 std::filesystem::path profile_dir) {
  co_return co_await runtime::spawn_blocking([&] { return read_blocking(store, in_file, profile_dir); });
}

boost::asio::awaitable<Status> remove_store_passphrase(platform::CredentialStore& store, bool in_file,
                                                       std::filesystem::path profile_dir) {
  co_return co_await runtime::spawn_blocking([&] { return remove_blocking(store, in_file, profile_dir); });
}

}  // namespace zirk::core::secrets
