#include "runtime/time.hpp"

#include <boost/asio/steady_timer.hpp>

#include "runtime/runtime.hpp"

namespace zirk::runtime {

boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  // The timer lives on the worker pool, whatever the task's executor: a GLib context has no timer service of its
  // own. The wake-up still resumes the task on its executor.
  boost::asio::steady_timer timer(executor(), duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {

Error timed_out() {
  Error error("timed out");
  error.transport = TransportKind::timeout;
  return error;
}

}  // namespace detail

}  // namespace zirk::runtime
