#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/workspace/services.hpp"
#include "homeserver/homeserver.hpp"
#include "matrix/client/client.hpp"
#include "reactive/headless_host.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "test_support/run_coroutine.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::app::workspace::testing {

using namespace std::chrono_literals;

// A flow the verification dialog would draw, of a request the client never saw; the workspace only stores it.
inline Flow stand_in_flow(boost::asio::any_io_executor executor, std::string flow_id) {
  core::verification::VerificationView view{.phase = core::verification::Waiting{}, .flow_id = flow_id};
  auto idle = []() -> boost::asio::awaitable<void> { co_return; };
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
    do {
      SyncState value = *receiver.borrow();
      sync_state.set(std::move(value));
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
    if (bring_up_results.empty()) co_return Error("no answer queued");
    auto result = std::move(bring_up_results.front());
    bring_up_results.pop_front();
    co_return result;
  }
  boost::asio::awaitable<std::optional<Flow>> next_verification_request(
      Session, core::verification::VerificationRequestNotice notice) override {
    if (!followable.contains(notice.flow_id)) co_return std::nullopt;
    auto executor = co_await boost::asio::this_coro::executor;
    co_return stand_in_flow(executor, notice.flow_id);
  }
  boost::asio::awaitable<Result<Flow>> request_self_verification(Session) override {
    ++approval_requests;
    if (approval_error) co_return Error(*approval_error);
    auto executor = co_await boost::asio::this_coro::executor;
    co_return stand_in_flow(executor, "self");
  }
  boost::asio::awaitable<std::optional<std::string>> load_profile(Session) override { co_return own_avatar; }
  boost::asio::awaitable<std::optional<std::size_t>> device_count(Session) override { co_return devices; }
  boost::asio::awaitable<Status> answer_invite(Session, std::string room_id, bool accept) override {
    answers.emplace_back(room_id, accept);
    // Held until the test releases it, so that the pending state can be looked at.
    while (!release_answers)
      co_await runtime::sleep(5ms);
    if (answer_error) co_return Error(*answer_error);
    co_return Status{};
  }
  std::shared_ptr<call_ui::UploadDestination> upload_destination(Session) override { return nullptr; }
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
  boost::asio::awaitable<void> update_task(reactive::Signal<std::optional<updater::ReadyUpdate>>) override {
    co_return;
  }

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
  std::optional<std::size_t> devices;
  std::vector<std::pair<std::string, bool>> answers;
  bool release_answers = true;
  std::optional<std::string> answer_error;
  std::vector<std::pair<std::string, std::string>> shown;
  int logouts = 0;
};

// A signed-in session of alice on the test homeserver, with a real client on real stores, in a headless window.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.create_user("alice", "alice-password"));
    matrix::client::ClientBuilder builder;
    builder.homeserver_url(server.base_url())
        .store(profile.path() / "store", "a test store passphrase", {.kdf = {.opslimit = 1, .memlimit = 8192}})
        .request_timeout(10s);
    auto client = zirk::testing::run_coroutine(
        io, builder.login_password(io.get_executor(), "alice", "alice-password", "Test PC"));
    if (!client) throw std::runtime_error(client.error().chain_text());
    auto [verification_sender, verification_receiver] =
        runtime::broadcast_channel<core::verification::VerificationRequestNotice>(16);
    auto [notification_sender, notification_receiver] =
        runtime::broadcast_channel<core::notify::MessageNotification>(64);
    session.emplace(Session{
        .profile_path = profile.path(),
        .client = std::move(*client),
        .verification_requests = std::move(verification_sender),
        .notifications = std::move(notification_sender),
        .first_sync_done = std::make_shared<std::atomic<bool>>(false),
    });
  }

  // Runs every ready handler, frames included, until nothing is left to do now.
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
  template <class Done>
  bool run_until(Done done) {
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      io.run_one_for(20ms);
    return done();
  }
  reactive::HeadlessHost& mount(reactive::Node root) {
    host = std::make_unique<reactive::HeadlessHost>(io.get_executor(), std::move(root));
    host->start();
    settle();
    return *host;
  }
  reactive::HeadlessHost::NodeId find(std::string_view selector) {
    auto id = host->find(selector);
    EXPECT_TRUE(id.has_value()) << selector;
    return id.value_or(reactive::HeadlessHost::root);
  }
  std::string text_of(std::string_view selector) { return host->text(find(selector)); }
  std::string class_of(std::string_view selector) { return host->attribute(find(selector), "class").value_or(""); }

  boost::asio::io_context io;
  zirk::testing::TempDir profile{"zirk-workspace-test"};
  homeserver::Homeserver server;
  std::optional<Session> session;
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::unique_ptr<reactive::HeadlessHost> host;
};

}  // namespace zirk::app::workspace::testing

namespace zirk::app::workspace::testing {

// Offers the session and the services to what it holds, as the workspace does.
struct ProvidedProps {
  Session session;
  std::shared_ptr<Services> services;
  reactive::Node children;
  bool operator==(const ProvidedProps&) const = default;
};
inline reactive::Node Provided(reactive::Scope& scope, const ProvidedProps& props) {
  scope.provide_context(props.session);
  scope.provide_context(props.services);
  return props.children;
}

}  // namespace zirk::app::workspace::testing
