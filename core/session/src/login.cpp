/*
 * Signs a user in with a password and ends with a running session. Under the local data lock it
 * clears the profile's old data, saves a new store passphrase, builds a client on new stores, logs
 * in and writes the session file. An error up to that point fails the login, and one from building
 * the client onwards also removes the local data again. What follows, cross-signing and recovery,
 * can only leave warnings in the log. Building the client is a step of its own because restoring a
 * session needs it too.
 */
#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/try.hpp"
#include "core/recovery/recovery.hpp"
#include "core/secrets/store_passphrase.hpp"
#include "core/session/homeserver.hpp"
#include "core/session/lifecycle.hpp"
#include "core/session/session_file.hpp"
#include "local_data_lock.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::session {

namespace {

// The new device on the homeserver, with a session file naming it; the stores are new.
boost::asio::awaitable<Result<matrix::client::Client>> password_login(platform::CredentialStore& store,
                                                                      std::filesystem::path profile_dir,
                                                                      std::string homeserver, std::string passphrase,
                                                                      std::string user, std::string password) {
  ZIRK_CO_TRY(auto client,
              co_await build_client(std::move(homeserver), store_dir_path(profile_dir), std::move(passphrase)));
  // Named before the co_await (runtime/COROUTINES.md, rule 2).
  std::optional<std::string> device_name = device_display_name();
  ZIRK_CO_TRY_STATUS((co_await client.login_password(std::move(user), std::move(password), std::move(device_name)))
                         .context("login failed"));
  // The user and device ids are the ones the client reports after the login, not what the user
  // typed, since restoring needs them exactly.
  auto session = client.session();
  if (!session) co_return Error("no session after login");
  SavedSession saved{
      .stored = {.homeserver = client.homeserver_url(), .user_id = session->user_id, .device_id = session->device_id},
      .access_token = std::move(session->access_token),
      .refresh_token = std::move(session->refresh_token)};
  ZIRK_CO_TRY_STATUS(co_await write_session_file(store, session_file_path(profile_dir), std::move(saved)));
  co_return client;
}

// Cross-signing for the account, when it has none yet. Never fails the login.
boost::asio::awaitable<void> set_up_cross_signing(matrix::client::Client client, std::string password) {
  if (auto done = co_await recovery::bootstrap_cross_signing(std::move(client), std::move(password)); !done) {
    log::warn(log_target, "cross-signing bootstrap failed", {{"error", done.error().chain_text()}});
  }
}

// Recovery and key backup; the marker tells the interface later that the identity had to be reset. Never fails the
// login.
boost::asio::awaitable<void> bring_up_recovery(platform::CredentialStore& store, matrix::client::Client client,
                                               std::filesystem::path profile_dir, std::string password) {
  auto outcome = co_await recovery::ensure_recovery(std::move(client), std::move(password), store);
  if (!outcome) {
    log::warn(log_target, "automatic encryption setup at login failed", {{"error", outcome.error().chain_text()}});
    co_return;
  }
  if (!outcome->identity_reset) co_return;
  // The lambda may refer to this coroutine's variables because the co_await keeps the frame in
  // place until the blocking work is over.
  co_await runtime::spawn_blocking([&] {
    const auto marker = profile_dir / identity_reset_marker;
    // The marker is an empty file: only its existence counts. O_NOFOLLOW refuses a symbolic link
    // in its place, and a failed open is ignored, as nothing here may fail the login.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  });
}

}  // namespace

std::string device_display_name() {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local value, where localtime would share one buffer between threads.
  std::tm local{};
  localtime_r(&now, &local);
  // A date such as 05/03/2025 takes ten characters and a terminator, eleven of these sixteen
  // bytes.
  char date[16];
  std::strftime(date, sizeof date, "%d/%m/%Y", &local);
  return fmt::format("{} \u00b7 {}", "Linux PC", date);
}

boost::asio::awaitable<Result<matrix::client::Client>> build_client(std::string homeserver_url,
                                                                    std::filesystem::path store_dir,
                                                                    std::string passphrase) {
  // Has to come before the build, so that OpenSSL is initialised once before a client can need
  // TLS.
  ensure_crypto_provider();
  // Opening the stores derives their key and reads them: never on the caller's (maybe the interface's) thread.
  auto built = co_await runtime::spawn_blocking([&] {
    return matrix::client::ClientBuilder()
        .homeserver_url(std::move(homeserver_url))
        .store(std::move(store_dir), std::move(passphrase))
        .encryption(true)
        .user_agent("Zirk/" ZIRK_VERSION)
        .build(runtime::executor());
  });
  co_return std::move(built).context("building Matrix client");
}

boost::asio::awaitable<Result<Session>> login(platform::CredentialStore& store, std::filesystem::path profile_dir,
                                              std::string homeserver, std::string user, std::string password,
                                              bool passphrase_in_file) {
  // Checked before anything is locked or removed, so a mistyped address costs the user no local
  // data.
  ZIRK_CO_TRY(auto url, normalize_homeserver_url(homeserver));
  // Held until this coroutine ends. It may have to wait for the stores of an ended session to be
  // removed, and remove_local_data takes no lock itself, so it can be called twice below.
  auto local_data = co_await local_data_lock().lock();
  ZIRK_CO_TRY_STATUS(co_await remove_local_data(store, profile_dir, passphrase_in_file));
  ZIRK_CO_TRY_STATUS(co_await runtime::spawn_blocking([&]() -> Status {
    std::error_code ec;
    std::filesystem::create_directories(profile_dir, ec);
    if (ec) return os_error(ec.value());
    return {};
  }));
  // Saved before the stores exist: stores whose passphrase was never saved could not be opened at
  // the next start.
  const std::string passphrase = secrets::generate_store_passphrase();
  ZIRK_CO_TRY_STATUS(co_await secrets::save_store_passphrase(store, passphrase_in_file, profile_dir, passphrase));

  // The password is copied here, not moved, because cross-signing and recovery still need it.
  auto client = co_await password_login(store, profile_dir, url, passphrase, std::move(user), password);
  if (!client) {
    // A failed cleanup is only logged, so that the caller gets the reason the login failed.
    if (auto removed = co_await remove_local_data(store, profile_dir, passphrase_in_file); !removed) {
      log::warn(log_target, "cleanup after failed login failed", {{"error", removed.error().chain_text()}});
    }
    co_return std::move(client).error();
  }
  const auto session = client->session();
  log::info(log_target, "logged in", {{"user", session->user_id}, {"device", session->device_id}});

  co_await set_up_cross_signing(*client, password);
  co_await bring_up_recovery(store, *client, profile_dir, std::move(password));
  co_return start_session_services(store, std::move(*client), std::move(profile_dir), passphrase_in_file);
}

}  // namespace zirk::core::session
