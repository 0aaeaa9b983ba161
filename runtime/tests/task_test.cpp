/*
 * Exercises spawned tasks through their handles (dropping, aborting, joining, detaching) and then
 * the hand-off between blocking work and the executor a task runs on. Where timing matters, a task
 * fulfils `started` once its body runs, and the test waits for that before it cancels or releases
 * anything. A guard inside the coroutine fulfils `unwound` when the frame is torn down, and flags
 * are read only after that. Tasks refer to locals of the test, so a test must not return while a
 * task can still touch them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "block_on.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace zirk::runtime {
namespace {

using boost::asio::awaitable;
using std::chrono::hours;
using test_support::block_on;
using test_support::OnUnwind;

TEST(Spawn, DroppedHandleCancelsTheAwaitTheTaskIsSuspendedIn) {
  std::promise<void> started, unwound;
  std::atomic<bool> continued = false;
  auto task = [&]() -> awaitable<void> {
    OnUnwind guard{&unwound};
    started.set_value();
    co_await sleep(hours(1));
    continued = true;
  };
  {
    auto handle = spawn(executor(), task());
    // Without this wait the handle could be dropped before the body ran; the guard would then not
    // exist and the wait on `unwound` could hang.
    started.get_future().wait();
  }
  unwound.get_future().wait();
  EXPECT_FALSE(continued);
}

TEST(Spawn, DroppedHandleStopsABusyTaskAtItsNextAwait) {
  std::promise<void> started, unwound;
  std::atomic<bool> release = false, reached_next_await = false, continued = false;
  auto task = [&]() -> awaitable<void> {
    OnUnwind guard{&unwound};
    started.set_value();
    // A blocking call ignores cancellation; the task must stop at the await after it.
    co_await spawn_blocking([&] {
      while (!release)
        std::this_thread::yield();
    });
    reached_next_await = true;
    co_await sleep(hours(1));
    continued = true;
  };
  {
    auto handle = spawn(executor(), task());
    started.get_future().wait();
  }
  // Set only once the handle is gone, so the cancellation is already requested while the blocking
  // call still spins. Setting it earlier could let the task reach the sleep first, which is the
  // case the previous test covers.
  release = true;
  unwound.get_future().wait();
  EXPECT_TRUE(reached_next_await);
  EXPECT_FALSE(continued);
}

TEST(Spawn, JoinYieldsValueFailureOrCancellation) {
  auto value = spawn(executor(), []() -> awaitable<int> { co_return 42; }());
  auto failure = spawn(executor(), []() -> awaitable<int> {
    throw std::runtime_error("disk on fire");
    // Never reached, but it makes the lambda a coroutine; without it the throw would happen in
    // this thread before `spawn` was called.
    co_return 0;
  }());
  std::promise<void> started;
  auto long_task = [&]() -> awaitable<int> {
    started.set_value();
    co_await sleep(hours(1));
    co_return 1;
  };
  auto aborted = spawn(executor(), long_task());
  started.get_future().wait();
  aborted.abort();

  auto joined = block_on(value.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, 42);
  joined = block_on(failure.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().chain_text(), "disk on fire");
  joined = block_on(aborted.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().chain_text(), "task cancelled");
}

TEST(Spawn, TaskThatCatchesItsCancellationStillStopsAtTheNextAwait) {
  std::promise<void> started;
  auto stubborn = [&]() -> awaitable<void> {
    started.set_value();
    try {
      co_await sleep(hours(1));
    } catch (const boost::system::system_error&) {
    }
    // If catching the exception used up the cancellation, this sleep would last its full hour and
    // the join below would not return.
    co_await sleep(hours(1));
  };
  auto handle = spawn(executor(), stubborn());
  started.get_future().wait();
  handle.abort();
  auto joined = block_on(handle.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().chain_text(), "task cancelled");
}

TEST(Spawn, DetachedTaskOutlivesItsHandle) {
  auto [gate_sender, gate] = oneshot_channel<int>();
  std::promise<int> done;
  {
    // The receiver and the promise are parameters because a coroutine keeps its parameters in its
    // own frame, while captures would die with this temporary lambda at the end of the statement.
    auto handle = spawn(executor(), [](OneshotReceiver<int> gate, std::promise<int>& done) -> awaitable<void> {
      auto value = co_await gate.recv();
      done.set_value(value ? *value : -1);
    }(std::move(gate), done));
    // Without this, leaving the scope would cancel the pending `recv`, and the value sent
    // afterwards would not arrive.
    handle.detach();
  }
  ASSERT_TRUE(std::move(gate_sender).send(7));
  EXPECT_EQ(done.get_future().get(), 7);
}

TEST(Spawn, JoinHandleAwaitedOnAnotherExecutor) {
  boost::asio::io_context main;
  auto handle = spawn(executor(), []() -> awaitable<int> {
    co_await sleep(std::chrono::milliseconds(1));
    co_return 5;
  }());
  std::thread::id resumed_on;
  int result = 0;
  boost::asio::co_spawn(
      main,
      [&]() -> awaitable<void> {
        auto joined = co_await handle.join();
        resumed_on = std::this_thread::get_id();
        result = joined ? *joined : -1;
      },
      boost::asio::detached);
  // The test's own thread drives `main`, so the join has to bring the coroutine back here although
  // the task ran on `executor()`.
  main.run();
  EXPECT_EQ(result, 5);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(SpawnBlocking, RunsOffTheTaskThreadAndResumesTheTaskOnItsExecutor) {
  boost::asio::io_context main;
  std::thread::id ran_on, resumed_on;
  bool rethrown = false;
  boost::asio::co_spawn(
      main,
      [&]() -> awaitable<void> {
        ran_on = co_await spawn_blocking([] { return std::this_thread::get_id(); });
        resumed_on = std::this_thread::get_id();
        try {
          co_await spawn_blocking([] { throw std::runtime_error("unreadable"); });
        } catch (const std::runtime_error& e) {
          rethrown = std::string(e.what()) == "unreadable";
        }
      },
      boost::asio::detached);
  main.run();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_TRUE(rethrown);
}

// A pool thread that still held a copy of the task's strand after handing the result over could drop the last one
// after the context had ended, into the strand service the context destroyed. Repeated so that the race shows.
TEST(SpawnBlocking, ATaskOnAContextThatEndsRightAfterItsResultLeavesNothingBehind) {
  for (int round = 0; round < 2000; ++round) {
    boost::asio::io_context context;
    bool done = false;
    auto handle = spawn(context.get_executor(), [](bool& done) -> awaitable<void> {
      co_await spawn_blocking([] {});
      done = true;
    }(done));
    // The loop stops as soon as the flag is set, even if handlers are still queued, and the
    // context is destroyed right after. A plain bool is enough because the task runs only inside
    // `run_one` on this thread.
    while (!done)
      context.run_one();
  }
}

}  // namespace
}  // namespace zirk::runtime
