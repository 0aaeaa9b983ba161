#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/workspace/modal.hpp"
#include "app/workspace/services.hpp"
#include "core/notify/message_notification.hpp"
#include "reactive/page.hpp"
#include "reactive/signal.hpp"

// The workspace's background tasks that follow the encryption state and the message notifications. Each runs on
// the interface thread as a task of the workspace, which cancels it when it unmounts; each writes only the signals
// it was given.
namespace zirk::app::workspace {

// Creates the empty marker "seen-<name>" in the profile directory; true unless it existed. A marker that cannot be
// created counts as created: the one-time step then repeats rather than never happening.
bool mark_seen(const std::filesystem::path& profile_dir, std::string_view name);

// Copy every value of the session's recovery state, and of this device's verification state, into the signal.
boost::asio::awaitable<void> recovery_state_task(std::shared_ptr<Services> services, Session session,
                                                 reactive::Signal<RecoveryState> recovery_state);
boost::asio::awaitable<void> verification_state_task(std::shared_ptr<Services> services, Session session,
                                                     reactive::Signal<DeviceVerificationState> device_verification);

// Opens the verification dialog on each incoming request that can be followed, while none is open.
boost::asio::awaitable<void> verification_request_task(std::shared_ptr<Services> services, Session session,
                                                       reactive::Signal<std::optional<Flow>> verification);

// One approval request to the account's other devices: its flow opens the dialog, its failure goes to the error.
boost::asio::awaitable<void> request_verification_task(std::shared_ptr<Services> services, Session session,
                                                       reactive::Signal<std::optional<Flow>> verification,
                                                       reactive::Signal<std::optional<std::string>> workspace_error);

struct EncryptionSetup {
  reactive::Signal<std::optional<bool>> can_be_approved;
  reactive::Signal<std::optional<Modal>> modal;
  reactive::Signal<std::optional<Flow>> verification;
  std::function<void()> request_approval;
};

// Brings recovery up at once and again each time this device is published as verified; after a successful
// bring-up takes the once-per-profile step: the approval request, or the privacy dialog as a welcome.
boost::asio::awaitable<void> encryption_setup_task(std::shared_ptr<Services> services, Session session,
                                                   EncryptionSetup setup);

// The title of a message's desktop notification: the sender alone for a direct message, else "{} · #{}".
std::string notification_title(const core::notify::MessageNotification& notification);

// Whether the page has the focus and is visible, asked anew: an evaluation that fails or answers anything but true
// counts as not focused.
boost::asio::awaitable<bool> page_has_focus(reactive::Page page);

// Shows each message notification unless the page is focused and visible on that very room.
boost::asio::awaitable<void> notification_task(std::shared_ptr<Services> services, Session session,
                                               reactive::Signal<std::optional<std::string>> selected_room,
                                               reactive::Page page);

struct CallSignals {
  reactive::Signal<CallHandle> active_call;
  reactive::Signal<CallStateRef> call_state;
  reactive::Signal<bool> joining_call;
  reactive::Signal<std::optional<std::string>> workspace_error;
};

// Leaves the current call, if any, joins the room's call and mirrors its state until it is over; only the task of
// the current call clears it then.
boost::asio::awaitable<void> join_call_task(std::shared_ptr<Services> services, Session session, CallSignals call,
                                            std::string room_id);

}  // namespace zirk::app::workspace
