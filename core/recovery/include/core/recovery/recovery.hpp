#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "matrix/client/client.hpp"
#include "platform/credentials.hpp"
#include "runtime/watch.hpp"

// Cross-signing set-up, recovery bring-up, identity reset and the recovery state, for the session's client.
//
// Secrets: the password and the recovery key pass through here only to the library and the credential store. Neither
// is logged, shown or written anywhere else. Log records carry the target `zirk_core::recovery`.
//
// Threads: the operations are awaited by interface tasks (login, the workspace's set-up task) and do their network
// and store work through the client, which never blocks the caller's thread. A client without end-to-end encryption
// fails every operation here with "end-to-end encryption is not enabled".
namespace zirk::core::recovery {

inline constexpr std::string_view log_target = "zirk_core::recovery";

// The account's recovery state as the library keeps it: unknown 0, enabled 1, disabled 2, incomplete 3.
using RecoveryState = matrix::client::RecoveryState;

// What a bring-up that did not fail found; at most one field is true.
struct RecoveryOutcome {
  // This device is not approved, its saved recovery key did not unlock it, and either no password was given or
  // another device of the account can approve it.
  bool can_be_approved = false;
  // This bring-up reset the account's cryptographic identity.
  bool identity_reset = false;

  bool operator==(const RecoveryOutcome&) const = default;
};

// Sets up cross-signing when the account has none yet. A homeserver that asks for authentication gets the password
// once (identifier: the full user ID, in the challenge's session); without a password the challenge is the error.
// Fails with "not logged in" for a client without a session; the library's errors carry "setting up cross-signing".
boost::asio::awaitable<Status> bootstrap_cross_signing(matrix::client::Client client,
                                                       std::optional<std::string> password);

// Makes this device ready for encryption without asking the user: approved by the saved recovery key, or else
// reported as approvable by another device, or else (only with a password, and only after a successful device query
// found no device that could approve) the identity is reset; then on an approved device recovery is set up with a new
// key kept in `store`, or completed with the saved key. An absent password differs from an empty one.
boost::asio::awaitable<Result<RecoveryOutcome>> ensure_recovery(
    matrix::client::Client client, std::optional<std::string> password,
    platform::CredentialStore& store = platform::secret_service());

// Whether the recovery key saved for `account` (the full user ID) unlocked this device. Never fails: no saved key is
// false; a key the library rejects is logged as a warning and stays saved.
boost::asio::awaitable<bool> unlock_with_saved_key(matrix::client::Client client, std::string account,
                                                   platform::CredentialStore& store = platform::secret_service());

// Whether another device of the account, cross-signed by the account's identity, could approve this one, from a
// device query made now. A failed query is an error, never a "no": a transient failure must not reset an identity.
boost::asio::awaitable<Result<bool>> any_device_can_approve(matrix::client::Client client);

// Makes new cross-signing keys for the account and turns the old secret storage and key backup off. When the
// homeserver asks for user-interactive authentication it gets "m.login.password" with the user's localpart and
// `password`, once. Errors: "resetting the crypto identity", "not logged in" or "resetting cross-signing", each
// with the library's error below it.
boost::asio::awaitable<Status> reset_crypto_identity(matrix::client::Client client, std::string password);

// A new channel holding the library's recovery state, kept current by a forwarding task on the runtime until the
// library drops the value or no receiver is left at the next change. Never fails.
runtime::WatchReceiver<RecoveryState> watch_recovery_state(const matrix::client::Client& client);

}  // namespace zirk::core::recovery
