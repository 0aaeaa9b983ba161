#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/session/session.hpp"
#include "core/sync/sync_state.hpp"
#include "reactive/signal.hpp"

// The two ways a signed-in session ends: the homeserver rejects it, or the user signs out.
namespace zirk::app::workspace {

// Returns the window to the sign-in screen, with the notice it shows first.
using SignedOut = std::function<void(std::optional<std::string> notice)>;

// Runs the sync loop for `session` while the task lives, copying every sync state whole into `sync_state`. When the
// homeserver has rejected the session it stops the loop, signs out locally and reports the expiry notice through
// `on_signed_out`. A loop that ends otherwise ends the task quietly.
boost::asio::awaitable<void> session_watch_task(core::session::Session session,
                                                reactive::Signal<core::sync::SyncState> sync_state,
                                                SignedOut on_signed_out);

// Ends the session at the homeserver, removes the local data and returns to the sign-in screen without a notice,
// whatever failed on the way (a failure is logged).
boost::asio::awaitable<void> logout_task(core::session::Session session, SignedOut on_signed_out);

}  // namespace zirk::app::workspace
