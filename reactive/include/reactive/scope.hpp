#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "reactive/node.hpp"
#include "reactive/page.hpp"
#include "reactive/request.hpp"
#include "reactive/signal.hpp"
#include "reactive/tasks.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/watch.hpp"

namespace zirk::reactive {

// A value and the receiver of the change batches that follow it, taken together so that none is missed.
template <class T, class Batch>
struct ChangeFeed {
  T value;
  runtime::BroadcastReceiver<Batch> changes;
};

namespace detail {

struct Mounted;

class HookBase {
 public:
  virtual ~HookBase() = default;
};

// An observer that runs after the frame's edits went out.
class Effect : public Observer {
 public:
  virtual void run() = 0;
};

// What a scope needs from the virtual DOM that owns it.
class ScopeHost {
 public:
  virtual boost::asio::any_io_executor executor() const = 0;
  virtual void mark_dirty(Scope& scope) = 0;
  virtual void queue_effect(std::weak_ptr<Effect> effect) = 0;
  virtual void add_request_handler(std::string name, std::uint64_t scope_id, RequestHandler handler) = 0;
  virtual void remove_request_handlers(std::uint64_t scope_id) = 0;
  virtual std::weak_ptr<Bridge> bridge() const = 0;

 protected:
  ~ScopeHost() = default;
};

[[noreturn]] void hook_order_violated();

template <class T>
class MemoState final : public Observer {
 public:
  // Brings the value up to date in place; returns whether it changed it.
  using Update = std::function<bool(T&)>;

  explicit MemoState(std::function<T()> compute) : compute_(std::move(compute)) {}
  MemoState(T initial, Update update) : initial_(std::move(initial)), update_(std::move(update)) {}
  // The first computation subscribes, so it waits until a shared pointer owns the memo.
  void init() {
    if (update_) {
      value_.emplace(std::move(*initial_));
      initial_.reset();
      dependency_changed();
    } else {
      value_.emplace(evaluate());
    }
  }
  void dependency_changed() override {
    if (update_) {
      value_->update_if([this](T& value) {
        Tracking tracking(this);
        return update_(value);
      });
      return;
    }
    T fresh = evaluate();
    if constexpr (std::equality_comparable<T>) {
      if (fresh == value_->peek()) return;
    }
    value_->set(std::move(fresh));
  }
  const Signal<T>& value() const { return *value_; }

 private:
  T evaluate() {
    Tracking tracking(this);
    return compute_();
  }
  std::function<T()> compute_;
  std::optional<T> initial_;
  Update update_;
  std::optional<Signal<T>> value_;
};

template <class T>
class ResourceState final : public Observer {
 public:
  ResourceState(boost::asio::any_io_executor executor, std::function<boost::asio::awaitable<T>()> factory)
      : factory_(std::move(factory)), tasks_(std::move(executor)) {}
  void dependency_changed() override { start(); }
  void start() {
    tasks_.cancel_all();
    ++run_;
    if (value_.peek()) value_.set(std::nullopt);
    std::optional<boost::asio::awaitable<T>> work;
    {
      Tracking tracking(this);
      work.emplace(factory_());
    }
    tasks_.spawn(deliver(std::static_pointer_cast<ResourceState>(shared_from_this()), run_, std::move(*work)));
  }
  const Signal<std::optional<T>>& value() const { return value_; }

 private:
  static boost::asio::awaitable<void> deliver(std::weak_ptr<ResourceState> self, std::uint64_t run,
                                              boost::asio::awaitable<T> work) {
    T result = co_await std::move(work);
    // An aborted run stops at its next await, which may come after its result: only the latest run's counts.
    auto state = self.lock();
    if (state && state->run_ == run) state->value_.set(std::optional<T>(std::move(result)));
  }
  std::function<boost::asio::awaitable<T>()> factory_;
  Signal<std::optional<T>> value_{std::nullopt};
  std::uint64_t run_ = 0;
  TaskGroup tasks_;
};

template <class T>
struct ValueHook final : HookBase {
  explicit ValueHook(T v) : value(std::move(v)) {}
  T value;
};

template <class Receiver>
struct WatchValue;
template <class T>
struct WatchValue<runtime::WatchReceiver<T>> {
  using type = T;
};

template <class Feed>
struct FeedTypes;
template <class T, class B>
struct FeedTypes<ChangeFeed<T, B>> {
  using Value = T;
  using Batch = B;
};

template <class T>
boost::asio::awaitable<void> follow_watch(runtime::WatchReceiver<T> receiver, Signal<T> signal) {
  while (co_await receiver.changed()) {
    T value = *receiver.borrow();
    signal.set(std::move(value));
  }
}

template <class T, class B, class Reduce, class Resync>
boost::asio::awaitable<void> follow_broadcast(runtime::BroadcastReceiver<B> changes, Signal<T> signal, Reduce reduce,
                                              Resync resync) {
  for (;;) {
    auto item = co_await changes.recv();
    if (auto* batch = std::get_if<0>(&item)) {
      signal.update([&](T& value) { reduce(value, std::move(*batch)); });
    } else if (std::holds_alternative<runtime::Lagged>(item)) {
      ChangeFeed<T, B> fresh = resync();
      changes = std::move(fresh.changes);
      signal.set(std::move(fresh.value));
    } else {
      co_return;
    }
  }
}

}  // namespace detail

// A derived value: recomputed when a signal it read changes; its readers re-run only when the result differs.
template <class T>
class Memo {
 public:
  explicit Memo(std::shared_ptr<detail::MemoState<T>> state) : state_(std::move(state)) {}
  const T& read() const { return state_->value().read(); }
  const T& operator()() const { return read(); }
  const T& peek() const { return state_->value().peek(); }
  friend bool operator==(const Memo&, const Memo&) = default;

