/*
 * Draws the trust mark of a direct message from a verification state loaded on the workers. A
 * click on the button starts a task that requests a verification and hands the resulting flow to
 * `on_verify`. That task and the button share two signals: `busy` disables the button while a
 * request runs, and `error` replaces its tooltip after a failure.
 */
#include <optional>

#include "app/avatar/icon.hpp"
#include "app/i18n/errors.hpp"
#include "app/i18n/translate.hpp"
#include "app/trust/trust.hpp"
#include "app/workspace/on_workers.hpp"
#include "core/identity/identity.hpp"

namespace zirk::app::trust {

namespace {

using core::verification::UserVerification;
using reactive::el;
using reactive::Event;
using reactive::Node;
using reactive::Signal;
using reactive::text;

// Wraps a plain synchronous call in a coroutine so that it can be handed to the workers. The
// parameters are taken by value, so the frame owns them while it waits to run.
boost::asio::awaitable<UserVerification> check(matrix::client::Client client, std::string user_id) {
  co_return core::verification::is_user_verified(client, user_id);
}

// The fallback is `undetermined`, which `DmTrust` draws as nothing, so a check that could not run
// never shows as verified or unverified.
boost::asio::awaitable<UserVerification> load_dm_trust(core::session::Session session, std::string user_id) {
  auto load = check(session.client, std::move(user_id));
  co_return co_await workspace::on_workers_or(std::move(load), UserVerification::undetermined);
}

boost::asio::awaitable<void> verify_dm_partner_task(core::session::Session session, std::string user_id,
                                                    reactive::Callback<void(Flow)> on_verify,
                                                    Signal<std::optional<std::string>> error, Signal<bool> busy) {
  auto request = core::identity::request_user_verification(std::move(session), std::move(user_id));
  auto flow = co_await workspace::on_workers(std::move(request), "verification request task failed");
  if (flow) {
    on_verify(std::move(*flow));
  } else {
    error.set(i18n::friendly_error(flow.error()));
  }
  // Reached after success and failure alike; without it the button would stay disabled.
  busy.set(false);
}

}  // namespace

Node DmTrust(reactive::Scope& scope, const DmTrustProps& props) {
  auto session = props.session;
  auto user_id = props.user_id;
  auto trust = scope.use_resource([session, user_id] { return load_dm_trust(session, user_id); });
  auto busy = scope.use_signal([] { return false; });
  auto error = scope.use_signal([] { return std::optional<std::string>(); });

  // The hooks above run on every render, before any early return. An empty `loaded` means the
  // check is still running.
  const auto& loaded = trust();
  if (!loaded || *loaded == UserVerification::undetermined) return Node();
  if (*loaded == UserVerification::verified) {
    return el("span")
        .attr("class", "chip ok")
        .attr("title", i18n::tr_string("You verified this user"))
        .child(avatar::icon(avatar::IconKind::ShieldCheck))
        .child(text(i18n::tr_string("Verified")));
  }
  auto spawner = scope.spawner();
  auto on_verify = props.on_verify;
  const auto& failure = error();
  return el("button")
      .attr("class", "chip-btn")
      .attr("title",
            failure ? *failure : i18n::tr_string("Compare emoji with this user to make sure you're talking to them"))
      .flag("disabled", busy())
      .on("click",
          [spawner, session, user_id, on_verify, error, busy](const Event&) {
            // Set before the task is spawned, so that the task's own `busy.set(false)` is the
            // later write.
            busy.set(true);
            spawner.spawn(verify_dm_partner_task(session, user_id, on_verify, error, busy));
          })
      .child(avatar::icon(avatar::IconKind::ShieldAlert))
      .child(el("span").attr("class", "btn-label").child(text(i18n::tr_string("Verify user"))));
}

}  // namespace zirk::app::trust
