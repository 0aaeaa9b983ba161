#include "runtime/mutex.hpp"

#include <mutex>

#include "runtime/detail/wait_list.hpp"

namespace zirk::runtime {

namespace detail {

struct AsyncMutexState {
  std::mutex mutex;
  bool locked = false;
  WaitList waiters;
};

}  // namespace detail

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}
AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  // Either takes the free lock here, or is queued and receives it from the unlocking guard, which never frees the
  // lock while somebody waits: that keeps the order first come, first served.
  co_await detail::wait(state, state->mutex, state->waiters, [&state] {
    if (state->locked) return false;
    state->locked = true;
    return true;
  });
  co_return Guard(state);
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  unlock();
}

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  auto state = std::move(state_);
  std::lock_guard lock(state->mutex);
  if (!state->waiters.wake_one()) state->locked = false;
}

}  // namespace zirk::runtime
