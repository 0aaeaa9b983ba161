#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace zirk::reactive {

// A shared callable that compares by identity, so that properties holding callbacks can be compared with ==.
// A callback created anew on every render therefore makes the properties differ, as it should: the child may
// capture different values.
template <class Sig>
class Callback;

template <class R, class... Args>
class Callback<R(Args...)> {
 public:
  Callback() = default;
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, Callback>) && std::is_invocable_r_v<R, F&, Args...> Callback(F f)
      : fn_(std::make_shared<const std::function<R(Args...)>>(std::move(f))) {}

  R operator()(Args... args) const { return (*fn_)(std::forward<Args>(args)...); }
  explicit operator bool() const { return fn_ != nullptr; }

  friend bool operator==(const Callback& a, const Callback& b) { return a.fn_ == b.fn_; }

 private:
  std::shared_ptr<const std::function<R(Args...)>> fn_;
};

}  // namespace zirk::reactive
