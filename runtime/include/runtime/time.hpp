#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/result.hpp"

namespace zirk::runtime {

// Suspends the task for `duration`; a cancellation ends the wait at once with operation_aborted.
boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);

namespace detail {
Error timed_out();
}

// Runs `operation` for at most `duration`. On expiry the operation is cancelled, and once it has ended the result is
// a "timed out" error with the transport kind `timeout`. An exception from the operation propagates; a cancellation
// of the calling task cancels the operation too. The operation runs on the calling task's executor, which must not
// run two things at once (a spawned task's executor never does).
template <class T>
boost::asio::awaitable<Result<T>> timeout(std::chrono::steady_clock::duration duration,
                                          boost::asio::awaitable<T> operation) {
  using boost::asio::experimental::make_parallel_group;
  using boost::asio::experimental::wait_for_one;
  auto executor = co_await boost::asio::this_coro::executor;
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> result;
  auto run = [&]() -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      result.emplace();
    } else {
      result.emplace(co_await std::move(operation));
    }
  };
  auto [order, operation_failure, timer_failure] =
      co_await make_parallel_group(boost::asio::co_spawn(executor, run(), boost::asio::deferred),
                                   boost::asio::co_spawn(executor, sleep(duration), boost::asio::deferred))
          .async_wait(wait_for_one(), boost::asio::use_awaitable);
  if (order[0] == 0) {
    if (operation_failure) std::rethrow_exception(operation_failure);
    if constexpr (std::is_void_v<T>) {
      co_return Status{};
    } else {
      co_return Result<T>(std::move(*result));
    }
  }
  // The timer ended first: on expiry, or because this task was cancelled.
  if (timer_failure) std::rethrow_exception(timer_failure);
  co_return detail::timed_out();
}

}  // namespace zirk::runtime
