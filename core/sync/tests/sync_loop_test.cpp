/*
 * Checks how the sync loop publishes its status, backs off after failures and comes to an end.
 * Tests start the loop for alice through start(), inject faults at the homeserver and follow the
 * published state with wait_until(). The wait between retries is replaced by a hook that records
 * the delay and returns at once, so long back-offs take no real time. The loop runs on the runtime
 * while the test thread reads those records, so a mutex guards them. A loop has to end before
 * alice is replaced or the fixture is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/sync/sync.hpp"
#include "runtime/time.hpp"
#include "sync_fixture.hpp"

namespace zirk::core::sync {
namespace {

using testing::block_on;
using namespace std::chrono_literals;

// The prefix limits the fault to sync requests, so logins still succeed. Tests copy it to set how
// many requests fail.
const homeserver::Fault server_error{.path_prefix = "/_matrix/client/v3/sync", .status = 500, .errcode = "M_UNKNOWN"};

class SyncLoopTest : public testing::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    alice.emplace(login("alice", alice_dir.path()));
  }

  // Starts the loop with short long-polls and waits that are only recorded, each with the status published when it
  // began.
  SyncHandle start(std::chrono::milliseconds long_poll = 50ms) {
    SyncOptions options;
    options.long_poll = long_poll;
    // Returning at once lets seven failures, 91 s of back-off in all, pass without a pause. The
    // closure holds `this`, so the loop must not outlive the fixture.
    options.retry_wait = [this](std::chrono::seconds delay) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mutex);
      waits.push_back(delay);
      // The loop is already running before start() sets `watcher`, so an early failure can record
      // a delay without a status. `wait_statuses` may therefore be shorter than `waits`.
      if (watcher) wait_statuses.push_back(watcher->borrow()->status);
      co_return;
    };
    auto handle = start_sync(*alice, first_sync_done, std::move(options));
    std::lock_guard lock(mutex);
    // This copy counts as a receiver of its own and keeps the channel watched after the handle's
    // receiver is gone.
    watcher.emplace(handle.receiver);
    return handle;
  }

  // Waits until the published state satisfies `done`.
  SyncState wait_until(runtime::WatchReceiver<SyncState>& receiver, std::function<bool(const SyncState&)> done) {
    // The closure is a temporary that lives until block_on returns, so its captures stay valid
    // across every suspension of the coroutine.
    auto seen = block_on(runtime::timeout(20s, [&]() -> boost::asio::awaitable<SyncState> {
      for (;;) {
        // The state is copied so that the borrow is over before the co_await below.
        SyncState state = *receiver.borrow();
        if (done(state)) co_return state;
        // A closed channel brings no further state, so the last one is returned whether or not
        // `done` holds for it.
        if (!co_await receiver.changed()) co_return state;
      }
    }()));
    if (!seen) {
      const SyncState now = *receiver.borrow();
      throw std::runtime_error(
          "the sync state never got there; status " + std::to_string(now.status.index()) +
          (std::holds_alternative<Offline>(now.status) ? " " + std::get<Offline>(now.status).error : std::string()) +
          ", waits " + std::to_string(recorded_waits().size()));
    }
    return std::move(*seen);
  }

  // Aborts the loop and waits until it has ended, before the client goes.
  void stop(SyncHandle& handle) {
    handle.task.abort();
    (void)block_on(handle.task.join());
  }

  static bool online(const SyncState& state) { return std::holds_alternative<Online>(state.status); }

  // Returns a copy taken under the lock. Don't call it with `mutex` held, as std::mutex is not
  // recursive; wait_until() calls it too when it times out.
  std::vector<std::chrono::seconds> recorded_waits() {
    std::lock_guard lock(mutex);
    return waits;
  }

  // Optional because login needs the running server, and because a test can put a new client in
  // its place.
  std::optional<matrix::client::Client> alice;
  // Shared with the loop, which sets it. start() doesn't clear it, so it stays true for a later
  // loop in the same test.
  std::shared_ptr<std::atomic<bool>> first_sync_done = std::make_shared<std::atomic<bool>>(false);
  // Guards `waits`, `wait_statuses` and `watcher`.
  std::mutex mutex;
  std::vector<std::chrono::seconds> waits;
  std::vector<SyncStatus> wait_statuses;
  std::optional<runtime::WatchReceiver<SyncState>> watcher;
};

TEST_F(SyncLoopTest, ConnectingOnlineOfflineOnlineWithTheBackOff) {
  auto handle = start();
  EXPECT_TRUE(std::holds_alternative<Connecting>(handle.receiver.borrow()->status));
  wait_until(handle.receiver, online);
  EXPECT_TRUE(first_sync_done->load());

  // Six failures in a row: the waits double up to 30 s.
  auto fault = server_error;
  fault.count = 7;
  server.inject_fault(fault);
  // Both conditions are needed: right after the injection the state is still Online from before,
  // and the seventh wait is recorded while it is Offline.
  wait_until(handle.receiver, [&](const SyncState& s) { return online(s) && recorded_waits().size() == 7; });
  // Each delay doubles the one before, and 16 s doubled would be 32 s, so it is capped at 30 s and
  // stays there.
  EXPECT_EQ(recorded_waits(), (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  {
    std::lock_guard lock(mutex);
    // Offline, with the server's error code in its text, must already be published when a wait
    // begins.
    for (const SyncStatus& status : wait_statuses) {
      ASSERT_TRUE(std::holds_alternative<Offline>(status));
      EXPECT_NE(std::get<Offline>(status).error.find("M_UNKNOWN"), std::string::npos)
          << std::get<Offline>(status).error;
    }
  }

  // A success starts the waits over.
  fault.count = 2;
  server.inject_fault(fault);
  wait_until(handle.receiver, [&](const SyncState& s) { return online(s) && recorded_waits().size() == 9; });
  EXPECT_EQ(recorded_waits(), (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 1s, 2s}));
  stop(handle);
}

TEST_F(SyncLoopTest, AFailedFirstSyncIsRetriedAndTheFlagWaitsForSuccess) {
  auto fault = server_error;
  fault.count = 2;
  // Injected before the loop starts, so its very first sync fails; the third one succeeds.
  server.inject_fault(fault);
  auto handle = start();
  wait_until(handle.receiver, online);
  EXPECT_EQ(recorded_waits(), (std::vector<std::chrono::seconds>{1s, 2s}));
  EXPECT_TRUE(first_sync_done->load());
  stop(handle);
}

TEST_F(SyncLoopTest, OtherErrorsAreRetriedNeverEnded) {
  struct Case {
    const char* name;
    homeserver::Fault fault;
  };
  const Case cases[] = {
      {"forbidden", {.path_prefix = "/_matrix/client/v3/sync", .status = 403, .errcode = "M_FORBIDDEN"}},
      {"server error", server_error},
      // The HTTP client tries a dropped keep-alive connection once more on a new one.
      {"connection dropped", {.path_prefix = "/_matrix/client/v3/sync", .count = 2, .drop = true}},
  };
  auto handle = start();
  wait_until(handle.receiver, online);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the injection, so it is the index of the first wait this case causes. That wait
    // is 1 s again because the loop was Online in between.
    const auto before = recorded_waits().size();
    server.inject_fault(c.fault);
    wait_until(handle.receiver, [&](const SyncState& s) { return online(s) && recorded_waits().size() > before; });
    EXPECT_EQ(recorded_waits()[before], 1s);
  }
  stop(handle);
}

TEST_F(SyncLoopTest, ARejectedTokenEndsTheLoopAsSessionExpired) {
  struct Case {
    const char* name;
    std::function<void()> reject;
  };
  // The lambdas read alice's session only when called, so they see the client logged in for their
  // own case. The second case leaves unused sync faults at the server and so has to stay last.
  const Case cases[] = {
      {"signed out elsewhere (soft logout)",
       [&] { server.expire_token(alice->session()->access_token, /*refresh_token_too=*/true); }},
      // Every sync refused, however often the client refreshes its token.
      {"unknown token",
       [&] {
         server.inject_fault(
             {.path_prefix = "/_matrix/client/v3/sync", .count = 1000, .status = 401, .errcode = "M_UNKNOWN_TOKEN"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh login, as the one before lost its session. The stores go to
    // subdirectories because SetUp already uses the directory itself. Replacing the client is
    // possible here because the previous loop was joined.
    alice.emplace(login("alice", c.name == cases[0].name ? alice_dir.path() / "a" : alice_dir.path() / "b"));
    auto handle = start();
    wait_until(handle.receiver, online);
    c.reject();
    auto state = wait_until(handle.receiver,
                            [](const SyncState& s) { return std::holds_alternative<SessionExpired>(s.status); });
    // No stop() is needed: the loop ends by itself, without an abort.
    EXPECT_TRUE(block_on(handle.task.join()));
    // Nothing follows: the channel is closed, the last value stays.
    EXPECT_FALSE(block_on(handle.receiver.changed()));
    EXPECT_TRUE(std::holds_alternative<SessionExpired>(handle.receiver.borrow()->status));
    // A rejected token must not lead to a single retry wait.
    EXPECT_TRUE(recorded_waits().empty());
  }
}

TEST_F(SyncLoopTest, TheLoopEndsWhenNobodyWatches) {
  auto handle = start();
  wait_until(handle.receiver, online);
  {
    // The loop's hook reads `watcher` under the same lock.
    std::lock_guard lock(mutex);
    watcher.reset();
  }
  // Moved out first, so that replacing the handle drops only its receiver and doesn't abort the
  // loop.
  auto task = std::move(handle.task);
  // The assignment drops the last receiver of the loop's channel. The new handle holds a task that
  // finishes at once and a receiver of an unrelated channel; its lambda captures nothing, so
  // nothing dangles once the closure is gone.
  handle = SyncHandle{runtime::spawn(runtime::executor(), []() -> boost::asio::awaitable<void> { co_return; }()),
                      runtime::watch_channel(SyncState{}).second};
  EXPECT_TRUE(block_on(runtime::timeout(20s, task.join())));
}

TEST_F(SyncLoopTest, DroppingTheHandleStopsTheLoop) {
  auto fault = server_error;
  // Enough failures to keep the loop retrying, with waits that return at once, when the handle
  // goes.
  fault.count = 1000;
  server.inject_fault(fault);
  std::optional<runtime::WatchReceiver<SyncState>> kept;
  {
    auto handle = start();
    // With a receiver still alive the loop can't end for want of watchers, so only the dropped
    // handle can stop it.
    kept.emplace(handle.receiver);
  }
  // The loop's sender goes with the aborted task, so the kept receiver sees the channel close.
  auto closed = block_on(runtime::timeout(20s, [&]() -> boost::asio::awaitable<bool> {
    // Updates not yet seen make changed() return true; the first false means the channel has
    // closed.
    while (co_await kept->changed()) {
    }
    co_return true;
  }()));
  EXPECT_TRUE(closed);
}

// The abort lands at any step of a cycle: waiting for the server, or applying the response on the blocking pool.
TEST_F(SyncLoopTest, DroppingTheHandleMidSyncStopsTheLoop) {
  for (auto hold : {0ms, 3ms, 7ms, 15ms, 30ms, 60ms, 100ms}) {
    SCOPED_TRACE(hold.count());
    std::optional<runtime::WatchReceiver<SyncState>> kept;
    {
      // A 1 ms long-poll makes the cycles short, so the different hold times reach different steps
      // of them. Each pass starts a new loop on the same client, after the previous one's channel
      // has closed.
      auto handle = start(1ms);
      wait_until(handle.receiver, online);
      kept.emplace(handle.receiver);
      std::this_thread::sleep_for(hold);
    }
    auto closed = block_on(runtime::timeout(5s, [&]() -> boost::asio::awaitable<bool> {
      while (co_await kept->changed()) {
      }
      co_return true;
    }()));
    EXPECT_TRUE(closed);
  }
}

}  // namespace
}  // namespace zirk::core::sync
