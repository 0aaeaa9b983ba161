#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"

namespace zirk::runtime::test_support {

// Runs `task` on a strand of the worker pool, as a spawned task runs, and blocks the test's thread until it ends.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
  std::optional<T> result;
  boost::asio::co_spawn(
      boost::asio::make_strand(executor()),
      [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); }, boost::asio::use_future)
      .get();
  return std::move(*result);
}

// Sets a flag when the task's frame is destroyed, however the task ended.
struct OnUnwind {
  std::promise<void>* unwound;
  ~OnUnwind() { unwound->set_value(); }
};

}  // namespace zirk::runtime::test_support
