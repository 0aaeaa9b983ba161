/*
 * Shows the sign-in form and turns its submission into a session. The submit handler checks the
 * fields and spawns the login task, which runs the core's login on the workers and then either
 * passes the session to the parent's callback or leaves a readable error. The handler, the task
 * and the component share two signals, one for a sign-in in progress and one for the error text,
 * and the form is drawn from their values.
 */
#include "app/workspace/login.hpp"

#include <string_view>
#include <utility>

#include "app/avatar/icon.hpp"
#include "app/i18n/errors.hpp"
#include "app/i18n/translate.hpp"
#include "app/main/profile.hpp"
#include "app/native.hpp"
#include "app/workspace/root.hpp"
#include "base/unicode.hpp"
#include "core/secrets/store_passphrase.hpp"
#include "core/session/homeserver.hpp"
#include "core/session/lifecycle.hpp"
#include "app/workspace/on_workers.hpp"
#include "platform/credentials.hpp"

namespace zirk::app::workspace {

namespace {

using i18n::tr_string;
using reactive::el;
using reactive::text;

// Form values arrive as JSON strings, so they are well-formed UTF-8 and trimming cannot fail on them.
std::string trimmed(std::string_view value) {
  auto trimmed = unicode::trim(value);
  return trimmed ? *std::move(trimmed) : std::string(value);
}

void submit_login(const reactive::Event& event, const LoginSignals& signals, const reactive::Spawner& spawner,
                  const reactive::Callback<void(core::session::Session)>& on_signed_in) {
  // A second submit while a sign-in runs, such as Enter pressed twice, is dropped here, so that
  // one form never has two login tasks at once.
  if (signals.signing_in.peek()) return;
  std::string user = event.form_value("username");
  std::string password = event.form_value("password");
  // The username is tested trimmed, so one made of spaces counts as empty; the password is tested
  // as typed, since spaces may belong to it.
  if (trimmed(user).empty() || password.empty()) {
    signals.form_error.set(tr_string("Enter a username and password."));
    return;
  }
  // Set before the task is spawned, so that the guard at the top already holds when the next
  // submit arrives.
  signals.signing_in.set(true);
  signals.form_error.set(std::nullopt);
  spawner.spawn(login_task(std::string(core::session::default_homeserver), std::move(user), std::move(password),
                           signals, on_signed_in));
}

}  // namespace

// Takes its arguments by value, because the coroutine outlives the submit handler that starts it
// and the event the texts came from.
boost::asio::awaitable<void> login_task(std::string homeserver, std::string user, std::string password,
                                        LoginSignals signals,
                                        reactive::Callback<void(core::session::Session)> on_signed_in) {
  auto signed_in = co_await on_workers(
      core::session::login(platform::secret_service(), profile_dir(), std::move(homeserver), trimmed(user),
                           std::move(password), core::secrets::passphrase_file_mode()),
      "sign-in task failed");
  // Cleared before either outcome is handled: after a failure the form can be submitted again, and
  // after a success its signals are not touched once the callback has changed the screen.
  signals.signing_in.set(false);
  if (!signed_in) {
    signals.form_error.set(i18n::friendly_error(signed_in.error()));
    co_return;
  }
  on_signed_in(std::move(*signed_in));
}

// Drops every trailing slash of the base first, so that a base ending in none, one or two slashes
// gives the same address, with a single slash before "privacy".
std::string privacy_policy_url() {
  std::string_view base = core::session::default_homeserver;
  while (base.ends_with('/'))
    base.remove_suffix(1);
  return std::string(base) + "/privacy";
}

void open_privacy_policy(const reactive::Event&) {
  open_link(privacy_policy_url());
}

// The notice passed in seeds the error signal, so a failed restore or an expired session is
// explained in the same place as a form error, until a submit clears or replaces it.
reactive::Node Login(reactive::Scope& scope, const LoginProps& props) {
  LoginSignals signals{scope.use_signal([] { return false; }), scope.use_signal([&] { return props.login_notice; })};
  const bool signing_in = signals.signing_in();
  const auto& form_error = signals.form_error();
  // Holds copies of the signals, the spawner and the callback, since it runs on a later event,
  // after this call and its references have ended.
  auto submit = [signals, spawner = scope.spawner(), on_signed_in = props.on_signed_in](const reactive::Event& e) {
    submit_login(e, signals, spawner, on_signed_in);
  };

  std::vector<reactive::Node> card{
      el("div").attr("class", "login-brand").children({app_logo("logo"), el("span").child(text("Zirk"))}),
      el("h1").child(text(tr_string("Welcome back!"))),
      el("p").attr("class", "sub").child(text(tr_string("Sign in with your Zirk account."))),
      el("label").attr("for", "user").child(text(tr_string("Username"))),
      el("input")
          .attr("id", "user")
          .attr("name", "username")
          .attr("placeholder", "alice")
          .attr("autocomplete", "username")
          .attr("autocapitalize", "none")
          .attr("autocorrect", "off")
          .attr("spellcheck", "false")
          .attr("enterkeyhint", "next")
          .flag("autofocus", true),
      el("label").attr("for", "pw").child(text(tr_string("Password"))),
      el("input")
          .attr("id", "pw")
          .attr("name", "password")
          .attr("type", "password")
          .attr("autocomplete", "current-password")
          .attr("enterkeyhint", "go"),
  };
  // Added after the fixed fields, so the message stands between the password and the button, and
  // takes no room when there is none.
  if (form_error) card.push_back(el("p").attr("class", "form-error").child(text(*form_error)));
  card.push_back(el("button")
                     .attr("class", "primary")
                     .attr("type", "submit")
                     .flag("disabled", signing_in)
                     .child(text(tr_string(signing_in ? "Signing in…" : "Log In"))));
  card.push_back(el("p")
                     .attr("class", "fineprint")
                     .children({
                         avatar::icon(avatar::IconKind::Lock),
                         text(tr_string("Messages are end-to-end encrypted on this device.")),
                     }));
  // The policy link has the type "button" because a button inside a form submits it by default,
  // and a click would then start a sign-in.
  card.push_back(el("p")
                     .attr("class", "fineprint legal")
                     .children({
                         text(tr_string("By signing in you agree to the ")),
                         el("button")
                             .attr("type", "button")
                             .attr("class", "link-btn")
                             .on("click", open_privacy_policy)
                             .child(text(tr_string("Privacy Policy"))),
                         text("."),
                     }));

  // The submit event's default is prevented because the browser's own form submission would load a
  // new page over the application.
  return el("div")
      .attr("class", "login-bg")
      .children({
          el("div").attr("class", "titlebar-drag").on("mousedown", titlebar_mousedown),
          el("form")
              .attr("class", "login-card")
              .on("submit", submit, {.prevent_default = true})
              .children(std::move(card)),
      });
}

}  // namespace zirk::app::workspace