 private:
  std::shared_ptr<detail::MemoState<T>> state_;
};

// The outcome of an asynchronous computation: none while it runs.
template <class T>
class Resource {
 public:
  explicit Resource(std::shared_ptr<detail::ResourceState<T>> state) : state_(std::move(state)) {}
  const std::optional<T>& read() const { return state_->value().read(); }
  const std::optional<T>& operator()() const { return read(); }
  const std::optional<T>& peek() const { return state_->value().peek(); }
  // Drops the running computation and starts it again.
  void restart() const { state_->start(); }
  friend bool operator==(const Resource&, const Resource&) = default;

 private:
  std::shared_ptr<detail::ResourceState<T>> state_;
};

// A mounted component: where its hooks live. Hooks are created at the first render and found again, in call
// order, at every later render; calling them in another order or number is a programming error.
class Scope {
 public:
  Scope(detail::ScopeHost& host, Scope* parent, std::shared_ptr<const ComponentBase> component);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // A signal whose value `init` gives once, at mount.
  template <class F>
  Signal<std::invoke_result_t<F>> use_signal(F init) {
    using T = std::invoke_result_t<F>;
    return hook<detail::ValueHook<Signal<T>>>([&] { return Signal<T>(init()); }).value;
  }

  template <class F>
  Memo<std::invoke_result_t<F>> use_memo(F compute) {
    using T = std::invoke_result_t<F>;
    return hook<detail::ValueHook<Memo<T>>>([&] {
             auto state = std::make_shared<detail::MemoState<T>>(std::function<T()>(std::move(compute)));
             state->init();
             return Memo<T>(std::move(state));
           })
        .value;
  }

  // A derived value kept in place, for one too large to build afresh on every change: `update(value)` runs on
  // `initial` at the first render and again whenever a signal it read changed, and returns whether it changed the
  // value; only then do the memo's readers re-run.
  template <class T, class F>
  Memo<T> use_memo_in_place(T initial, F update) {
    return hook<detail::ValueHook<Memo<T>>>([&] {
             auto state = std::make_shared<detail::MemoState<T>>(
                 std::move(initial), typename detail::MemoState<T>::Update(std::move(update)));
             state->init();
             return Memo<T>(std::move(state));
           })
        .value;
  }

  // Runs `f` after the first render's edits went out, and again after a frame whenever a signal it read changed.
  template <class F>
  void use_effect(F f) {
    hook<EffectHook>([&] {
      auto effect = std::make_shared<EffectState>(host_, std::function<void()>(std::move(f)));
      host_.queue_effect(effect);
      return effect;
    });
  }

  // Starts the task `f()` once, at the first render; it is cancelled when the component unmounts.
  template <class F>
  void use_future(F f) {
    hook<detail::ValueHook<bool>>([&] {
      tasks_->spawn(f());
      return true;
    });
  }

  // Runs `f()` (returning an awaitable of T) at the first render and again whenever a signal that `f` read while
  // building the awaitable changed; the value is none while a run is under way.
  template <class F>
  auto use_resource(F f) {
    using Awaitable = std::invoke_result_t<F>;
    using T = typename Awaitable::value_type;
    return hook<detail::ValueHook<Resource<T>>>([&] {
             auto state =
                 std::make_shared<detail::ResourceState<T>>(host_.executor(), std::function<Awaitable()>(std::move(f)));
             state->start();
             return Resource<T>(std::move(state));
           })
        .value;
  }

  // The newest value of a watch channel as a signal, whose readers re-run whenever a newer value is sent.
  // `subscribe()` gives the receiver, once, at the first render. A task of the component follows the channel until
  // it closes, leaving the last value in the signal, or until the component unmounts.
  template <class F>
  auto use_watch(F subscribe) {
    using T = typename detail::WatchValue<std::invoke_result_t<F>>::type;
    return hook<detail::ValueHook<Signal<T>>>([&] {
             auto receiver = subscribe();
             Signal<T> signal(T(*receiver.borrow()));
             tasks_->spawn(detail::follow_watch(std::move(receiver), signal));
             return signal;
           })
        .value;
  }

