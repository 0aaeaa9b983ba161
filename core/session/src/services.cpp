/*
 * Turns a signed-in client into a running session, the last step of both login and restore. It
 * creates the channels, the first-sync flag and the task set, then starts the task that saves
 * refreshed tokens. That task runs until the client's change channel closes or the session's tasks
 * are stopped.
 */
#include <variant>

#include "base/log.hpp"
#include "core/session/lifecycle.hpp"
#include "core/session/session_file.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::session {

namespace {

// Stores the tokens again after each refresh: the server retires the old ones, so the next start needs the new.
boost::asio::awaitable<void> keep_tokens(platform::CredentialStore& store, matrix::client::Client client,
                                         std::filesystem::path profile_dir) {
  auto changes = client.session_changes();
  for (;;) {
    auto change = co_await changes.recv();
    if (std::holds_alternative<runtime::Closed>(change)) co_return;
    // Null means a lag here, since a closed channel has already returned above.
    const auto* event = std::get_if<matrix::client::SessionChange>(&change);
    // After a lag the current tokens are stored anyway: one of the missed changes may have been a refresh.
    if (event != nullptr && *event != matrix::client::SessionChange::refreshed) continue;
    // Read from the client and not from the event, so that after several changes the newest tokens
    // are the ones saved.
    auto current = client.session();
    if (!current) continue;
    // Awaited before the next change is received, so two saves never overlap and older tokens
    // cannot overwrite newer ones. A failed save does not end the loop.
    auto saved = co_await runtime::spawn_blocking([&] { return save_session_tokens(store, profile_dir, *current); });
    if (!saved) log::warn(log_target, "saving the refreshed tokens failed", {{"error", saved.error().chain_text()}});
  }
}

}  // namespace

Session start_session_services(platform::CredentialStore& store, matrix::client::Client client,
                               std::filesystem::path profile_dir, bool passphrase_in_file) {
  auto [verification_requests, unused_verification_receiver] =
      runtime::broadcast_channel<verification::VerificationRequestNotice>(verification_channel_capacity);
  auto [notifications, unused_notification_receiver] =
      runtime::broadcast_channel<notify::MessageNotification>(notification_channel_capacity);
  // The flag sits behind a shared pointer, so every copy of the session sees the same value.
  Session session{.profile_path = std::move(profile_dir),
                  .client = std::move(client),
                  .verification_requests = std::move(verification_requests),
                  .notifications = std::move(notifications),
                  .first_sync_done = std::make_shared<std::atomic<bool>>(false),
                  .passphrase_in_file = passphrase_in_file,
                  .tasks = SessionTasks::create()};
  // The task keeps a reference to the credential store, which must therefore outlive it; the
  // client and path are its own copies.
  session.tasks->spawn(keep_tokens(store, session.client, session.profile_path)).detach();
  return session;
}

std::string session_homeserver(const Session& session) {
  return session.client.homeserver_url();
}

}  // namespace zirk::core::session
