/*
 * Checks how `timeout` ends in each case: expiry, the operation's own value or exception, and
 * cancellation from outside. The limit that should not matter is an hour long, so a test that
 * finishes quickly shows which side ended the wait.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "block_on.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace zirk::runtime {
namespace {

using boost::asio::awaitable;
using std::chrono::hours;
using test_support::block_on;
using test_support::OnUnwind;

TEST(Timeout, ExpiryCancelsTheOperationAndReportsTimedOut) {
  std::promise<void> unwound;
  auto unwound_future = unwound.get_future();
  auto slow = [&]() -> awaitable<int> {
    OnUnwind guard{&unwound};
    co_await sleep(hours(1));
    co_return 1;
  };
  auto result = block_on(timeout(std::chrono::milliseconds(5), slow()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(), "timed out");
  EXPECT_EQ(result.error().transport, TransportKind::timeout);
  // The operation has ended before the timeout returned.
  EXPECT_EQ(unwound_future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(Timeout, PassesOnTheOperationsValueOrException) {
  auto value = block_on(timeout(hours(1), []() -> awaitable<int> { co_return 7; }()));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  // A void operation has no value to compare, so only the success of the result is checked.
  EXPECT_TRUE(block_on(timeout(hours(1), []() -> awaitable<void> { co_return; }())));
  // An exception of the operation comes out as itself and is not turned into an error result,
  // unlike expiry.
  EXPECT_THROW((void)block_on(timeout(hours(1),
                                      []() -> awaitable<int> {
                                        throw std::runtime_error("broken");
                                        co_return 0;
                                      }())),
               std::runtime_error);
}

TEST(Timeout, CancellingTheTaskCancelsTheGuardedOperation) {
  std::promise<void> started;
  auto guarded = [&]() -> awaitable<void> {
    started.set_value();
    auto result = co_await timeout(hours(1), sleep(hours(1)));
    (void)result;
  };
  auto handle = spawn(executor(), guarded());
  started.get_future().wait();
  // Both the limit and the sleep last an hour, so the join returns soon only if the abort passes
  // through `timeout` into the operation it guards.
  handle.abort();
  auto joined = block_on(handle.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().chain_text(), "task cancelled");
}

}  // namespace
}  // namespace zirk::runtime
