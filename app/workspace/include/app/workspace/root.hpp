#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/workspace/workspace.hpp"
#include "core/session/session.hpp"
#include "reactive/event.hpp"
#include "reactive/node.hpp"
#include "reactive/scope.hpp"
#include "reactive/signal.hpp"

// The root of the window: which screen it shows (splash, sign-in or workspace) and the pieces those screens share.
namespace zirk::app::workspace {

struct Restoring {
  friend bool operator==(const Restoring&, const Restoring&) = default;
};
struct LoggedOut {
  // Shown by the sign-in screen as its first error line.
  std::optional<std::string> login_notice;
  friend bool operator==(const LoggedOut&, const LoggedOut&) = default;
};
struct LoggedIn {
  core::session::Session session;
  friend bool operator==(const LoggedIn&, const LoggedIn&) = default;
};
// Starts as Restoring and is never set back to it.
using SessionState = std::variant<Restoring, LoggedOut, LoggedIn>;

struct AppProps {
  // What the program mounts in the workspace (the conversation view, the dialogs).
  WorkspaceSlots slots;
  friend bool operator==(const AppProps&, const AppProps&) = default;
};

// The root component: the splash while the saved session is restored, then the sign-in screen or the workspace.
// The only writers of its state are its own restore task and the two callbacks it hands down.
reactive::Node App(reactive::Scope& scope, const AppProps& props);

// Restores the saved session off the interface thread and sets `state` once, at the end: the workspace for a
// session of the built-in homeserver, else the sign-in screen (with the failure as its notice). A session of another
// homeserver (both URLs compared normalised) is discarded with its local data before any request reaches that
// server; a failed restore keeps everything, so the next start tries again.
boost::asio::awaitable<void> restore_session_task(reactive::Signal<SessionState> state);

struct AppLogoProps {
  std::string class_name;
  friend bool operator==(const AppLogoProps&, const AppLogoProps&) = default;
};
// The program's logo as an img with the classes "{class} logo-img".
reactive::Node AppLogo(reactive::Scope& scope, const AppLogoProps& props);
reactive::Node app_logo(std::string class_name);
// The logo's data URL, built once per process.
const std::string& logo_data_url();

// What a title-bar area asks of the window; app/main installs the real window's, once, at start-up. Without them
// (tests) presses are ignored.
struct WindowControls {
  std::function<void()> begin_move;
  std::function<void()> toggle_maximized;
};
void set_window_controls(WindowControls controls);

// Lets a page area move the window like a title bar: a primary press starts a move, a second one within 350 ms
// toggles maximised instead.
void titlebar_mousedown(const reactive::Event& event);
// The same, with the press's time on the monotonic clock given.
void titlebar_press(const reactive::Event& event, std::chrono::steady_clock::time_point now);

}  // namespace zirk::app::workspace
