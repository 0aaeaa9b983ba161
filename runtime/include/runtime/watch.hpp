#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "runtime/detail/wait_list.hpp"

namespace zirk::runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::shared_mutex value_mutex;
  T value;
  // Advanced under the write lock of `value_mutex`, so a reader holding the read lock sees the version of the value
  // it reads.
  std::atomic<std::uint64_t> version{0};
  std::atomic<std::size_t> senders{1};
  std::atomic<std::size_t> receivers{1};

  std::mutex wait_mutex;
  WaitList waiters;
  std::atomic<bool> closed{false};  // set under `wait_mutex`
};

}  // namespace detail

// A read lock on a watch channel's value. Copy what you need and let it go before the next await: a sender waits
// for it.
template <class T>
class WatchRef {
 public:
  WatchRef(std::shared_lock<std::shared_mutex> lock, const T& value) : lock_(std::move(lock)), value_(&value) {}

  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

// The receiving end of a watch channel: sees the newest value, and waits for a newer one. Copies start at the same
// position and are counted by the senders.
template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { ++state_->receivers; }
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (state_) --state_->receivers;
  }

  // The current value under the channel's read lock; reading it counts as having seen it.
  WatchRef<T> borrow() {
    std::shared_lock lock(state_->value_mutex);
    seen_ = state_->version.load();
    return WatchRef<T>(std::move(lock), state_->value);
  }

  // Completes once a value newer than the last one this receiver saw has been sent, and marks it seen; fails with
  // "channel closed" when there is none and every sender is gone. A cancelled wait changes nothing.
  boost::asio::awaitable<Status> changed() {
    for (;;) {
      auto version = state_->version.load();
      if (version != seen_) {
        seen_ = version;
        co_return Status{};
      }
      if (state_->closed.load()) co_return Error("channel closed");
      co_await detail::wait(state_, state_->wait_mutex, state_->waiters, [state = state_.get(), seen = seen_] {
        return state->version.load() != seen || state->closed.load();
      });
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

// The sending end of a watch channel. The channel closes when the last copy of the sender goes.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(const WatchSender& other) : state_(other.state_) { ++state_->senders; }
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_ || --state_->senders != 0) return;
    std::lock_guard lock(state_->wait_mutex);
    state_->closed = true;
    state_->waiters.wake_all();
  }

  // Replaces the value and wakes every receiver; fails when no receiver is left, and the value is then dropped.
  Status send(T value) {
    if (is_closed()) return Error("no receivers");
    send_modify([&](T& current) { current = std::move(value); });
    return {};
  }

  // Changes the value in place under the write lock, receivers or not. When `modify` returns bool, only `true`
  // announces the change (advances the version and wakes the receivers); the result says whether it did.
  template <class Modify>
  bool send_modify(Modify&& modify) {
    {
      std::unique_lock lock(state_->value_mutex);
      if constexpr (std::is_same_v<std::invoke_result_t<Modify&, T&>, bool>) {
        if (!modify(state_->value)) return false;
      } else {
        modify(state_->value);
      }
      ++state_->version;
    }
    std::lock_guard lock(state_->wait_mutex);
    state_->waiters.wake_all();
    return true;
  }

  // True when nobody watches any more.
  bool is_closed() const { return receiver_count() == 0; }
  std::size_t receiver_count() const { return state_->receivers.load(); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

// A channel holding one value: the newest one sent. The fresh receiver has seen `initial`.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace zirk::runtime
