#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credentials.hpp"

// The recovery-key slot: the account's recovery key kept on this computer, one credential per Matrix user (service
// "org.zirk.app.recovery-key", account the user ID), shared by every profile signed in as that user. Best effort:
// nothing here fails towards its caller; a failure is logged at debug level (target `zirk_core::secrets`) with the
// error, never the key. In the passphrase file mode there is no slot at all.
//
// The operations run on the runtime's blocking pool; `store` must outlive them.
namespace zirk::core::secrets {

inline constexpr std::string_view recovery_key_service = "org.zirk.app.recovery-key";

// The slot of `account`; none in file mode (asked of the environment each time) or when the store cannot address
// that account.
std::optional<platform::CredentialEntry> recovery_key_entry(std::string_view account);

// The saved key, or none.
boost::asio::awaitable<std::optional<std::string>> read_recovery_key(platform::CredentialStore& store,
                                                                     std::string account);
// Whether the slot now holds `key`, byte for byte.
boost::asio::awaitable<bool> save_recovery_key(platform::CredentialStore& store, std::string account, std::string key);
boost::asio::awaitable<void> remove_recovery_key(platform::CredentialStore& store, std::string account);

}  // namespace zirk::core::secrets
