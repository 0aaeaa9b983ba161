/*
 * Checks that a session's task group really ends its tasks, which run on other threads while the
 * test thread polls. The parked tasks hold a shared pointer and raise a counter when aborted, so
 * use count and counter show whether they have let go.
 */
#include "core/session/session_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "test_support/run_coroutine.hpp"

namespace zirk::core::session {
namespace {

using namespace std::chrono_literals;

// Parks until aborted, then says so; `held` stands for the client copy a session task keeps until it ends.
boost::asio::awaitable<void> park(std::shared_ptr<int> held, std::shared_ptr<std::atomic<int>> ended) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  try {
    co_await timer.async_wait(boost::asio::use_awaitable);
  } catch (...) {
    // Released before the counter rises, so whoever sees the new count can rely on the reference
    // being gone. The rethrow lets the abort end the task.
    held.reset();
    ++*ended;
    throw;
  }
}

// Polls for about five seconds at most (500 times 10 ms) and returns silently on a timeout, so
// callers check the condition again.
void wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i)
    std::this_thread::sleep_for(10ms);
}

TEST(SessionTasks, StopAbortsEveryTaskAndResumesOnlyOnceEachHasLetGo) {
  auto tasks = SessionTasks::create();
  auto held = std::make_shared<int>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  tasks->spawn(park(held, ended)).detach();
  auto kept = tasks->spawn(park(held, ended));
  // One reference is held here and one by each of the two tasks. One task is detached and one has
  // a kept handle, and the stop must reach both.
  wait_for([&] { return held.use_count() == 3; });
  ASSERT_EQ(tasks->running(), 2u);

  boost::asio::io_context io;
  testing::run_coroutine(io, [](std::shared_ptr<SessionTasks> tasks) -> boost::asio::awaitable<bool> {
    co_await tasks->stop();
    co_return true;
  }(tasks));
  EXPECT_EQ(*ended, 2);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(tasks->running(), 0u);
  EXPECT_TRUE(tasks->stopped());
}

TEST(SessionTasks, ATaskSpawnedAfterTheStopNeverRunsOnAndDroppingAHandleAbortsItsTask) {
  auto tasks = SessionTasks::create();
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    auto dropped = tasks->spawn(park(std::make_shared<int>(0), ended));
    wait_for([&] { return tasks->running() == 1; });
  }
  wait_for([&] { return tasks->running() == 0; });
  EXPECT_EQ(*ended, 1);

  boost::asio::io_context io;
  testing::run_coroutine(io, [](std::shared_ptr<SessionTasks> tasks) -> boost::asio::awaitable<bool> {
    co_await tasks->stop();
    co_return true;
  }(tasks));
  tasks->spawn(park(std::make_shared<int>(0), ended)).detach();
  wait_for([&] { return tasks->running() == 0; });
  EXPECT_EQ(tasks->running(), 0u);
  // The rise from 1 to 2 shows that the late task was aborted at its wait instead of parking for
  // an hour.
  EXPECT_EQ(*ended, 2);
}

}  // namespace
}  // namespace zirk::core::session
