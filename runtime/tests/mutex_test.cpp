/*
 * Checks that the coroutine mutex excludes tasks across the worker pool, and that it serves
 * waiters in order and forgets cancelled ones. The first test provokes contention on real threads.
 * The second steps a single io_context by hand with `poll()`, so that the queue's state is known
 * at each point.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <string>
#include <vector>

#include "block_on.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace zirk::runtime {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

TEST(AsyncMutex, ExcludesTasksOnEveryWorker) {
  constexpr int tasks = 8, rounds = 50;
  AsyncMutex mutex;
  std::atomic<int> inside = 0, most_inside = 0, total = 0;
  // The coroutines reach the counters through this lambda, so it must outlive them; the joins
  // below see to that.
  auto worker = [&]() -> awaitable<void> {
    for (int i = 0; i < rounds; ++i) {
      auto guard = co_await mutex.lock();
      // While the lock excludes, this goes from 0 to 1 and back; a second holder would make it 2.
      int now = ++inside;
      most_inside = std::max(most_inside.load(), now);
      // Give the others a chance to barge in while the lock is held.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
      ++total;
      --inside;
    }
  };
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < tasks; ++i)
    handles.push_back(spawn(executor(), worker()));
  for (auto& handle : handles)
    EXPECT_TRUE(test_support::block_on(handle.join()));
  EXPECT_EQ(most_inside, 1);
  // 8 tasks of 50 rounds make 400, so no round was lost.
  EXPECT_EQ(total, tasks * rounds);
}

TEST(AsyncMutex, WaitersGetTheLockInOrderAndACancelledOneLeavesTheQueue) {
  boost::asio::io_context main;
  AsyncMutex mutex;
  // Keeps the guard after the coroutine that took it has ended, so the lock stays held between
  // polls.
  std::optional<AsyncMutex::Guard> held;
  std::vector<std::string> order;
  boost::asio::co_spawn(
      main, [&]() -> awaitable<void> { held.emplace(co_await mutex.lock()); }, boost::asio::detached);
  main.poll();
  ASSERT_TRUE(held);
  // Running out of work stopped the loop.
  main.restart();

  auto waiter = [&](std::string name) -> awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(name);
  };
  auto first = spawn(main.get_executor(), waiter("first"));
  auto second = spawn(main.get_executor(), waiter("second"));
  auto third = spawn(main.get_executor(), waiter("third"));
  // Lets the three run until they wait; they queue in the order they were spawned.
  main.poll();
  // Only posts the cancellation; the next `poll()` delivers it and takes "second" out of the
  // queue.
  second.abort();
  main.poll();
  EXPECT_TRUE(order.empty());
  // Hands the lock to "first", whose guard passes it to "third" when that coroutine ends.
  held.reset();
  main.run();

  EXPECT_EQ(order, (std::vector<std::string>{"first", "third"}));
  main.restart();
  std::optional<Status> second_result;
  boost::asio::co_spawn(
      main, [&]() -> awaitable<void> { second_result = co_await second.join(); }, boost::asio::detached);
  main.run();
  ASSERT_TRUE(second_result);
  // The aborted task's join reports a failure, not a success without a result.
  EXPECT_FALSE(*second_result);
}

}  // namespace
}  // namespace zirk::runtime
