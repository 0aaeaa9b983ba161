/*
 * Decides which screen the window shows: a splash while the saved session is restored, then the
 * sign-in form or the workspace. A single state signal drives this: the restore task sets it when
 * it ends, the screens' callbacks set it after a sign-in or a sign-out, and the root component
 * picks its child from the value. The logo and the window's title bar presses, which the screens
 * share, are handled here too.
 */
#include "app/workspace/root.hpp"

#include <utility>

#include "app/i18n/errors.hpp"
#include "app/i18n/translate.hpp"
#include "app/main/profile.hpp"
#include "app/workspace/login.hpp"
#include "app/workspace/workspace.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "core/secrets/store_passphrase.hpp"
#include "core/session/homeserver.hpp"
#include "core/session/lifecycle.hpp"
#include "app/workspace/on_workers.hpp"
#include "platform/credentials.hpp"

namespace zirk::app::assets {
extern const std::string_view logo_png;
}

namespace zirk::app::workspace {

namespace {

using reactive::el;

constexpr std::string_view ui_target = "zirk::ui";

// Built at first use, so it exists whenever it is set or read. Until it is set, title bar presses
// do nothing, as each control is tested before it is called.
WindowControls& window_controls() {
  static WindowControls controls;
  return controls;
}

// The screen a failed restore leaves: the sign-in screen with the reason, everything on disk kept.
SessionState restore_failed(const Error& error) {
  // The log gets the whole error chain, the user only the friendly wording.
  log::error(ui_target, "restoring session failed", {{"error", error.chain_text()}});
  return LoggedOut{i18n::tr("Could not restore the previous session: {}", {i18n::friendly_error(error)})};
}

// Turns each outcome of the restore into a state: a session signs in, an error gives the sign-in
// screen with a notice, and anything else gives it without one. A session of another server has
// its local data removed first, and a failure of that is logged but does not hold up the sign-in
// screen.
boost::asio::awaitable<SessionState> restore() {
  auto profile = profile_dir();
  const bool in_file = core::secrets::passphrase_file_mode();
  auto& store = platform::secret_service();
  auto restored = co_await on_workers(
      core::session::restore_session(store, profile, in_file, std::string(core::session::default_homeserver)),
      "restore task failed");
  if (!restored) co_return restore_failed(restored.error());
  if (auto* session = std::get_if<core::session::Session>(&*restored)) co_return LoggedIn{std::move(*session)};
  if (auto* other = std::get_if<core::session::OtherHomeserver>(&*restored)) {
    // Recognised before any client was built, so the saved token never reached that server.
    log::info(ui_target, "saved session is for another server", {{"saved", other->saved}});
    if (auto removed =
            co_await on_workers(core::session::remove_local_data(store, profile, in_file), "removal task failed");
        !removed) {
      log::warn(ui_target, "removing the old session failed", {{"error", removed.error().chain_text()}});
    }
  }
  co_return LoggedOut{};
}

}  // namespace

boost::asio::awaitable<void> restore_session_task(reactive::Signal<SessionState> state) {
  SessionState next = co_await restore();
  state.set(std::move(next));
}

const std::string& logo_data_url() {
  // Encoded once and kept, since every logo drawn uses the same text.
  static const std::string url = "data:image/png;base64," + base64::encode(as_bytes(assets::logo_png));
  return url;
}

reactive::Node AppLogo(reactive::Scope&, const AppLogoProps& props) {
  return el("img")
      .attr("class", props.class_name + " logo-img")
      .attr("src", logo_data_url())
      .attr("alt", "Zirk")
      .attr("draggable", "false");
}

reactive::Node app_logo(std::string class_name) {
  return reactive::component(AppLogo, AppLogoProps{std::move(class_name)});
}

void set_window_controls(WindowControls controls) {
  window_controls() = std::move(controls);
}

// A single press begins a move and a second one within 350 ms toggles the maximized state. With
// presses at 0, 200 and 300 ms, the first moves, the second toggles and forgets the first, and the
// third begins a new move instead of toggling back.
void titlebar_press(const reactive::Event& event, std::chrono::steady_clock::time_point now) {
  // Kept per thread; every handler runs on the interface thread, so in effect one for the window.
  thread_local std::optional<std::chrono::steady_clock::time_point> last_press;
  // Other buttons return before `last_press` is touched, so a right click between two left presses
  // does not break the pair.
  if (event.button != 0) return;
  const auto& controls = window_controls();
  // Exactly 350 ms apart is already two single presses; a time equal to or before the last one
  // counts as a double press.
  if (last_press && (now <= *last_press || now - *last_press < std::chrono::milliseconds(350))) {
    last_press.reset();
    if (controls.toggle_maximized) controls.toggle_maximized();
    return;
  }
  last_press = now;
  if (controls.begin_move) controls.begin_move();
}

void titlebar_mousedown(const reactive::Event& event) {
  titlebar_press(event, std::chrono::steady_clock::now());
}

reactive::Node App(reactive::Scope& scope, const AppProps& props) {
  auto state = scope.use_signal([] { return SessionState{Restoring{}}; });
  // The task holds its own copy of the signal, as it goes on after this render returns.
  scope.use_future([state] { return restore_session_task(state); });
  const SessionState& current = state();
  if (const auto* out = std::get_if<LoggedOut>(&current)) {
    return reactive::component(
        Login, LoginProps{.login_notice = out->login_notice,
                          .on_signed_in = [state](core::session::Session s) { state.set(LoggedIn{std::move(s)}); }});
  }
  if (const auto* in = std::get_if<LoggedIn>(&current)) {
    return reactive::component(
        Workspace,
        WorkspaceProps{
            .session = in->session,
            .on_signed_out = [state](std::optional<std::string> notice) { state.set(LoggedOut{std::move(notice)}); },
            .slots = props.slots});
  }
  // Reached while the state is still `Restoring`. The whole splash takes title bar presses, so the
  // window can be moved during the restore.
  return el("div")
      .attr("class", "splash")
      .on("mousedown", titlebar_mousedown)
      .children({app_logo("logo big"), el("div").attr("class", "spinner")});
}

}  // namespace zirk::app::workspace
