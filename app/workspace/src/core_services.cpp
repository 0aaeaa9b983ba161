// The workspace's services as the program runs them: the client core and the desktop.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/notify.hpp"
#include "app/workspace/expiry.hpp"
#include "app/workspace/on_workers.hpp"
#include "app/workspace/services.hpp"
#include "app/workspace/update.hpp"
#include "base/log.hpp"
#include "core/devices/devices.hpp"
#include "core/profile/profile.hpp"
#include "core/recovery/recovery.hpp"
#include "core/rooms/rooms.hpp"
#include "core/session/session_file.hpp"
#include "core/timeline/actions.hpp"
#include "core/timeline/timeline.hpp"
#include "core/verification/verification.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"

namespace zirk::app::workspace {

namespace {

// Core operations as the workers run them; the stores they use must not be reached from the interface thread.
boost::asio::awaitable<Status> send(Session session, std::string room_id, std::filesystem::path file) {
  auto opened = co_await core::timeline::open_timeline(session, std::move(room_id));
  if (!opened) co_return std::move(opened).error();
  co_return co_await core::timeline::upload_attachment(opened->timeline, file.string());
}

boost::asio::awaitable<std::optional<Flow>> follow(Session session,
                                                   core::verification::VerificationRequestNotice notice) {
  // The core follows requests from a channel of notices: this one alone, closed behind it.
  auto [sender, receiver] = runtime::broadcast_channel<core::verification::VerificationRequestNotice>(1);
  (void)sender.send(std::move(notice));
  { auto closing = std::move(sender); }
  auto request = co_await core::verification::next_verification_request(session.client, receiver);
  if (!request) co_return std::nullopt;
  co_return core::verification::track_verification(std::move(*request));
}

boost::asio::awaitable<Result<std::vector<core::devices::DeviceInfo>>> list(Session session) {
  co_return co_await core::devices::list_devices(std::move(session));
}

// Built outside the coroutine that uses them: GCC 12 destroys a coroutine parameter twice when a lambda inside the
// coroutine's body captures it.
class SessionUploads final : public call_ui::UploadDestination {
 public:
  explicit SessionUploads(Session session) : session_(std::move(session)) {}

  boost::asio::awaitable<Status> set_avatar(std::filesystem::path file) override {
    co_return co_await on_workers(core::profile::set_avatar(session_, std::move(file)), "avatar task failed");
  }

  boost::asio::awaitable<Status> send_attachment(std::string room_id, std::filesystem::path file) override {
    co_return co_await on_workers(send(session_, std::move(room_id), std::move(file)), "upload task failed");
  }

 private:
  Session session_;
};

class CoreServices final : public Services {
 public:
  boost::asio::awaitable<void> session_watch(Session session, reactive::Signal<SyncState> sync_state,
                                             SignedOut signed_out) override {
    co_await session_watch_task(std::move(session), std::move(sync_state), std::move(signed_out));
  }

  boost::asio::awaitable<void> logout(Session session, SignedOut signed_out) override {
    co_await logout_task(std::move(session), std::move(signed_out));
  }

  runtime::WatchReceiver<RecoveryState> watch_recovery_state(const Session& session) override {
    return core::recovery::watch_recovery_state(session.client);
  }

  runtime::WatchReceiver<DeviceVerificationState> watch_device_verification(const Session& session) override {
    return core::verification::watch_device_verification(session.client);
  }

  boost::asio::awaitable<Result<bool>> ensure_recovery(Session session) override {
    auto outcome =
        co_await on_workers(core::recovery::ensure_recovery(session.client, std::nullopt), "recovery task failed");
    if (!outcome) co_return std::move(outcome).error();
    co_return outcome->can_be_approved;
  }

  boost::asio::awaitable<std::optional<Flow>> next_verification_request(
      Session session, core::verification::VerificationRequestNotice notice) override {
    co_return co_await on_workers_or(follow(std::move(session), std::move(notice)), std::optional<Flow>());
  }

