/*
 * Shows a device or user verification from request to result. The flow publishes its current view;
 * follow_verification copies each change into a signal, and the dialog draws the heading, text and
 * buttons for that view's phase. A button spawns a task that runs the action on the flow, with
 * busy and error shared through signals. An action's result doesn't choose the next screen: that
 * comes from the flow's next view.
 */
#include "app/modals/verify.hpp"

#include <vector>

#include "app/avatar/icon.hpp"
#include "app/i18n/errors.hpp"
#include "app/i18n/translate.hpp"
#include "app/workspace/on_workers.hpp"

namespace zirk::app::modals {

namespace {

using avatar::icon;
using avatar::IconKind;
using core::verification::VerificationAction;
using core::verification::VerificationView;
using reactive::el;
using reactive::Event;
using reactive::Node;
using reactive::Signal;
using reactive::text;
namespace phase = core::verification;

// What the handlers and tasks need, copied into each of them so that they don't depend on the
// render that made them.
struct DialogState {
  workspace::Flow flow;
  Signal<bool> busy;
  Signal<std::optional<std::string>> error;
  reactive::Callback<void()> on_close;
  reactive::Spawner spawner;
};

// Runs until changed() yields false. The flow is a by-value parameter and stays in this
// coroutine's frame all the while.
boost::asio::awaitable<void> follow_verification(workspace::Flow flow, Signal<VerificationView> view) {
  auto receiver = flow.view;
  while (co_await receiver.changed()) {
    // The view is copied out first, so the borrow ends with this statement and isn't held while
    // set() runs.
    VerificationView next = *receiver.borrow();
    view.set(std::move(next));
  }
}

// Cancelling closes the dialog even if the action failed, so the user isn't kept in it. The close
// comes last, after the signals it may take off screen are set. After the other actions the dialog
// stays open for the phase that follows.
boost::asio::awaitable<void> verification_action_task(DialogState state, VerificationAction action) {
  auto run = core::verification::run_verification_action(state.flow, action);
  auto done = co_await workspace::on_workers(std::move(run), "verification task failed");
  state.busy.set(false);
  if (!done) state.error.set(i18n::friendly_error(done.error()));
  if (action == VerificationAction::cancel) state.on_close();
}

// There is no busy check here, because cancelling must be possible while another action runs. The
// disabled flags on the buttons hold back the rest.
void dispatch_verify_action(const DialogState& state, VerificationAction action) {
  state.busy.set(true);
  state.error.set(std::nullopt);
  state.spawner.spawn(verification_action_task(state, action));
}

// The name used in the texts. For the user's own account with a device "Laptop" it is "your other
// session (Laptop)"; for the user "@bob:example.org" it is "bob".
std::string peer_name(const VerificationView& view) {
  if (view.is_self) {
    if (view.other_device) return i18n::tr("your other session ({})", {*view.other_device});
    return i18n::tr_string("your other session");
  }
  return user_localpart(view.other_user_id);
}

struct Buttons {
  // Refers to a local of VerifyDialog and is valid during the render only, which is why the click
  // handlers copy the state and don't capture `this`.
  const DialogState& state;
  bool busy;

