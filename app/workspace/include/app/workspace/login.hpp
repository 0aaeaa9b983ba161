#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/session/session.hpp"
#include "reactive/callback.hpp"
#include "reactive/event.hpp"
#include "reactive/node.hpp"
#include "reactive/scope.hpp"
#include "reactive/signal.hpp"

// The sign-in screen: a user name and a password for the built-in homeserver.
namespace zirk::app::workspace {

struct LoginProps {
  // Seeds the error line once, when the screen mounts.
  std::optional<std::string> login_notice;
  reactive::Callback<void(core::session::Session)> on_signed_in;
  friend bool operator==(const LoginProps&, const LoginProps&) = default;
};

reactive::Node Login(reactive::Scope& scope, const LoginProps& props);

// What a sign-in task reports back to the screen that started it.
struct LoginSignals {
  reactive::Signal<bool> signing_in;
  reactive::Signal<std::optional<std::string>> form_error;
};

// Signs in with the user name trimmed and the password as typed, then hands the session to `on_signed_in`, or puts
// the user's text of the failure into `form_error`. Clears `signing_in` first either way.
boost::asio::awaitable<void> login_task(std::string homeserver, std::string user, std::string password,
                                        LoginSignals signals,
                                        reactive::Callback<void(core::session::Session)> on_signed_in);

// The built-in homeserver's privacy page: its URL without trailing "/", then "/privacy".
std::string privacy_policy_url();
// Opens the privacy page in the browser.
void open_privacy_policy(const reactive::Event& event);

}  // namespace zirk::app::workspace
