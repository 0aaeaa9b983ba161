#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "core/session/session.hpp"
#include "matrix/client/client.hpp"
#include "platform/credentials.hpp"

// Signing in, restoring, signing out and clearing a profile. Log target `zirk_core`.
//
// The local data of a profile is its `store` folder, `session.json` with its token entry, and the store passphrase.
// Marker files, the recovery-key slot and anything else in the profile directory survive its removal.
//
// Threads: the operations may be awaited on the interface thread; their file, store and credential-store work runs
// on the runtime's blocking pool. `store` (the credential store) must outlive each operation.
namespace zirk::core::session {

inline constexpr std::string_view log_target = "zirk_core";
inline constexpr std::string_view identity_reset_marker = "identity-reset";

// "Linux PC · dd/mm/YYYY", the local date of now.
std::string device_display_name();

// The client of a profile: the homeserver URL as given, the encrypted stores in `store_dir`, end-to-end encryption
// on. Errors carry "building Matrix client".
boost::asio::awaitable<Result<matrix::client::Client>> build_client(std::string homeserver_url,
                                                                    std::filesystem::path store_dir,
                                                                    std::string passphrase);

// Signs in on a new device, starting from nothing: normalises the homeserver URL, removes the profile's local data,
// creates the profile directory, makes and saves a new store passphrase, logs in with the password (new stores, the
// session file), sets up cross-signing and recovery (failures only logged), and starts the session services. When
// the password login fails, the local data is removed again. The password is used, never kept or logged.
boost::asio::awaitable<Result<Session>> login(platform::CredentialStore& store, std::filesystem::path profile_dir,
                                              std::string homeserver, std::string user, std::string password,
                                              bool passphrase_in_file);

// Makes the `Session` of a signed-in client and starts what runs beside it: the event cache, the verification
// request and notification channels with their handlers, and the keeper of refreshed tokens. Never fails; must run
// where the runtime can spawn.
Session start_session_services(platform::CredentialStore& store, matrix::client::Client client,
                               std::filesystem::path profile_dir, bool passphrase_in_file);

// The homeserver URL of the session's client, in its standard serialised form.
std::string session_homeserver(const Session& session);

// The saved session is for another homeserver than the one expected; nothing was sent to it.
struct OtherHomeserver {
  std::string saved;
};
struct NoSavedSession {};
using RestoreResult = std::variant<NoSavedSession, OtherHomeserver, Session>;

// Continues the session that the last sign-in left in the profile, without a password and without a request for a
// new login. A session saved for another server than `expected_homeserver` (both compared normalised) is reported
// before any client is built, so its token never travels; the caller then removes the local data. Errors carry
// "reading session.json", "parsing session.json", "session found but the store passphrase is missing", "building
// Matrix client" or "restoring Matrix session".
boost::asio::awaitable<Result<RestoreResult>> restore_session(platform::CredentialStore& store,
                                                              std::filesystem::path profile_dir,
                                                              bool passphrase_in_file, std::string expected_homeserver);

// Removes the profile's local data: first what would restore a session (the session file and its token entry), then
// the store passphrase, then the stores, so that a removal that fails half-way never leaves a session that restores
// over half-removed stores, nor stores with their key beside them. Missing items are skipped. The stores must be
// closed: a removal waits two seconds at most for the last client of them to go, then fails with "removing store".
boost::asio::awaitable<Status> remove_local_data(platform::CredentialStore& store, std::filesystem::path profile_dir,
                                                 bool passphrase_in_file);

// Ends the device's session at the homeserver (a failure is only logged), stops the session's tasks, lets go of the
// client and removes the local data; the result is that of the removal. The stores close with the last copy of the
// client: while another holder (an interface's copies of the session) keeps them open, everything else is removed
// at once and the stores are removed in the background as soon as it lets go (failures logged, "removing store"),
// within 30 seconds. A sign-in waits for that removal, so it never takes away the new sign-in's data.
boost::asio::awaitable<Status> logout(platform::CredentialStore& store, Session session);

// As `logout`, without telling the homeserver.
boost::asio::awaitable<Status> discard_session(platform::CredentialStore& store, Session session);

}  // namespace zirk::core::session