  // With `while_busy` true the button is disabled while an action runs; with false it stays
  // usable. Cancel buttons pass false where the user must be able to leave a step that is taking
  // long.
  Node action(const char* class_name, std::string_view english, VerificationAction code, bool while_busy) const {
    auto button = el("button").attr("class", class_name);
    if (while_busy) std::move(button).flag("disabled", busy);
    return std::move(button)
        .on("click", [state = state, code](const Event&) { dispatch_verify_action(state, code); })
        .child(text(i18n::tr_string(english)));
  }
  // Calls on_close directly and runs no action, as it is used in the two final phases, when there
  // is nothing left to cancel.
  Node close(std::string_view english) const {
    return el("button")
        .attr("class", "primary")
        .on("click", [on_close = state.on_close](const Event&) { on_close(); })
        .child(text(i18n::tr_string(english)));
  }
};

Node row(std::vector<Node> buttons) {
  return el("div").attr("class", "dialog-actions").children(std::move(buttons));
}
Node heading(std::string value) {
  return el("h2").child(text(std::move(value)));
}
Node para(std::string value) {
  return el("p").child(text(std::move(value)));
}
Node wait() {
  return el("div").attr("class", "dialog-wait").child(el("div").attr("class", "spinner"));
}

// The position is the key because the same emoji can occur twice in one sequence, so its symbol
// wouldn't be unique.
Node render_sas_item(std::size_t position, const core::verification::SasEmoji& emoji) {
  return el("div")
      .attr("class", "sas-item")
      .child(el("div").attr("class", "sas-symbol").child(text(emoji.symbol)))
      .child(el("div").attr("class", "sas-name").child(text(emoji.description)))
      .key(std::to_string(position));
}

// Returns the dialog's children for the current phase. The last branch takes whatever phase isn't
// named before it and reads `reason`, so a new phase without that member fails to compile here.
std::vector<Node> phase_content(const VerificationView& view, const Buttons& b) {
  const std::string peer = peer_name(view);
  return std::visit(
      [&](const auto& p) -> std::vector<Node> {
        using P = std::decay_t<decltype(p)>;
        // Both answers are disabled while one is being sent. "Decline" runs the cancel action, so
        // it closes the dialog as well.
        if constexpr (std::is_same_v<P, phase::Requested>) {
          return {heading(view.is_self ? i18n::tr_string("Verification request")
                                       : i18n::tr("Verification request from {}", {view.other_user_id})),
                  para(i18n::tr("Verify {} so messages between you stay trusted. You'll compare a short sequence on "
                                "both screens.",
                                {peer})),
                  row({b.action("secondary", "Decline", VerificationAction::cancel, true),
                       b.action("primary", "Accept", VerificationAction::accept, true)})};
        } else if constexpr (std::is_same_v<P, phase::Waiting>) {
          return {heading(i18n::tr("Waiting for {}", {peer})),
                  para(view.is_self ? i18n::tr_string("Open Zirk (or another Matrix client such as Element) on a "
                                                      "device where you're already signed in, and accept the request.")
                                    : i18n::tr("Ask {} to accept the verification request.", {view.other_user_id})),
                  wait(), row({b.action("secondary", "Cancel", VerificationAction::cancel, false)})};
        } else if constexpr (std::is_same_v<P, phase::Ready>) {
          return {heading(i18n::tr_string("Ready to verify")),
                  para(i18n::tr("Both sides are ready. Start the comparison, or wait for {} to start it.", {peer})),
                  row({b.action("secondary", "Cancel", VerificationAction::cancel, false),
                       b.action("primary", "Start comparison", VerificationAction::start_sas, true)})};
        } else if constexpr (std::is_same_v<P, phase::Starting>) {
          // There is nothing to decide during the key exchange, so this phase has no buttons; the
          // cross in the corner still cancels.
          return {heading(i18n::tr_string("Securing the connection")),
                  para(i18n::tr("Exchanging keys with {}…", {peer})), wait()};
        } else if constexpr (std::is_same_v<P, phase::Emojis>) {
          std::vector<Node> grid;
          for (std::size_t i = 0; i < p.emojis.size(); ++i)
            grid.push_back(render_sas_item(i, p.emojis[i]));
          // The numbers are picked by index 0 to 2, so the phase has to carry three of them: 1234,
          // 5678 and 9012 read "Numbers: 1234 · 5678 · 9012". They stand below the emojis as a
          // second form of the comparison.
          auto number = [&](std::size_t i) { return std::to_string(p.decimals[i]); };
          return {heading(i18n::tr("Compare with {}", {peer})),
                  para(i18n::tr_string("Confirm that the symbols below appear on both screens, in the same order.")),
                  el("div").attr("class", "sas-grid").children(std::move(grid)),
                  el("p")
                      .attr("class", "sas-numbers")
                      .child(text(i18n::tr("Numbers: {} · {} · {}", {number(0), number(1), number(2)}))),
                  row({b.action("danger", "They don't match", VerificationAction::mismatch, true),
                       b.action("primary", "They match", VerificationAction::confirm, true)})};
        } else if constexpr (std::is_same_v<P, phase::Confirmed>) {
          return {heading(i18n::tr("Waiting for {}", {peer})),
                  para(i18n::tr_string("Waiting for the other side to confirm…")), wait()};
        } else if constexpr (std::is_same_v<P, phase::Done>) {
          return {el("div").attr("class", "dialog-hero ok").child(icon(IconKind::ShieldCheck)),
                  heading(i18n::tr_string("Verified")),
                  para(view.is_self ? i18n::tr_string("This session is now trusted by your account.")
                                    : i18n::tr("You've verified {}.", {view.other_user_id})),
                  row({b.close("Done")})};
        } else {
          return {el("div").attr("class", "dialog-hero warn").child(icon(IconKind::ShieldAlert)),
                  heading(i18n::tr_string("Verification cancelled")), para(i18n::tr_string(p.reason)),
                  row({b.close("Close")})};
        }
      },
      view.phase);
}

}  // namespace

// Skips all leading "@" and cuts at the first colon. For "@bob:example.org" the start is 1, the
// rest is "bob:example.org" and the colon is at 3, giving "bob". Without a colon, find returns
// npos and substr keeps the whole rest; an empty id or one of "@" alone gives an empty string.
std::string user_localpart(std::string_view user_id) {
  auto start = user_id.find_first_not_of('@');
  if (start == std::string_view::npos) return std::string();
  auto rest = user_id.substr(start);
  return std::string(rest.substr(0, rest.find(':')));
}

Node VerifyDialog(reactive::Scope& scope, const VerifyDialogProps& props) {
  // The flow is fixed at mount, so later props with another flow have no effect on this instance;
  // verification_dialog keys the dialog by flow id for that reason.
  auto flow = scope.use_signal([&] { return props.flow; }).peek();
  // Starts with the flow's current view, so the first render already shows the right phase without
  // waiting for a change.
  auto view = scope.use_signal([&] { return VerificationView(*flow.view.borrow()); });
  auto error = scope.use_signal([] { return std::optional<std::string>(); });
  auto busy = scope.use_signal([] { return false; });
  // The coroutine takes the flow and the signal by value, so it keeps its own copies when this
  // render's locals are gone.
  scope.use_future([&] { return follow_verification(flow, view); });

  DialogState state{.flow = flow, .busy = busy, .error = error, .on_close = props.on_close, .spawner = scope.spawner()};
  const VerificationView& current = view();
  auto dialog = el("div").attr("class", "dialog").attr("role", "dialog");
  const bool finished =
      std::holds_alternative<phase::Done>(current.phase) || std::holds_alternative<phase::Cancelled>(current.phase);
  // Until the end the cross cancels the verification and doesn't merely hide it. In the final
  // phases it is left out, and the button in the content closes the dialog.
  if (!finished) {
    std::move(dialog).child(
        el("button")
            .attr("class", "icon-btn dialog-close")
            .attr("title", i18n::tr_string("Cancel verification"))
            .on("click", [state](const Event&) { dispatch_verify_action(state, VerificationAction::cancel); })
            .child(icon(IconKind::X)));
  }
  std::move(dialog).children(phase_content(current, Buttons{state, busy()}));
  if (const auto& text_of_error = error()) {
    std::move(dialog).child(el("p").attr("class", "form-error").child(text(*text_of_error)));
  }
  // Unlike in ModalHost, the overlay has no click handler, so a stray click beside the dialog
  // doesn't end a running verification.
  return el("div").attr("class", "overlay").child(std::move(dialog));
}

}  // namespace zirk::app::modals
