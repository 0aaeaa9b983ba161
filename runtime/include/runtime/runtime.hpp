#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace zirk::runtime {

// The process-wide worker pool, one thread per core, created on first use and stopped at exit. The core's
// long-lived tasks run here.
boost::asio::any_io_executor executor();

// The process-wide pool for blocking work (files), so that it never holds up a worker or the main thread.
boost::asio::any_io_executor blocking_executor();

namespace detail {

template <class R>
struct BlockingSignature {
  using type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};

// The executor through which a blocking-pool thread hands a completion back to `executor`: one whose copies that
// thread may drop even after the caller's context has ended. A strand is not one (dropping its last copy then
// reaches into the strand service the context destroyed), so for a strand it is the executor under it.
boost::asio::any_io_executor handoff_executor(const boost::asio::any_io_executor& executor);

// Runs `completion` on the caller's executor, `work` (tracked so that the caller's context keeps running until
// then). Called on a blocking-pool thread, it keeps no copy of the caller's executor once the completion may have
// run: the context may end as soon as it has.
template <class Work, class Completion>
void complete_from_pool(const boost::asio::any_io_executor& handoff, Work work, Completion completion) {
  boost::asio::post(handoff, [work = std::move(work), completion = std::move(completion)]() mutable {
    auto target = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
    boost::asio::post(
        target, [work = std::move(work), completion = std::move(completion)]() mutable { std::move(completion)(); });
  });
}

}  // namespace detail

// Runs `function` on the blocking pool and resumes the calling task on its own executor with the function's result;
// an exception it throws is rethrown in the task. The function always runs to its end: a cancellation of the task
// takes effect at its next await.
template <class Function>
boost::asio::awaitable<std::invoke_result_t<Function&>> spawn_blocking(Function function) {
  using R = std::invoke_result_t<Function&>;
  auto initiate = [&function](auto handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto handoff = detail::handoff_executor(executor);
    auto work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(blocking_executor(), [&function, handler = std::move(handler), work = std::move(work),
                                            handoff = std::move(handoff)]() mutable {
      std::exception_ptr failure;
      if constexpr (std::is_void_v<R>) {
        try {
          function();
        } catch (...) {
          failure = std::current_exception();
        }
        detail::complete_from_pool(handoff, std::move(work),
                                   [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
      } else {
        std::optional<R> result;
        try {
          result.emplace(function());
        } catch (...) {
          failure = std::current_exception();
        }
        detail::complete_from_pool(handoff, std::move(work),
                                   [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                                     std::move(handler)(failure, std::move(result));
                                   });
      }
    });
  };
  using Signature = typename detail::BlockingSignature<R>::type;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature>(initiate,
                                                                                          boost::asio::use_awaitable);
  } else {
    auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature>(
        initiate, boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace zirk::runtime
