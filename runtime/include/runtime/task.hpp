#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cassert>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "runtime/oneshot.hpp"

namespace zirk::runtime {

namespace detail {

// An executor on which the task never runs on two threads at once: `executor` itself when it is a GLib context's
// (one thread iterates it), else a strand of it.
boost::asio::any_io_executor serial_executor(boost::asio::any_io_executor executor);

// What a task handle and the running task share. `signal` and `finished` are touched only on `executor`, which runs
// one thing at a time: Asio cancellation signals are not thread-safe.
struct TaskControl {
  explicit TaskControl(boost::asio::any_io_executor task_executor)
      : executor(serial_executor(std::move(task_executor))) {}

  boost::asio::any_io_executor executor;
  boost::asio::cancellation_signal signal;
  bool finished = false;
};

void abort_task(const std::shared_ptr<TaskControl>& control);

Error task_failure(std::exception_ptr failure, bool cancelled);

template <class T>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> task, OneshotSender<Result<T>> result) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      (void)std::move(result).send(Status{});
    } else {
      (void)std::move(result).send(Result<T>(co_await std::move(task)));
    }
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  (void)std::move(result).send(task_failure(failure, state.cancelled() != boost::asio::cancellation_type::none));
}

}  // namespace detail

// The handle of a spawned task. Destroying it aborts the task at its next await unless it was detached; a send of
// the task's result to a handle that is gone is simply dropped.
template <class T>
class JoinHandle {
 public:
  JoinHandle(std::shared_ptr<detail::TaskControl> control, OneshotReceiver<Result<T>> result)
      : control_(std::move(control)), result_(std::move(result)) {}
  JoinHandle(JoinHandle&& other) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      release();
      control_ = std::move(other.control_);
      result_ = std::move(other.result_);
      detached_ = other.detached_;
      joined_ = other.joined_;
    }
    return *this;
  }
  ~JoinHandle() { release(); }

  // Asks the task to stop: the await it is suspended in, or else its next one, fails with operation_aborted.
  void abort() {
    if (control_) detail::abort_task(control_);
  }

  // Lets the task run on after this handle is gone.
  void detach() { detached_ = true; }

  // The task's value once it ends; "task cancelled" when it was aborted, or the message of the exception that ended
  // it. Await it once.
  boost::asio::awaitable<Result<T>> join() {
    assert(!joined_ && "a task is joined once");
    joined_ = true;
    auto result = co_await result_.recv();
    if (!result) co_return Error("task cancelled");
    co_return std::move(*result);
  }

 private:
  void release() {
    if (!detached_) abort();
    control_.reset();
  }

  std::shared_ptr<detail::TaskControl> control_;
  OneshotReceiver<Result<T>> result_;
  bool detached_ = false;
  bool joined_ = false;
};

// Starts `task` on `executor`. The task runs on one thread at a time, though not always the same one on a pool.
template <class T>
[[nodiscard]] JoinHandle<T> spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
  auto control = std::make_shared<detail::TaskControl>(std::move(executor));
  auto [sender, receiver] = oneshot_channel<Result<T>>();
  boost::asio::co_spawn(control->executor, detail::run_task<T>(std::move(task), std::move(sender)),
                        boost::asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {
                          control->finished = true;
                          // The coroutine is still unwinding here and its cancellation state lives in `signal`:
                          // keep it until the executor has moved on.
                          boost::asio::post(control->executor, [control] {});
                        }));
  return JoinHandle<T>(std::move(control), std::move(receiver));
}

}  // namespace zirk::runtime
