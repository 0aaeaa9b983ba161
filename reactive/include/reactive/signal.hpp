#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zirk::reactive {

namespace detail {

// Something that re-runs when a signal it read changes: a component's render, a memo, an effect, a resource.
class Observer : public std::enable_shared_from_this<Observer> {
 public:
  virtual ~Observer() = default;
  virtual void dependency_changed() = 0;

  // Each run gets a new generation: subscriptions taken in older runs no longer count.
  std::uint64_t generation() const { return generation_; }

 private:
  friend class Tracking;
  friend class SignalCore;
  std::uint64_t generation_ = 0;
  std::vector<const void*> read_this_run_;
};

// While alive, signals read on this thread subscribe `observer` (null: nothing subscribes).
class Tracking {
 public:
  explicit Tracking(Observer* observer);
  ~Tracking();
  Tracking(const Tracking&) = delete;
  Tracking& operator=(const Tracking&) = delete;

 private:
  Observer* previous_;
};

// The type-independent part of a signal: its subscribers and the thread that owns it.
class SignalCore {
 public:
  SignalCore();
  void track();
  void notify();
  void check_owner_thread() const;

 private:
  struct Subscription {
    std::weak_ptr<Observer> observer;
    std::uint64_t generation;
  };
  bool live(const Subscription& s) const;

  std::vector<Subscription> subscribers_;
  std::size_t compact_at_ = 16;
  std::thread::id owner_;
};

}  // namespace detail

// A reactive value. Reading it while a component renders (or a memo, effect or resource runs) subscribes that
// reader; `peek` reads without subscribing. Handles are cheap copies of one shared value, which compare equal
// when they share it. Writes happen on the thread that created the signal, the main thread.
template <class T>
class Signal {
 public:
  explicit Signal(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

  // The reference stays valid until the next write.
  const T& read() const {
    state_->core.track();
    return state_->value;
  }
  const T& operator()() const { return read(); }
  const T& peek() const { return state_->value; }

  void set(T value) const {
    state_->core.check_owner_thread();
    state_->value = std::move(value);
    state_->core.notify();
  }
  // Changes the value in place and tells its readers.
  template <class F>
  void update(F&& f) const {
    state_->core.check_owner_thread();
    std::forward<F>(f)(state_->value);
    state_->core.notify();
  }

  // Changes the value in place and tells its readers only when `f` returns true: that it changed the value.
  template <class F>
  bool update_if(F&& f) const {
    state_->core.check_owner_thread();
    const bool changed = std::forward<F>(f)(state_->value);
    if (changed) state_->core.notify();
    return changed;
  }

  friend bool operator==(const Signal& a, const Signal& b) { return a.state_ == b.state_; }

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    T value;
    detail::SignalCore core;
  };
  std::shared_ptr<State> state_;
};

// A process-wide signal, such as a revision counter that every reader re-runs on. Created on first use, by the
// thread that owns it from then on.
template <class T>
class GlobalSignal {
 public:
  explicit GlobalSignal(T initial) : initial_(std::move(initial)) {}

  const T& read() const { return signal().read(); }
  const T& operator()() const { return read(); }
  const T& peek() const { return signal().peek(); }
  void set(T value) const { signal().set(std::move(value)); }
  template <class F>
  void update(F&& f) const {
    signal().update(std::forward<F>(f));
  }
  const Signal<T>& signal() const {
    if (!signal_) signal_.emplace(initial_);
    return *signal_;
  }

 private:
  T initial_;
  mutable std::optional<Signal<T>> signal_;
};

}  // namespace zirk::reactive
