#pragma once

#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "runtime/detail/wait_list.hpp"

namespace zirk::runtime {

// What a broadcast receiver gets instead of a value when it fell behind: `skipped` values were overwritten before
// it read them. It goes on with the oldest value still kept.
struct Lagged {
  std::uint64_t skipped = 0;
  bool operator==(const Lagged&) const = default;
};

// What a broadcast receiver gets once every sender is gone and it has read everything that was kept.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using BroadcastItem = std::variant<T, Lagged, Closed>;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : slots(capacity) {}

  std::mutex mutex;
  // Value number n lives in slots[n % capacity]; numbers [head, tail) are kept.
  std::vector<std::optional<T>> slots;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters;
};

}  // namespace detail

// The receiving end of a broadcast channel: sees every value sent after it subscribed, unless it falls more than the
// capacity behind.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // What `recv` would give now, or none when it would wait.
  std::optional<BroadcastItem<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (next_ < state_->head) {
      Lagged lagged{state_->head - next_};
      next_ = state_->head;
      return BroadcastItem<T>(lagged);
    }
    if (next_ < state_->tail)
      return BroadcastItem<T>(std::in_place_index<0>, *state_->slots[next_++ % state_->slots.size()]);
    if (state_->senders == 0) return BroadcastItem<T>(Closed{});
    return std::nullopt;
  }

  // The next value, Lagged when values were lost since the last call, or Closed. A cancelled wait consumes nothing.
  boost::asio::awaitable<BroadcastItem<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (next_ < state_->head) {
          Lagged lagged{state_->head - next_};
          next_ = state_->head;
          co_return lagged;
        }
        if (next_ < state_->tail) {
          BroadcastItem<T> item(std::in_place_index<0>, *state_->slots[next_ % state_->slots.size()]);
          ++next_;
          co_return item;
        }
        if (state_->senders == 0) co_return Closed{};
      }
      co_await detail::wait(state_, state_->mutex, state_->waiters,
                            [state = state_.get(), next = next_] { return next < state->tail || state->senders == 0; });
    }
  }

 private:
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    --state->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

// The sending end of a broadcast channel; copies share the channel, which closes when the last copy goes.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.wake_all();
  }

  // Keeps `value` for every current receiver, overwriting the oldest kept value when the channel is full. Returns
  // how many receivers there are; with none the value is dropped and the send fails.
  Result<std::size_t> send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return Error("no receivers");
    auto capacity = state_->slots.size();
    state_->slots[state_->tail % capacity].emplace(std::move(value));
    ++state_->tail;
    if (state_->tail - state_->head > capacity) state_->head = state_->tail - capacity;
    state_->waiters.wake_all();
    return state_->receivers;
  }

  // A new receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A channel that keeps the last `capacity` values (at least one) for each of its receivers.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  assert(capacity > 0 && "a broadcast channel needs room for one value");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> sender(state);
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace zirk::runtime
