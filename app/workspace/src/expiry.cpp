/*
 * Follows a signed-in session to its end. One coroutine mirrors the core's sync state into the
 * interface's signal until the session expires; the other logs out on request. Both remove the
 * session through the same logout call on the workers, log a failure of it without stopping, and
 * then call the signed-out callback.
 */
#include "app/workspace/expiry.hpp"

#include <utility>

#include "app/i18n/translate.hpp"
#include "base/log.hpp"
#include "core/session/lifecycle.hpp"
#include "core/sync/sync.hpp"
#include "app/workspace/on_workers.hpp"
#include "platform/credentials.hpp"

namespace zirk::app::workspace {

namespace {

constexpr std::string_view ui_target = "zirk::ui";

bool expired(const core::sync::SyncState& state) {
  return std::holds_alternative<core::sync::SessionExpired>(state.status);
}

}  // namespace

// Returns without calling `on_signed_out` when the channel closes on any state but an expiry.
boost::asio::awaitable<void> session_watch_task(core::session::Session session,
                                                reactive::Signal<core::sync::SyncState> sync_state,
                                                SignedOut on_signed_out) {
  std::optional<core::sync::SyncHandle> sync = core::sync::start_sync(session.client, session.first_sync_done);
  auto receiver = sync->receiver;
  for (;;) {
    core::sync::SyncState copy = *receiver.borrow();
    // Tested before the copy is moved into the signal, since a moved-from state could no longer be
    // relied on to tell.
    const bool session_expired = expired(copy);
    sync_state.set(std::move(copy));
    if (session_expired) break;
    // A closed channel keeps its last value: an expiry sent just before the loop ended is still seen above.
    if (!co_await receiver.changed() && !expired(*receiver.borrow())) co_return;
  }
  // Dropped here, since the handle would otherwise live on through the logout below.
  sync.reset();
  if (auto removed = co_await on_workers(core::session::logout(platform::secret_service(), std::move(session)),
                                         "logout task failed");
      !removed) {
    log::error(ui_target, "cleaning up expired session failed", {{"error", removed.error().chain_text()}});
  }
  on_signed_out(i18n::tr_string("Your session has expired or was signed out elsewhere. Please log in again."));
}

boost::asio::awaitable<void> logout_task(core::session::Session session, SignedOut on_signed_out) {
  if (auto removed = co_await on_workers(core::session::logout(platform::secret_service(), std::move(session)),
                                         "logout task failed");
      !removed) {
    log::error(ui_target, "logout failed", {{"error", removed.error().chain_text()}});
  }
  on_signed_out(std::nullopt);
}

}  // namespace zirk::app::workspace
