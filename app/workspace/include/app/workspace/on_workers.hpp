#pragma once

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace zirk::app::workspace {

// Runs a core operation on the runtime's workers and waits for it there: the stores it opens and writes must not be
// used from the interface thread. A task that ends without a result (aborted, or it threw) fails with `what` in front
// of the reason.
template <class T>
boost::asio::awaitable<Result<T>> on_workers(boost::asio::awaitable<Result<T>> operation, std::string what) {
  auto task = runtime::spawn(runtime::executor(), std::move(operation));
  auto joined = co_await task.join();
  if (!joined) co_return Error(what + ": " + joined.error().chain_text());
  co_return std::move(*joined);
}

// The same for an operation that cannot fail: `fallback` when its task ends without a result.
template <class T>
boost::asio::awaitable<T> on_workers_or(boost::asio::awaitable<T> operation, T fallback) {
  auto task = runtime::spawn(runtime::executor(), std::move(operation));
  auto joined = co_await task.join();
  if (!joined) co_return fallback;
  co_return std::move(*joined);
}

}  // namespace zirk::app::workspace
