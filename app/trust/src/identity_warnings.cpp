/*
 * Keeps a signal of identity warnings in step with a watch on the room and draws one banner for
 * each entry. The buttons spawn tasks that accept the new identity or request a verification.
 * Neither task edits the list: a banner goes away only when the watch delivers a list without that
 * user. `acting_on` links clicks, tasks and banners by holding the user ID being worked on.
 */
#include <optional>
#include <vector>

#include "app/avatar/icon.hpp"
#include "app/i18n/translate.hpp"
#include "app/modals/verify.hpp"
#include "app/trust/trust.hpp"
#include "app/workspace/on_workers.hpp"
#include "base/log.hpp"
#include "core/identity/identity.hpp"

namespace zirk::app::trust {

namespace {

using core::identity::IdentityWarning;
using reactive::el;
using reactive::Event;
using reactive::Node;
using reactive::Signal;
using reactive::text;
using Warnings = core::identity::IdentityWarnings;

constexpr std::string_view log_target = "zirk::chat";

// Runs for as long as the watch lives: it ends when `changed()` reports false, leaving the last
// list in the signal.
boost::asio::awaitable<void> watch_identity_warnings(core::session::Session session, std::string room_id,
                                                     Signal<Warnings> warnings) {
  auto start = core::identity::watch_identities(std::move(session), std::move(room_id));
  auto watched = co_await workspace::on_workers(std::move(start), "identity watch task failed");
  // A room that cannot be watched shows no warnings; there is nothing the user could do about it here.
  if (!watched) co_return;
  auto receiver = std::move(*watched);
  // The body runs before the first wait, so warnings that already exist are drawn without waiting
  // for a change.
  do {
    // Copied in a statement of its own, so the temporary from `borrow()` is gone before `set` runs
    // and before the coroutine suspends.
    Warnings copy = *receiver.borrow();
    warnings.set(std::move(copy));
  } while (co_await receiver.changed());
}

// Pins the user's current identity on the workers. A failure is only logged, and the banner stays
// with its buttons enabled again, so the user can retry.
boost::asio::awaitable<void> acknowledge_identity_task(std::string user_id, core::session::Session session,
                                                       Signal<std::optional<std::string>> acting_on) {
  auto pin = core::identity::pin_identity(session.client, std::move(user_id));
  if (auto pinned = co_await workspace::on_workers(std::move(pin), "identity task failed"); !pinned) {
    log::warn(log_target, "acknowledging identity failed", {{"error", pinned.error().chain_text()}});
  }
  // Cleared on both outcomes, since a leftover ID would keep this user's buttons disabled.
  acting_on.set(std::nullopt);
}

// Success passes the flow to `on_verify`; a failure goes to the log and is not shown in the
// banner. The warning itself stays until the watch drops it.
boost::asio::awaitable<void> verify_member_task(std::string user_id, core::session::Session session,
                                                reactive::Callback<void(Flow)> on_verify,
                                                Signal<std::optional<std::string>> acting_on) {
  auto request = core::identity::request_user_verification(std::move(session), std::move(user_id));
  auto flow = co_await workspace::on_workers(std::move(request), "verification request task failed");
  if (flow) {
    on_verify(std::move(*flow));
  } else {
    log::warn(log_target, "starting verification failed", {{"error", flow.error().chain_text()}});
  }
  acting_on.set(std::nullopt);
}

}  // namespace

Node IdentityWarnings(reactive::Scope& scope, const IdentityWarningsProps& props) {
  auto warnings = scope.use_signal([] { return Warnings(); });
  // Empty while no banner's action is running, otherwise the user ID whose buttons are disabled.
  auto acting_on = scope.use_signal([] { return std::optional<std::string>(); });
  scope.use_future([&] { return watch_identity_warnings(props.session, props.room_id, warnings); });

  // Reading the signal here ties the component to it, so each list the watch sets leads to a new
  // render. The hooks stand above the early return so that they run in the same order whether or
  // not there are warnings.
  const auto& list = warnings();
  if (list.empty()) return Node();
  auto spawner = scope.spawner();
  auto session = props.session;
  auto on_verify = props.on_verify;
  std::vector<Node> banners;
  for (const IdentityWarning& warning : list) {
    const std::string name = modals::user_localpart(warning.user_id);
    // An empty optional equals no string, so nothing is disabled at rest. With warnings for @a:x
    // and @b:x and `acting_on` holding @a:x, both buttons of the first banner are disabled and
    // those of the second stay usable.
    const bool busy = acting_on() == warning.user_id;
    auto title = warning.was_verified ? i18n::tr("{} is no longer verified.", {name})
                                      : i18n::tr("{}'s identity changed.", {name});
    // Both texts begin with a space because this span directly follows the title's, and the two
    // would otherwise run together.
    auto detail = i18n::tr_string(warning.was_verified
                                      ? " Their identity changed after you verified them. Verify them again to keep "
                                        "the conversation trusted."
                                      : " They may have reset their encryption on a new device. If you weren't "
                                        "expecting this, verify them before sharing anything sensitive.");
    // The handlers run after this render has returned, so they own copies of what they need;
    // `warning` is only a reference into the current list. The ID is set before the spawn, so the
    // task's reset comes after it.
    auto acknowledge = [spawner, session, acting_on, user_id = warning.user_id](const Event&) {
      acting_on.set(user_id);
      spawner.spawn(acknowledge_identity_task(user_id, session, acting_on));
    };
    auto verify = [spawner, session, on_verify, acting_on, user_id = warning.user_id](const Event&) {
      acting_on.set(user_id);
      spawner.spawn(verify_member_task(user_id, session, on_verify, acting_on));
    };
    // Keyed by user ID, so a banner is matched to the same member when others appear or vanish
    // around it, rather than by its position.
    banners.push_back(el("div")
                          .attr("class", "banner warn identity-warning")
                          .child(avatar::icon(avatar::IconKind::ShieldAlert))
                          .child(el("span")
                                     .attr("class", "banner-text")
                                     .child(el("strong").child(text(std::move(title))))
                                     .child(el("span").attr("class", "banner-detail").child(text(std::move(detail)))))
                          .child(el("button")
                                     .attr("class", "banner-btn ghost")
                                     .flag("disabled", busy)
                                     .on("click", acknowledge)
                                     .child(text(i18n::tr_string("OK"))))
                          .child(el("button")
                                     .attr("class", "banner-btn")
                                     .flag("disabled", busy)
                                     .on("click", verify)
                                     .child(text(i18n::tr_string("Verify"))))
                          .key(warning.user_id));
  }
  return reactive::fragment(std::move(banners));
}

}  // namespace zirk::app::trust
