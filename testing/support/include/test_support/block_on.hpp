#pragma once

#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/runtime.hpp"

namespace zirk::testing {

// Runs `task` on the runtime's workers, where the core's drivers and forwarders run too, and waits for its value on
// the calling thread; an exception in it propagates.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(
      boost::asio::make_strand(runtime::executor()),
      [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          promise.set_value();
        } else {
          promise.set_value(co_await std::move(task));
        }
      },
      [&](std::exception_ptr failure) {
        if (failure) promise.set_exception(failure);
      });
  return future.get();
}

}  // namespace zirk::testing
