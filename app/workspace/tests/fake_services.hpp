/*
 * Stands in for the services the workspace awaits, driven by plain fields and watch channels. A
 * test sets the fields or sends on a channel, and the overrides read them when their coroutine
 * runs. Counters and vectors record what was asked, so a test can check the calls as well as what
 * the window shows. The plain fields have no lock, so the test and the coroutines have to share
 * one thread.
 */
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "app/workspace/services.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace zirk::app::workspace::testing {

using namespace std::chrono_literals;

// A flow the verification dialog would draw, of a request the client never saw; the workspace only stores it.
inline Flow stand_in_flow(boost::asio::any_io_executor executor, std::string flow_id) {
  // The id is copied into the view here and moved into the request below, its last use.
  core::verification::VerificationView view{.phase = core::verification::Waiting{}, .flow_id = flow_id};
  // Captures nothing, so the coroutine needs no closure when it runs after this function has
  // returned.
  auto idle = []() -> boost::asio::awaitable<void> { co_return; };
  // Only the receiving end of the view's channel is kept, so the view stays at Waiting.
  return Flow{
      .view = runtime::watch_channel(view).second,
      .sas = std::make_shared<core::verification::SasSlot>(),
      .driver = std::make_shared<runtime::JoinHandle<void>>(runtime::spawn(std::move(executor), idle())),
      .request = core::verification::VerificationRequest(nullptr, "@alice:localhost", std::move(flow_id)),
  };
}

// The client core's operations that are not built into this program yet, and the desktop's notification server, as
// channels and queues the test drives. The sync watch mirrors a channel the test sends on, as the real loop would.
class FakeServices final : public Services {
 public:
  boost::asio::awaitable<void> session_watch(Session, reactive::Signal<SyncState> sync_state, SignedOut) override {
    auto receiver = sync.second;
    // Publishes before the first wait, so a state sent before the watch began still reaches the
    // signal.
    do {
      sync_state.update([&](SyncState& state) { state = *receiver.borrow(); });
    } while (co_await receiver.changed());
  }
  boost::asio::awaitable<void> logout(Session, SignedOut signed_out) override {
    ++logouts;
    signed_out(std::nullopt);
    co_return;
  }
  runtime::WatchReceiver<RecoveryState> watch_recovery_state(const Session&) override { return recovery.second; }
  runtime::WatchReceiver<DeviceVerificationState> watch_device_verification(const Session&) override {
    return device.second;
  }
  boost::asio::awaitable<Result<bool>> ensure_recovery(Session) override {
    ++bring_ups;
    // Answers are used up in order: with an error and then true queued, the first call fails, the
    // second gives true and a third ends here, since front() on an empty deque is undefined.
    if (bring_up_results.empty()) co_return Error("no answer queued");
    auto result = std::move(bring_up_results.front());
    bring_up_results.pop_front();
    co_return result;
  }
  boost::asio::awaitable<std::optional<Flow>> next_verification_request(
      Session, core::verification::VerificationRequestNotice notice) override {
    // A test opts in to an id by adding it to `followable`; a notice with another id yields no
    // flow.
    if (!followable.contains(notice.flow_id)) co_return std::nullopt;
    auto executor = co_await boost::asio::this_coro::executor;
    co_return stand_in_flow(executor, notice.flow_id);
  }
  boost::asio::awaitable<Result<Flow>> request_self_verification(Session) override {
    ++approval_requests;
    // The error is copied, not used up, so later requests fail too until the test clears it.
    // Failed requests are counted as well.
    if (approval_error) co_return Error(*approval_error);
    auto executor = co_await boost::asio::this_coro::executor;
    co_return stand_in_flow(executor, "self");
  }
  boost::asio::awaitable<std::optional<std::string>> load_profile(Session) override {
    ++profile_loads;
    co_return own_avatar;
  }
  boost::asio::awaitable<std::optional<std::size_t>> device_count(Session) override { co_return devices; }
  boost::asio::awaitable<Status> answer_invite(Session, std::string room_id, bool accept) override {
    // Recorded before the wait, so a test can see which answer is pending.
    answers.emplace_back(room_id, accept);
    // Held until the test releases it, so that the pending state can be looked at.
    while (!release_answers)
      co_await runtime::sleep(5ms);
    // Read after the wait, so the outcome can still be chosen while the answer is held.
    if (answer_error) co_return Error(*answer_error);
    co_return Status{};
  }
  std::shared_ptr<call_ui::UploadDestination> upload_destination(Session) override { return nullptr; }
  // Joining fails every time, so no call handle comes from this class and the call methods below
  // need no behaviour.
  boost::asio::awaitable<Result<CallHandle>> join_call(Session, std::string) override {
    co_return Error("this homeserver doesn't advertise a call service (org.matrix.msc4143.rtc_foci)");
  }
  boost::asio::awaitable<void> leave_call(CallHandle) override { co_return; }
  boost::asio::awaitable<void> follow_call(CallHandle, std::function<void(CallStateRef)>) override { co_return; }
  std::string call_room_id(const CallStateRef&) override { return {}; }
  std::optional<core::VideoFrame> latest_frame(const CallHandle&, std::string_view) override { return std::nullopt; }
  boost::asio::awaitable<void> show_notification(std::string title, std::string body) override {
    shown.emplace_back(std::move(title), std::move(body));
    co_return;
  }
  boost::asio::awaitable<void> update_task(reactive::Signal<std::optional<updater::ReadyUpdate>> ready) override {
    // The field is looked at once, when the task runs; an update staged later is not published.
    if (staged_update) ready.set(*staged_update);
    co_return;
  }
  // Installing replaces the test program itself: the workspace's part ends at this call.
  boost::asio::awaitable<Status> install_and_quit(Session, updater::ReadyUpdate update) override {
    installs.push_back(std::move(update));
    if (install_error) co_return Error(*install_error);
    co_return Status{};
  }

  // In this pair and the two below, the test sends on `first` and the workspace gets a copy of
  // `second`.
  std::pair<runtime::WatchSender<SyncState>, runtime::WatchReceiver<SyncState>> sync =
      runtime::watch_channel(SyncState{});
  std::pair<runtime::WatchSender<RecoveryState>, runtime::WatchReceiver<RecoveryState>> recovery =
      runtime::watch_channel(RecoveryState::unknown);
  std::pair<runtime::WatchSender<DeviceVerificationState>, runtime::WatchReceiver<DeviceVerificationState>> device =
      runtime::watch_channel(DeviceVerificationState::unknown);
  std::deque<Result<bool>> bring_up_results;
  int bring_ups = 0;
  std::set<std::string> followable;
  int approval_requests = 0;
  std::optional<std::string> approval_error;
  std::optional<std::string> own_avatar;
  int profile_loads = 0;
  std::optional<std::size_t> devices;
  std::vector<std::pair<std::string, bool>> answers;
  // Set it to false before the invite is answered to keep the answer pending. The wait looks again
  // every 5 ms, so after the release the test has to let time pass, not just run the handlers that
  // are ready.
  bool release_answers = true;
  std::optional<std::string> answer_error;
  std::vector<std::pair<std::string, std::string>> shown;
  int logouts = 0;
  std::optional<updater::ReadyUpdate> staged_update;
  std::vector<updater::ReadyUpdate> installs;
  std::optional<std::string> install_error;
};

}  // namespace zirk::app::workspace::testing
