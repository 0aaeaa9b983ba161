/*
 * Runs the background coroutines of the workspace, which carry events and results from the
 * services into its signals. Some follow a watch or a subscription until it closes; others carry
 * out one user action and report a failure through the error signal. They share no globals: the
 * signals and the services are handed in by value, and the signals are where tasks and view meet.
 * Marker files in the profile directory keep the automatic encryption prompts from coming back at
 * each start.
 */
#include "app/workspace/tasks.hpp"

#include <fstream>
#include <system_error>
#include <variant>

#include "app/i18n/errors.hpp"
#include "app/i18n/translate.hpp"
#include "base/log.hpp"

namespace zirk::app::workspace {

namespace {

constexpr std::string_view log_target = "zirk::ui";

// Sets the current value first and then again after each change, so the signal doesn't have to
// wait for a change to be right. It ends when changed() gives false.
template <class T>
boost::asio::awaitable<void> mirror(runtime::WatchReceiver<T> receiver, reactive::Signal<T> signal) {
  do {
    // The copy is finished in its own statement, so the borrow is over before the signal is set
    // and before the coroutine waits.
    T value = *receiver.borrow();
    signal.set(std::move(value));
  } while (co_await receiver.changed());
}

}  // namespace

// True the first time a name is asked for in this profile; an empty file such as
// "seen-approval-request" records it. If the check fails, or the file can't be created, the answer
// is true as well, and a later call may say true again.
bool mark_seen(const std::filesystem::path& profile_dir, std::string_view name) {
  auto marker = profile_dir / ("seen-" + std::string(name));
  std::error_code error;
  if (std::filesystem::exists(marker, error)) return false;
  // The temporary stream creates the file and closes it at the end of the statement.
  std::ofstream{marker};
  return true;
}

boost::asio::awaitable<void> recovery_state_task(std::shared_ptr<Services> services, Session session,
                                                 reactive::Signal<RecoveryState> recovery_state) {
  auto follow = mirror(services->watch_recovery_state(session), recovery_state);
  co_await std::move(follow);
}

boost::asio::awaitable<void> verification_state_task(std::shared_ptr<Services> services, Session session,
                                                     reactive::Signal<DeviceVerificationState> device_verification) {
  auto follow = mirror(services->watch_device_verification(session), device_verification);
  co_await std::move(follow);
}

boost::asio::awaitable<void> verification_request_task(std::shared_ptr<Services> services, Session session,
                                                       reactive::Signal<std::optional<Flow>> verification) {
  auto requests = session.verification_requests.subscribe();
  for (;;) {
    auto item = co_await requests.recv();
    // Closed ends the task. Anything that is neither Closed nor a notice leaves the pointer below
    // null and is skipped.
    if (std::holds_alternative<runtime::Closed>(item)) co_return;
    auto* notice = std::get_if<core::verification::VerificationRequestNotice>(&item);
    // A lagging receiver goes on with the oldest notice kept; an open dialog drops the notice unqueued.
    if (notice == nullptr || verification.peek()) continue;
    auto lookup = services->next_verification_request(session, std::move(*notice));
    auto flow = co_await std::move(lookup);
    // The lookup may find no flow; the signal then stays as it is and the task waits for the next
    // notice.
    if (flow) verification.set(std::move(flow));
  }
}

// On success the new flow goes into verification, the same signal that incoming requests use. On
// failure that signal isn't touched and the user gets a readable text in workspace_error.
boost::asio::awaitable<void> request_verification_task(std::shared_ptr<Services> services, Session session,
                                                       reactive::Signal<std::optional<Flow>> verification,
                                                       reactive::Signal<std::optional<std::string>> workspace_error) {
  auto request = services->request_self_verification(std::move(session));
  auto flow = co_await std::move(request);
  if (flow) {
    verification.set(std::move(*flow));
  } else {
    workspace_error.set(i18n::friendly_error(flow.error()));
  }
}

boost::asio::awaitable<void> encryption_setup_task(std::shared_ptr<Services> services, Session session,
                                                   EncryptionSetup setup) {
  // Subscribed before the first bring-up, so that an approval during it still starts the second.
  auto device_state = services->watch_device_verification(session);
  // Each round brings up recovery, shows at most one prompt and then waits until the device
  // becomes verified, which starts the next round. A failed bring-up is only logged and is not
  // tried again before that.
  for (;;) {
    auto bring_up = services->ensure_recovery(session);
    auto can_be_approved = co_await std::move(bring_up);
    if (!can_be_approved) {
      log::warn(log_target, "automatic encryption setup failed", {{"error", can_be_approved.error().chain_text()}});
    } else {
      setup.can_be_approved.set(*can_be_approved);
      if (*can_be_approved) {
        // The order of the tests matters, because mark_seen leaves a file behind. While a
        // verification is open, the first test stops the second, so the prompt isn't used up and
        // can still come in a later round. The modal test below works the same way.
        if (!setup.verification.peek() && mark_seen(session.profile_path, "approval-request")) setup.request_approval();
      } else if (!setup.modal.peek() && mark_seen(session.profile_path, "protection-intro")) {
        setup.modal.set(Modal(modal::Protection{.welcome = true}));
      }
    }
    for (;;) {
      // False means the watch has closed, which ends the task. States other than verified keep it
      // waiting here.
      if (!co_await device_state.changed()) co_return;
      if (*device_state.borrow() == DeviceVerificationState::verified) break;
    }
  }
}

// Gives "Ann" for a direct message and "Ann · #general" for a channel. The two escaped bytes are
// the middle dot in UTF-8.
std::string notification_title(const core::notify::MessageNotification& notification) {
  if (notification.is_direct) return notification.sender_name;
  return notification.sender_name + " \xC2\xB7 #" + notification.room_name;
}

// A failed evaluation or an answer that is no boolean counts as not focused, so in doubt the
// notification is shown.
boost::asio::awaitable<bool> page_has_focus(reactive::Page page) {
  auto eval = page.eval("return document.hasFocus() && document.visibilityState === 'visible'");
  auto answer = co_await std::move(eval);
  co_return answer && answer->is_bool() && answer->get_bool();
}

boost::asio::awaitable<void> notification_task(std::shared_ptr<Services> services, Session session,
                                               reactive::Signal<std::optional<std::string>> selected_room,
                                               reactive::Page page) {
  auto notifications = session.notifications.subscribe();
  for (;;) {
    auto item = co_await notifications.recv();
    if (std::holds_alternative<runtime::Closed>(item)) co_return;
    auto* notification = std::get_if<core::notify::MessageNotification>(&item);
    if (notification == nullptr) continue;
    // Asked anew for each message, since focus can change between two of them. selected_room is
    // read only after the answer has come, so it names the room open at that time.
    auto probe = page_has_focus(page);
    bool focused = co_await std::move(probe);
    // Someone reading this very room needs no notification; a message for any other room does.
    if (focused && selected_room.peek() == notification->room_id) continue;
    auto show = services->show_notification(notification_title(*notification), notification->body);
    co_await std::move(show);
  }
}

// Lives as long as the call: it leaves an earlier one, joins, publishes the handle and follows the
// state to the end. Whoever spawns it has set joining_call; both outcomes of the join clear it.
boost::asio::awaitable<void> join_call_task(std::shared_ptr<Services> services, Session session, CallSignals call,
                                            std::string room_id) {
  // The earlier call's own task clears the signals once it sees that call end.
  if (auto previous = call.active_call.peek()) {
    auto leave = services->leave_call(std::move(previous));
    co_await std::move(leave);
  }
  auto join = services->join_call(std::move(session), std::move(room_id));
  auto joined = co_await std::move(join);
  if (!joined) {
    // Lets the user try again, because the join handler ignores clicks while this flag is true.
    call.joining_call.set(false);
    call.workspace_error.set(i18n::tr("Couldn't join the call: {}", {i18n::friendly_error(joined.error())}));
    co_return;
  }
  CallHandle handle = std::move(*joined);
  // Set before joining_call is cleared, so there is no moment in which the call is neither joining
  // nor active.
  call.active_call.set(handle);
  call.joining_call.set(false);
  auto follow = services->follow_call(handle, [state = call.call_state](CallStateRef s) { state.set(std::move(s)); });
  co_await std::move(follow);
  // A newer call may have replaced this one meanwhile; its state is not this task's to clear.
  if (call.active_call.peek() == handle) {
    call.active_call.set(nullptr);
    call.call_state.set(nullptr);
  }
}

}  // namespace zirk::app::workspace