  // A value kept up to date from a broadcast of change batches, such as a timeline's items. `subscribe()` gives, once
  // at the first render, the starting value and the receiver of the batches that follow it; `reduce(value, batch)`
  // applies each batch in place and the signal's readers re-run. A receiver that fell behind has lost batches, so
  // `resync()` then gives a fresh ChangeFeed, whose value replaces the signal's and whose receiver is followed from
  // then on. A task of the component follows the channel until it closes, or until the component unmounts; `reduce`
  // and `resync` run in that task, so they capture what they use by value.
  template <class Subscribe, class Reduce, class Resync>
  auto use_broadcast(Subscribe subscribe, Reduce reduce, Resync resync) {
    using Feed = detail::FeedTypes<std::invoke_result_t<Subscribe>>;
    using T = typename Feed::Value;
    using B = typename Feed::Batch;
    return hook<detail::ValueHook<Signal<T>>>([&] {
             auto feed = subscribe();
             Signal<T> signal(std::move(feed.value));
             tasks_->spawn(
                 detail::follow_broadcast<T, B>(std::move(feed.changes), signal, std::move(reduce), std::move(resync)));
             return signal;
           })
        .value;
  }

  // A signal that follows `value` from render to render: it is written when `value` differs from the previous
  // render's, so memos, effects and resources that read it re-run.
  template <class T>
  Signal<T> use_reactive(T value) {
    auto signal = hook<detail::ValueHook<Signal<T>>>([&] { return Signal<T>(value); }).value;
    if (!(signal.peek() == value)) signal.set(std::move(value));
    return signal;
  }

  // Offers `value` to this component's descendants (and itself), from the first render on.
  template <class T>
  T provide_context(T value) {
    return hook<detail::ValueHook<T>>([&] {
             contexts_.insert_or_assign(std::type_index(typeid(T)), std::any(value));
             return value;
           })
        .value;
  }

  // The nearest provided value of type T, looked up at the first render; none when no ancestor provides one.
  template <class T>
  std::optional<T> use_context() {
    return hook<detail::ValueHook<std::optional<T>>>([&] {
             for (Scope* s = this; s != nullptr; s = s->parent_) {
               auto it = s->contexts_.find(std::type_index(typeid(T)));
               if (it != s->contexts_.end()) return std::optional<T>(std::any_cast<T>(it->second));
             }
             return std::optional<T>();
           })
        .value;
  }

  // Serves page requests whose first path segment is `name` while this component is mounted.
  void use_request_handler(std::string name, RequestHandler handler);

  // Starts a task owned by this component.
  void spawn(boost::asio::awaitable<void> task) const { tasks_->spawn(std::move(task)); }
  Spawner spawner() const { return Spawner(tasks_); }
  Page page() const { return Page(host_.bridge()); }

  std::uint64_t id() const { return id_; }
  const ComponentBase& component() const { return *component_; }
  std::uint32_t depth() const { return depth_; }

 private:
  friend class VirtualDom;

  class RenderObserver final : public detail::Observer {
   public:
    explicit RenderObserver(Scope& scope) : scope_(scope) {}
    void dependency_changed() override { scope_.host_.mark_dirty(scope_); }

   private:
    Scope& scope_;
  };

  class EffectState final : public detail::Effect {
   public:
    EffectState(detail::ScopeHost& host, std::function<void()> f) : host_(host), f_(std::move(f)) {}
    void run() override {
      detail::Tracking tracking(this);
      f_();
    }
    void dependency_changed() override {
      host_.queue_effect(std::static_pointer_cast<detail::Effect>(shared_from_this()));
    }

   private:
    detail::ScopeHost& host_;
    std::function<void()> f_;
  };

  struct EffectHook final : detail::HookBase {
    explicit EffectHook(std::shared_ptr<EffectState> e) : effect(std::move(e)) {}
    std::shared_ptr<EffectState> effect;
  };

  template <class H, class Make>
  H& hook(Make make) {
    if (next_hook_ < hooks_.size()) {
      auto* found = dynamic_cast<H*>(hooks_[next_hook_].get());
      if (found == nullptr) detail::hook_order_violated();
      ++next_hook_;
      return *found;
    }
    if (!first_render_) detail::hook_order_violated();
    auto created = std::make_unique<H>(make());
    H& ref = *created;
    hooks_.push_back(std::move(created));
    ++next_hook_;
    return ref;
  }

  Node render();

  detail::ScopeHost& host_;
  Scope* parent_;
  std::uint32_t depth_;
  std::uint64_t id_;
  std::shared_ptr<const ComponentBase> component_;
  detail::Mounted* vnode_ = nullptr;
  std::vector<std::unique_ptr<detail::HookBase>> hooks_;
  std::size_t next_hook_ = 0;
  bool first_render_ = true;
  std::unordered_map<std::type_index, std::any> contexts_;
  std::shared_ptr<TaskGroup> tasks_;
  std::shared_ptr<RenderObserver> observer_;
};

}  // namespace zirk::reactive
