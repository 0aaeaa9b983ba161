/*
 * Shows the workspace dialogs and runs what they submit. A filled slot becomes a ModalHost, which
 * on each render gathers its mount-time copies, handlers and signals in a HostContext, picks a
 * body by the modal's alternative and wraps it in a form over an overlay. Submitting the form
 * reads the fields "a" and "b", builds a coroutine for the modal and spawns it with the dialog
 * marked busy. The running action reports back through the signals of ModalState, whose changes
 * render the dialog again, and through the handlers it was given.
 */
#include "app/modals/host.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "app/avatar/avatar.hpp"
#include "app/avatar/icon.hpp"
#include "app/i18n/errors.hpp"
#include "app/i18n/translate.hpp"
#include "app/modals/deletion.hpp"
#include "app/modals/protection.hpp"
#include "app/modals/verify.hpp"
#include "app/workspace/on_workers.hpp"
#include "core/profile/profile.hpp"
#include "core/rooms/dialog_action.hpp"
#include "host_context.hpp"
#include "platform/credentials.hpp"

namespace zirk::app::modals {

namespace {

using avatar::icon;
using avatar::IconKind;
using core::rooms::DialogKind;
using core::rooms::DialogTarget;
using reactive::el;
using reactive::Event;
using reactive::Node;
using reactive::text;

// Turns the open modal into the target that run_modal_action takes. There is no generic overload,
// so std::visit stops compiling when Modal gains an alternative without one here. That is also why
// DeleteAccount has an entry although submit_modal branches off before it visits.
struct TargetOf {
  DialogTarget operator()(const workspace::modal::CreateServer&) const { return {DialogKind::create_server}; }
  DialogTarget operator()(const workspace::modal::CreateChannel& m) const {
    return {DialogKind::create_channel, m.space_id};
  }
  // The room id is the third member, so the space id before it has to be given as an empty value.
  DialogTarget operator()(const workspace::modal::Invite& m) const { return {DialogKind::invite, {}, m.room_id}; }
  DialogTarget operator()(const workspace::modal::NewDm&) const { return {DialogKind::new_dm}; }
  DialogTarget operator()(const workspace::modal::LeaveServer& m) const {
    return {DialogKind::leave_server, m.space_id};
  }
  DialogTarget operator()(const workspace::modal::Security&) const { return {DialogKind::security}; }
  DialogTarget operator()(const workspace::modal::Protection&) const { return {DialogKind::protection}; }
  DialogTarget operator()(const workspace::modal::DeleteAccount&) const { return {DialogKind::delete_account}; }
  DialogTarget operator()(const workspace::modal::SignOut&) const { return {DialogKind::sign_out}; }
};

// Adapts i18n::tr to the callback the action gets, which passes owned strings. The views point
// into `args`, which lives until the return.
std::string translate(std::string_view english, std::vector<std::string> args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return i18n::tr(english, std::span<const std::string_view>(views));
}

// Everything an action needs, handed to its coroutine in one piece.
struct ActionInput {
  Session session;
  DialogTarget target;
  // What the user typed in the fields named "a" and "b". The meaning depends on the target: for a
  // new channel they are its name and its topic, for an invite "a" is the username.
  std::string a;
  std::string b;
  core::rooms::DialogHost host;
};

// The shared pointer is a by-value parameter, so it stays in this coroutine's frame and keeps the
// session, target, texts and handlers alive until the inner action has ended.
boost::asio::awaitable<Status> dialog_action(std::shared_ptr<ActionInput> input) {
  auto action = core::rooms::run_modal_action(platform::secret_service(), input->session, input->target, input->a,
                                              input->b, input->host);
  co_return co_await std::move(action);
}

// Takes the state by value because it runs on after the submit handler has returned. Success sets
// no line and closes nothing here; that is left to the handlers the action holds.
boost::asio::awaitable<void> finish_modal_action(boost::asio::awaitable<Status> action, ModalState state) {
  Status result = co_await std::move(action);
  state.busy.set(false);
  if (!result) state.error.set(i18n::friendly_error(result.error()));
}

boost::asio::awaitable<std::optional<std::string>> own_avatar_url(Session session) {
  auto load = core::profile::load_profile(std::move(session));
  co_return co_await workspace::on_workers_or(std::move(load), std::optional<std::string>());
}

// The submit flow: ignored while busy; otherwise the fields are read as typed and the action starts.
void submit_modal(const HostContext& host, const Event& event) {
  if (host.state.busy.peek()) return;
  std::string a = event.form_value("a");
  std::string b = event.form_value("b");
  const auto& props = host.props;
  // Deletion has its own coroutine, which takes the two typed texts and the handler directly, so
  // it returns before a DialogHost is built.
  if (std::holds_alternative<workspace::modal::DeleteAccount>(host.modal)) {
    start_modal_action(host, delete_account_action(host.session, std::move(a), std::move(b), props.on_account_deleted));
    return;
  }
  // The closures below outlive this call, while `host` is only a reference. They therefore capture
  // copies of the signal handles and the page.
  ModalState state = host.state;
  reactive::Page page = host.page;
  auto input = std::make_shared<ActionInput>(ActionInput{
      .session = host.session,
      .target = std::visit(TargetOf{}, host.modal),
      .a = std::move(a),
      .b = std::move(b),
      .host = core::rooms::DialogHost{
          .on_navigate = [on_navigate = props.on_navigate](
                             std::optional<std::string> server,
                             std::optional<std::string> room) { on_navigate(std::move(server), std::move(room)); },
          .set_info = [state](std::string info) { state.info.set(std::move(info)); },
          .run_script = [page](std::string script) { page.run(std::move(script)); },
          .on_account_deleted = [f = props.on_account_deleted] { f(); },
          .on_close = [f = props.on_close] { f(); },
          .on_sign_out = [f = props.on_sign_out] { f(); },
          .stop_sync = {},
          .tr = translate,
      },
  });
  start_modal_action(host, dialog_action(std::move(input)));
}

}  // namespace

// Busy is raised here and not inside the task, so a second submit that arrives before the task
// first runs already meets the check in submit_modal. The awaitable starts lazily: nothing of the
// action runs until finish_modal_action awaits it.
void start_modal_action(const HostContext& host, boost::asio::awaitable<Status> action) {
  host.state.busy.set(true);
  host.state.error.set(std::nullopt);
  host.state.info.set(std::nullopt);
  host.spawner.spawn(finish_modal_action(std::move(action), host.state));
}

// Busy is read here, during the body's render, so a change of it renders the buttons again with
// the new value.
Node actions(const HostContext& host, std::string_view label, bool danger, std::string_view cancel_label) {
  return reactive::component(Actions, ActionsProps{
                                          .label = std::string(label),
                                          .cancel_label = std::string(cancel_label),
                                          .on_cancel = host.props.on_close,
                                          .busy = host.state.busy(),
                                          .danger = danger,
                                      });
}

Node Actions(reactive::Scope&, const ActionsProps& props) {
  auto cancel = props.on_cancel;
  // An empty label stands for "Cancel"; the invite body passes "Done" instead. Both branches give
  // a view, and the second points into `props`, which outlives it.
  std::string_view cancel_label = props.cancel_label.empty() ? std::string_view("Cancel") : props.cancel_label;
  // The submit button has no click handler: it submits the form that ModalHost puts around the
  // body. Cancel needs its explicit type "button", as a button inside a form submits by default.
  // Only the submit button is disabled while busy, so the dialog can still be cancelled.
  return el("div")
      .attr("class", "dialog-actions")
      .child(el("button")
                 .attr("type", "button")
                 .attr("class", "secondary")
                 .on("click", [cancel](const Event&) { cancel(); })
                 .child(text(i18n::tr_string(cancel_label))))
      .child(el("button")
                 .attr("type", "submit")
                 .attr("class", props.danger ? "danger-fill" : "primary")
                 .flag("disabled", props.busy)
                 .child(text(i18n::tr_string(props.busy ? std::string_view("Working…") : props.label))));
}

Node ModalHost(reactive::Scope& scope, const ModalHostProps& props) {
  // The initialisers run at mount, and peeking returns the same stored values on later renders. An
  // open dialog thus keeps its state signals and the session and modal it was opened with, even if
  // the props change.
  auto state = scope.use_signal([] { return ModalState{}; }).peek();
  auto session = scope.use_signal([&] { return props.session; }).peek();
  auto modal = scope.use_signal([&] { return props.modal; }).peek();
  // Read again after the picture changed, so that the dialog shows the new one.
  auto own_profile = scope.use_resource([session] {
    (void)avatar::AVATAR_REVISION();
    return own_avatar_url(session);
  });

  // The picture has two levels of optional: the outer is empty while the profile loads, the inner
  // when there is no picture. value_or folds both into "no picture".
  HostContext host{
      .session = session,
      .modal = modal,
      .props = props,
      .state = state,
      .spawner = scope.spawner(),
      .page = scope.page(),
      .own_avatar = own_profile().value_or(std::nullopt),
  };

  Node body;
  if (const auto* protection = std::get_if<workspace::modal::Protection>(&modal)) {
    // Device and recovery state come from the current props and not from mount-time copies, so the
    // dialog follows them when new props arrive.
    body = reactive::component(Protection, ProtectionProps{
                                               .session = session,
                                               .on_approve = props.on_approve,
                                               .welcome = protection->welcome,
                                               .device_state = props.device_state,
                                               .recovery_state = props.recovery_state,
                                           });
  } else if (std::holds_alternative<workspace::modal::Security>(modal) ||
             std::holds_alternative<workspace::modal::DeleteAccount>(modal) ||
             std::holds_alternative<workspace::modal::SignOut>(modal)) {
    body = account_dialog_body(host);
  } else {
    body = room_dialog_body(host);
  }

  auto close = props.on_close;
  auto on_close = [close](const Event&) { close(); };
  // The submit handler holds its own copy of `host`, as it runs after this render has returned.
  // Default prevention keeps the browser from submitting the form itself. The empty click handler
  // is needed too: without it a click inside the form would bubble up to the overlay, whose
  // handler closes the dialog.
  auto form = el("form")
                  .attr("class", "dialog form-dialog")
                  .attr("role", "dialog")
                  .on("submit", [host](const Event& event) { submit_modal(host, event); }, {.prevent_default = true})
                  .on("click", [](const Event&) {}, {.stop_propagation = true})
                  .child(el("button")
                             .attr("type", "button")
                             .attr("class", "icon-btn dialog-close")
                             .attr("title", i18n::tr_string("Close"))
                             .on("click", on_close)
                             .child(icon(IconKind::X)))
                  .child(std::move(body));
  // Reading the signal here ties the render to it, so an error set later by the task appears
  // without further work. The info line below works the same way, fed by the action's set_info
  // handler.
  if (const auto& error = state.error()) {
    std::move(form).child(el("p").attr("class", "form-error").child(text(*error)));
  }
  if (const auto& info = state.info()) {
    std::move(form).child(el("p").attr("class", "form-info").child(icon(IconKind::Check)).child(text(*info)));
  }
  return el("div").attr("class", "overlay").on("click", on_close).child(std::move(form));
}

// An empty slot gives an empty node. Otherwise the modal and the slot's handlers are copied into
// the props, so the dialog doesn't refer back to the slot.
Node dialog_host(const workspace::DialogSlot& slot) {
  const auto& modal = slot.modal.peek();
  if (!modal) return Node();
  return reactive::component(ModalHost, ModalHostProps{
                                            .session = slot.session,
                                            .modal = *modal,
                                            .on_close = slot.close,
                                            .on_navigate = slot.open_room,
                                            .on_open_dialog = slot.open,
                                            .on_approve = slot.approve,
                                            .on_account_deleted = slot.account_deleted,
                                            .on_sign_out = slot.sign_out,
                                            .device_state = slot.device_verification,
                                            .recovery_state = slot.recovery_state,
                                        });
}

// The key is the flow's id because VerifyDialog keeps the flow it was mounted with. A different
// flow gets a different key and so a fresh dialog; without it, the mounted one would go on
// following the old flow.
Node verification_dialog(const workspace::VerificationSlot& slot) {
  const auto& flow = slot.verification.peek();
  if (!flow) return Node();
  return reactive::component(VerifyDialog, VerifyDialogProps{.flow = *flow, .on_close = slot.close})
      .key(flow->flow_id());
}

}  // namespace zirk::app::modals
