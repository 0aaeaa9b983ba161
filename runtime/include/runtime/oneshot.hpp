#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "runtime/detail/wait_list.hpp"

namespace zirk::runtime {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;
};

}  // namespace detail

// The sending end of a one-shot channel: sends at most one value. Dropping it unsent closes the channel.
template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Hands `value` to the receiver; fails when the receiver is gone (the value is then dropped).
  Status send(T value) && {
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) {
      state->waiters.wake_all();
      return Error("receiver dropped");
    }
    state->value.emplace(std::move(value));
    state->waiters.wake_all();
    return {};
  }

 private:
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->waiters.wake_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving end of a one-shot channel.
template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The sent value, or "channel closed" when the sender went away without sending (or the value was already
  // taken). A cancelled wait leaves the value in the channel.
  boost::asio::awaitable<Result<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
          Result<T> result(std::move(*state_->value));
          state_->value.reset();
          co_return result;
        }
        if (!state_->sender_alive) co_return Error("channel closed");
      }
      co_await detail::wait(state_, state_->mutex, state_->waiters,
                            [state = state_.get()] { return state->value || !state->sender_alive; });
    }
  }

 private:
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace zirk::runtime
