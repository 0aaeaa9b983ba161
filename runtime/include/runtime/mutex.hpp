#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace zirk::runtime {

namespace detail {
struct AsyncMutexState;
}

// A mutual exclusion lock for tasks: waiting suspends the task instead of blocking its thread, and waiters get the
// lock in the order they asked for it.
class AsyncMutex {
 public:
  // Holds the lock until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::AsyncMutexState> state) : state_(std::move(state)) {}
    void unlock();

    std::shared_ptr<detail::AsyncMutexState> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Resumes once the lock is this task's. A task cancelled while waiting leaves the queue without the lock.
  boost::asio::awaitable<Guard> lock();

 private:
  std::shared_ptr<detail::AsyncMutexState> state_;
};

}  // namespace zirk::runtime