  boost::asio::awaitable<Result<Flow>> request_self_verification(Session session) override {
    co_return co_await on_workers(core::verification::request_self_verification(session.client),
                                  "verification request task failed");
  }

  boost::asio::awaitable<std::optional<std::string>> load_profile(Session session) override {
    co_return co_await on_workers_or(core::profile::load_profile(std::move(session)), std::optional<std::string>());
  }

  boost::asio::awaitable<std::optional<std::size_t>> device_count(Session session) override {
    auto devices = co_await on_workers(list(std::move(session)), "device list task failed");
    if (!devices) co_return std::nullopt;
    co_return devices->size();
  }

  boost::asio::awaitable<Status> answer_invite(Session session, std::string room_id, bool accept) override {
    if (accept)
      co_return co_await on_workers(core::rooms::join_room(std::move(session), std::move(room_id)), "join task failed");
    co_return co_await on_workers(core::rooms::leave_room(session.client, std::move(room_id)), "leave task failed");
  }

  std::shared_ptr<call_ui::UploadDestination> upload_destination(Session session) override {
    return std::make_shared<SessionUploads>(std::move(session));
  }

  // The call core is not part of this build yet: joining fails with a clear error and no call is ever held.
  boost::asio::awaitable<Result<CallHandle>> join_call(Session, std::string) override {
    co_return Error("calls are not available in this version");
  }
  boost::asio::awaitable<void> leave_call(CallHandle) override { co_return; }
  boost::asio::awaitable<void> follow_call(CallHandle, std::function<void(CallStateRef)>) override { co_return; }
  std::string call_room_id(const CallStateRef&) override { return {}; }
  std::optional<core::VideoFrame> latest_frame(const CallHandle&, std::string_view) override { return std::nullopt; }

  boost::asio::awaitable<void> show_notification(std::string title, std::string body) override {
    co_await app::show_notification(std::move(title), std::move(body));
  }

  boost::asio::awaitable<void> update_task(reactive::Signal<std::optional<updater::ReadyUpdate>> ready) override {
    updater::UpdateEnvironment environment;
    environment.network = runtime::executor();
    // A check builds a TLS client, whose trust store takes tens of milliseconds to load: the cycles run on the
    // workers, with their own copy of what is staged, and each newly staged update is handed to the interface thread.
    auto staged = std::make_shared<StagedUpdate>();
    auto interface = co_await boost::asio::this_coro::executor;
    auto current = [staged] {
      std::lock_guard lock(staged->mutex);
      return staged->update;
    };
    auto publish = [staged, interface, ready](updater::ReadyUpdate update) {
      {
        std::lock_guard lock(staged->mutex);
        staged->update = update;
      }
      boost::asio::post(interface, [ready, update = std::move(update)]() mutable { ready.set(std::move(update)); });
    };
    // Named before the await (runtime/COROUTINES.md, rule 2).
    auto task = runtime::spawn(runtime::executor(),
                               updater::update_task(std::move(environment), std::move(current), std::move(publish)));
    auto ended = co_await task.join();
    if (!ended) log::warn("zirk::update", "the update checks ended", {{"error", ended.error().chain_text()}});
  }

  boost::asio::awaitable<Status> install_and_quit(Session session, updater::ReadyUpdate update) override {
    auto executable = co_await runtime::spawn_blocking([&] { return updater::install_update(update); });
    if (!executable) co_return std::move(executable).error();
    // The sync loop and the other long-lived tasks end before the window does, so that nothing writes to the stores
    // while they close.
    if (session.tasks) co_await session.tasks->stop();
    quit_to_relaunch(std::move(*executable), core::session::store_dir_path(session.profile_path));
    co_return Status{};
  }

 private:
  struct StagedUpdate {
    std::mutex mutex;
    std::optional<updater::ReadyUpdate> update;
  };
};

}  // namespace

std::shared_ptr<Services> core_services() {
  static const auto services = std::make_shared<CoreServices>();
  return services;
}

}  // namespace zirk::app::workspace
