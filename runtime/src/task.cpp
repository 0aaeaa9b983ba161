/*
 * Gives spawned tasks an executor that runs one thing at a time, cancels them from that executor,
 * and turns the exception that ended them into an Error.
 */
#include "runtime/task.hpp"

#include <boost/asio/strand.hpp>

#include "runtime/main_executor.hpp"

namespace zirk::runtime::detail {

boost::asio::any_io_executor serial_executor(boost::asio::any_io_executor executor) {
  // One thread at a time owns a GLib context, so its callbacks are already serial.
  if (executor.target<GlibExecutor>()) return executor;
  return boost::asio::make_strand(std::move(executor));
}

void abort_task(const std::shared_ptr<TaskControl>& control) {
  // A cancellation signal is not thread-safe, so it is emitted on the task's executor; the
  // captured `control` keeps it alive until then.
  boost::asio::post(control->executor, [control] {
    if (!control->finished) control->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

Error task_failure(std::exception_ptr failure, bool cancelled) {
  // Checked first: a cancelled task reports this whatever exception it ended with.
  if (cancelled) return Error("task cancelled");
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("task failed with an exception that is not a std::exception");
  }
}

}  // namespace zirk::runtime::detail
