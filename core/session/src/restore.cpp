/*
 * Brings a saved session back without a password. The session file gives the homeserver, ids and
 * tokens, the saved passphrase opens the stores, and the client then takes up the old device
 * again. Having no saved session, or one for another homeserver, is a normal result and not an
 * error.
 */
#include "base/log.hpp"
#include "base/try.hpp"
#include "core/recovery/recovery.hpp"
#include "core/secrets/store_passphrase.hpp"
#include "core/session/homeserver.hpp"
#include "core/session/lifecycle.hpp"
#include "core/session/session_file.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::session {

namespace {

// One attempt; without a password a server that asks for authentication refuses it, and the warning is all that
// is left of it.
boost::asio::awaitable<void> set_up_cross_signing_in_background(matrix::client::Client client) {
  if (auto done = co_await recovery::bootstrap_cross_signing(std::move(client), std::nullopt); !done) {
    log::warn(log_target, "cross-signing bootstrap on restore failed", {{"error", done.error().chain_text()}});
  }
}

}  // namespace

boost::asio::awaitable<Result<RestoreResult>> restore_session(platform::CredentialStore& store,
                                                              std::filesystem::path profile_dir,
                                                              bool passphrase_in_file,
                                                              std::string expected_homeserver) {
  ZIRK_CO_TRY(auto saved, co_await read_session_file(store, session_file_path(profile_dir)));
  if (!saved) co_return RestoreResult(NoSavedSession{});
  // Checked before a client exists, so the saved token is never sent to a server this build does not serve.
  if (!same_homeserver(saved->stored.homeserver, expected_homeserver)) {
    co_return RestoreResult(OtherHomeserver{.saved = saved->stored.homeserver});
  }
  ZIRK_CO_TRY(auto passphrase, co_await secrets::read_store_passphrase(store, passphrase_in_file, profile_dir));
  // The existing stores open only with their own passphrase, so a new one could not stand in for
  // it.
  if (!passphrase) co_return Error("session found but the store passphrase is missing");
  ZIRK_CO_TRY(auto client,
              co_await build_client(saved->stored.homeserver, store_dir_path(profile_dir), std::move(*passphrase)));
  // The tokens are moved out of saved, but the ids are copied, as the log line below still reads
  // them.
  ZIRK_CO_TRY_STATUS((co_await runtime::spawn_blocking([&] {
                       return client.restore_session({.user_id = saved->stored.user_id,
                                                      .device_id = saved->stored.device_id,
                                                      .access_token = std::move(saved->access_token),
                                                      .refresh_token = std::move(saved->refresh_token)});
                     })).context("restoring Matrix session"));
  log::info(log_target, "session restored", {{"user", saved->stored.user_id}, {"device", saved->stored.device_id}});

  Session session = start_session_services(store, std::move(client), std::move(profile_dir), passphrase_in_file);
  // Started through the session's tasks so that ending the session stops it too; detached because
  // dropping the handle would abort it.
  session.tasks->spawn(set_up_cross_signing_in_background(session.client)).detach();
  co_return RestoreResult(std::move(session));
}

}  // namespace zirk::core::session
