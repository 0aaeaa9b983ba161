#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace zirk::runtime::detail {

// One suspended task. A waiter is fired exactly once, by whoever takes it off its list under the owner's mutex: a
// wake-up, or the cancellation of the waiting task.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the task on its own executor; never runs it inline, so the caller may hold locks.
  virtual void fire(boost::system::error_code ec) = 0;

 private:
  friend class WaitList;
  std::list<std::shared_ptr<Waiter>>::iterator position_;
  bool queued_ = false;
};

// The tasks waiting on one condition of a channel, oldest first. Every member is called with the owner's mutex held.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return waiters_.empty(); }

  void push(std::shared_ptr<Waiter> waiter) {
    waiters_.push_back(std::move(waiter));
    waiters_.back()->position_ = std::prev(waiters_.end());
    waiters_.back()->queued_ = true;
  }

  // Takes `waiter` off the list; false when it was already fired.
  bool remove(Waiter& waiter) {
    if (!waiter.queued_) return false;
    waiter.queued_ = false;
    waiters_.erase(waiter.position_);
    return true;
  }

  // Fires the oldest waiter; false when nobody waits.
  bool wake_one() {
    if (waiters_.empty()) return false;
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->queued_ = false;
    waiter->fire({});
    return true;
  }

  void wake_all() {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiters) {
      waiter->queued_ = false;
      waiter->fire({});
    }
  }

 private:
  std::list<std::shared_ptr<Waiter>> waiters_;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  Handler& handler() { return handler_; }

  void fire(boost::system::error_code ec) override {
    auto executor = std::move(work_);
    boost::asio::post(executor, [handler = std::move(handler_), ec]() mutable {
      // The slot belongs to the resumed task; only its own executor may touch it.
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(ec);
    });
  }

 private:
  Handler handler_;
  // Keeps the waiter's executor from running out of work while the task is suspended here.
  std::decay_t<decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                            boost::asio::execution::outstanding_work.tracked))>
      work_;
};

// Suspends the calling task until it is woken through `list`, or throws operation_aborted when the task is
// cancelled first. `ready` is tested under `mutex` before the task is queued, so a wake-up between the caller's own
// test and the suspension is never lost; when it holds, the task resumes at once. `owner` keeps `mutex` and `list`
// alive for as long as a cancellation may reach them.
template <class Ready>
boost::asio::awaitable<void> wait(std::shared_ptr<void> owner, std::mutex& mutex, WaitList& list, Ready ready) {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [&](auto handler) {
        using Entry = HandlerWaiter<decltype(handler)>;
        std::lock_guard lock(mutex);
        auto waiter = std::make_shared<Entry>(std::move(handler));
        if (ready()) {
          waiter->fire({});
          return;
        }
        auto slot = boost::asio::get_associated_cancellation_slot(waiter->handler());
        if (slot.is_connected()) {
          slot.assign([owner, &mutex, &list, weak = std::weak_ptr<Entry>(waiter)](boost::asio::cancellation_type_t) {
            std::lock_guard lock(mutex);
            auto waiter = weak.lock();
            if (waiter && list.remove(*waiter)) waiter->fire(boost::asio::error::operation_aborted);
          });
        }
        list.push(std::move(waiter));
      },
      boost::asio::use_awaitable);
}

}  // namespace zirk::runtime::detail
