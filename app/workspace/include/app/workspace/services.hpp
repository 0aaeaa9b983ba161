#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/call_ui/upload.hpp"
#include "app/workspace/expiry.hpp"
#include "base/result.hpp"
#include "core/call/video_frames.hpp"
#include "core/session/session.hpp"
#include "core/sync/sync_state.hpp"
#include "core/verification/verification.hpp"
#include "matrix/client/encryption.hpp"
#include "reactive/signal.hpp"
#include "runtime/watch.hpp"
#include "updater/check.hpp"

namespace zirk::core::call {
class CallHandle;
struct CallState;
}  // namespace zirk::core::call

// What the workspace's tasks and components await of the client core and the desktop, behind one interface: the
// program runs `core_services()`; a test replaces what cannot run in it (such as the desktop's notification server).
// Every operation is awaited on the interface thread.
namespace zirk::app::workspace {

using core::session::Session;
using core::sync::SyncState;
using core::verification::DeviceVerificationState;
using RecoveryState = matrix::client::RecoveryState;
// A followed verification; the verification dialog draws it.
using Flow = core::verification::VerificationFlow;
// The joined call and its latest state, as the call core provides them; compared by identity.
using CallHandle = std::shared_ptr<core::call::CallHandle>;
using CallStateRef = std::shared_ptr<const core::call::CallState>;

class Services {
 public:
  virtual ~Services() = default;

  // Runs the sync loop for the session, copying every state into `sync_state`; an expired session is signed out
  // and reported through `signed_out`. Ends the loop when the task is cancelled.
  virtual boost::asio::awaitable<void> session_watch(Session session, reactive::Signal<SyncState> sync_state,
                                                     SignedOut signed_out) = 0;
  // Ends the session at the server, removes the local data and reports through `signed_out` without a notice.
  virtual boost::asio::awaitable<void> logout(Session session, SignedOut signed_out) = 0;

  virtual runtime::WatchReceiver<RecoveryState> watch_recovery_state(const Session& session) = 0;
  virtual runtime::WatchReceiver<DeviceVerificationState> watch_device_verification(const Session& session) = 0;
  // Brings recovery and key backup up; gives whether another device of the account can approve this one.
  virtual boost::asio::awaitable<Result<bool>> ensure_recovery(Session session) = 0;
  // Follows the request a notice names; none when it is unknown, finished or its sender is no user ID.
  virtual boost::asio::awaitable<std::optional<Flow>> next_verification_request(
      Session session, core::verification::VerificationRequestNotice notice) = 0;
  // Asks the account's other devices to approve this one.
  virtual boost::asio::awaitable<Result<Flow>> request_self_verification(Session session) = 0;

  // The account's own avatar mxc URL; none without one or when the request fails.
  virtual boost::asio::awaitable<std::optional<std::string>> load_profile(Session session) = 0;
  // How many devices the account has; none when the list could not be read.
  virtual boost::asio::awaitable<std::optional<std::size_t>> device_count(Session session) = 0;
  // Joins (accept) or leaves (decline) the room of an invitation; a server's channels are joined after it.
  virtual boost::asio::awaitable<Status> answer_invite(Session session, std::string room_id, bool accept) = 0;
  // Where files posted to the upload path go.
  virtual std::shared_ptr<call_ui::UploadDestination> upload_destination(Session session) = 0;

  // Joins the room's call, with the synthetic tone when the environment asks for it.
  virtual boost::asio::awaitable<Result<CallHandle>> join_call(Session session, std::string room_id) = 0;
  // Leaves the call; never fails (a membership that cannot be withdrawn is logged).
  virtual boost::asio::awaitable<void> leave_call(CallHandle call) = 0;
  // Hands `on_state` the call's current state and each later one; returns after handing over the state of a call
  // that ended or was left, or when the call's channel closed.
  virtual boost::asio::awaitable<void> follow_call(CallHandle call, std::function<void(CallStateRef)> on_state) = 0;
  virtual std::string call_room_id(const CallStateRef& state) = 0;
  // The newest frame of a video of the call; none without one.
  virtual std::optional<core::VideoFrame> latest_frame(const CallHandle& call, std::string_view key) = 0;

  // Shows a desktop notification; a failure is logged there, never reported.
  virtual boost::asio::awaitable<void> show_notification(std::string title, std::string body) = 0;
  // Checks for updates now and every four hours, publishing each newly staged one.
  virtual boost::asio::awaitable<void> update_task(reactive::Signal<std::optional<updater::ReadyUpdate>> ready) = 0;
  // Replaces the running program's executable with the staged update, stops the session's tasks and asks the window
  // to close, after which the new build starts in this process's place. Returns the installation's failure, when the
  // executable is left as it was, and nothing has been stopped.
  virtual boost::asio::awaitable<Status> install_and_quit(Session session, updater::ReadyUpdate update) = 0;
};

// The program's services, on the client core and the desktop.
std::shared_ptr<Services> core_services();

}  // namespace zirk::app::workspace
