#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/credentials.hpp"

// The store passphrase: the secret that the encrypted stores of a profile are opened with. One per profile
// directory, made at each sign-in, read at each restore, removed with the rest of the local data.
//
// Where it lives is the passphrase mode, which callers read once (`passphrase_file_mode`) and pass as `in_file`:
// - credential-store mode (the default): an entry of `store`, service "org.zirk.app", account "store-passphrase/"
//   followed by the profile directory's absolute, normalised path. An older entry, account "store-passphrase:"
//   followed by the path as given, is still read, copied to the current entry, and removed with it.
// - file mode: the file `store.passphrase` in the profile directory, readable and writable by its owner alone.
//
// Every operation runs its file and credential-store work on the runtime's blocking pool, so the interface thread
// may await it. `store` must outlive the operation. The passphrase never appears in an error or a log record.
namespace zirk::core::secrets {

inline constexpr std::string_view log_target = "zirk_core::secrets";
inline constexpr std::string_view app_service = "org.zirk.app";
inline constexpr std::string_view passphrase_file_name = "store.passphrase";

// File mode when `ZIRK_PASSPHRASE_STORE` is exactly "file" (no trimming, case-sensitive); any other value, or none,
// is credential-store mode.
bool passphrase_file_mode();

// 64 lower-case hexadecimal digits of 32 fresh random bytes.
std::string generate_store_passphrase();

// The entries of the store passphrase of `profile_dir`; building one touches no stored credential.
Result<platform::CredentialEntry> store_passphrase_entry(const std::filesystem::path& profile_dir);
Result<platform::CredentialEntry> legacy_store_passphrase_entry(const std::filesystem::path& profile_dir);

// Saves `passphrase` where the mode says, replacing what was there. The older entry is left alone.
boost::asio::awaitable<Status> save_store_passphrase(platform::CredentialStore& store, bool in_file,
                                                     std::filesystem::path profile_dir, std::string passphrase);

// The saved passphrase, or none when the place the mode names holds none. In file mode white space around the
// file's text is dropped, so a file edited by hand with a final line break still works. In credential-store mode
// a passphrase found only in the older entry is copied to the current one (a failure to copy is logged and the
// passphrase still returned).
boost::asio::awaitable<Result<std::optional<std::string>>> read_store_passphrase(platform::CredentialStore& store,
                                                                                 bool in_file,
                                                                                 std::filesystem::path profile_dir);

// Removes the file (in either mode) and then, in credential-store mode, the current and the older entry. What is
// already gone counts as removed; the first other failure ends the removal.
boost::asio::awaitable<Status> remove_store_passphrase(platform::CredentialStore& store, bool in_file,
                                                       std::filesystem::path profile_dir);

}  // namespace zirk::core::secrets
