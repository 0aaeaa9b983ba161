#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "app/notify.hpp"
#include "app/workspace/expiry.hpp"
#include "app/workspace/services.hpp"
#include "base/try.hpp"
#include "core/devices/devices.hpp"
#include "core/profile/profile.hpp"
#include "core/recovery/recovery.hpp"
#include "core/rooms/rooms.hpp"
#include "core/timeline/actions.hpp"
#include "core/timeline/timeline.hpp"
#include "core/verification/verification.hpp"

namespace zirk::app::workspace {

namespace {

// Uploads posted to the page's upload path: the profile picture, or an attachment in a room.
class SessionUploads final : public call_ui::UploadDestination {
 public:
  explicit SessionUploads(Session session) : session_(std::move(session)) {}

  boost::asio::awaitable<Status> set_avatar(std::filesystem::path file) override {
    auto change = core::profile::set_avatar(session_, std::move(file));
    co_return co_await std::move(change);
  }
  boost::asio::awaitable<Status> send_attachment(std::string room_id, std::filesystem::path file) override {
    auto open = core::timeline::open_timeline(session_, std::move(room_id));
    auto timeline = co_await std::move(open);
    if (!timeline) co_return std::move(timeline).error();
    auto upload = core::timeline::upload_attachment(timeline->timeline, file.string());
    co_return co_await std::move(upload);
  }

 private:
  Session session_;
};

class CoreServices final : public Services {
 public:
  boost::asio::awaitable<void> session_watch(Session session, reactive::Signal<SyncState> sync_state,
                                             SignedOut signed_out) override {
    auto watch = session_watch_task(std::move(session), std::move(sync_state), std::move(signed_out));
    co_await std::move(watch);
  }
  boost::asio::awaitable<void> logout(Session session, SignedOut signed_out) override {
    auto task = logout_task(std::move(session), std::move(signed_out));
    co_await std::move(task);
  }

  runtime::WatchReceiver<RecoveryState> watch_recovery_state(const Session& session) override {
    return core::recovery::watch_recovery_state(session.client);
  }
  runtime::WatchReceiver<DeviceVerificationState> watch_device_verification(const Session& session) override {
    return core::verification::watch_device_verification(session.client);
  }
  boost::asio::awaitable<Result<bool>> ensure_recovery(Session session) override {
    auto bring_up = core::recovery::ensure_recovery(session.client, std::nullopt);
    auto outcome = co_await std::move(bring_up);
    if (!outcome) co_return std::move(outcome).error();
    co_return outcome->can_be_approved;
  }
  boost::asio::awaitable<std::optional<Flow>> next_verification_request(
      Session session, core::verification::VerificationRequestNotice notice) override {
    // The core resolves notices from a channel: this one holds the single notice and is closed behind it, so that
    // an unknown or finished request gives none instead of waiting for the next notice.
    auto [sender, receiver] = runtime::broadcast_channel<core::verification::VerificationRequestNotice>(1);
    (void)sender.send(std::move(notice));
    { auto closing = std::move(sender); }
    auto lookup = core::verification::next_verification_request(session.client, receiver);
    auto request = co_await std::move(lookup);
    if (!request) co_return std::nullopt;
    co_return core::verification::track_verification(std::move(*request));
  }
  boost::asio::awaitable<Result<Flow>> request_self_verification(Session session) override {
    auto request = core::verification::request_self_verification(session.client);
    co_return co_await std::move(request);
  }

  boost::asio::awaitable<std::optional<std::string>> load_profile(Session session) override {
    auto load = core::profile::load_profile(std::move(session));
    co_return co_await std::move(load);
  }
  boost::asio::awaitable<std::optional<std::size_t>> device_count(Session session) override {
    auto list = core::devices::list_devices(std::move(session));
    auto devices = co_await std::move(list);
    co_return devices.size();
  }
  boost::asio::awaitable<Status> answer_invite(Session session, std::string room_id, bool accept) override {
    if (accept) {
      auto join = core::rooms::join_room(std::move(session), std::move(room_id));
      co_return co_await std::move(join);
    }
    auto leave = core::rooms::leave_room(session.client, std::move(room_id));
    co_return co_await std::move(leave);
  }
  std::shared_ptr<call_ui::UploadDestination> upload_destination(Session session) override {
    return std::make_shared<SessionUploads>(std::move(session));
  }

  // Calls come with the call core; until then no call can be joined, and so none is ever left or followed.
  boost::asio::awaitable<Result<CallHandle>> join_call(Session, std::string) override {
    co_return Error("calls are not available in this build");
  }
  boost::asio::awaitable<void> leave_call(CallHandle) override { co_return; }
  boost::asio::awaitable<void> follow_call(CallHandle, std::function<void(CallStateRef)>) override { co_return; }
  std::string call_room_id(const CallStateRef&) override { return {}; }
  std::optional<core::VideoFrame> latest_frame(const CallHandle&, std::string_view) override { return std::nullopt; }

  boost::asio::awaitable<void> show_notification(std::string title, std::string body) override {
    auto show = app::show_notification(std::move(title), std::move(body));
    co_await std::move(show);
  }
  boost::asio::awaitable<void> update_task(reactive::Signal<std::optional<updater::ReadyUpdate>> ready) override {
    updater::UpdateEnvironment environment;
    environment.network = co_await boost::asio::this_coro::executor;
    auto task = updater::update_task(
        std::move(environment), [ready] { return ready.peek(); },
        [ready](updater::ReadyUpdate update) { ready.set(std::move(update)); });
    co_await std::move(task);
  }
};

}  // namespace

std::shared_ptr<Services> core_services() {
  return std::make_shared<CoreServices>();
}

}  // namespace zirk::app::workspace
