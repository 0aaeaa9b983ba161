#pragma once

#include <memory>
#include <utility>

namespace zirk::runtime {

class LifetimeToken;

// The lifetime of an object whose callbacks may run after it is gone: work it posted to an executor, handlers it gave
// a library. Each callback carries a token and runs only while the token says its owner is alive.
//
// Threads: the owner, its Lifetime and every token belong to one thread or serial executor, the owner's; tokens are
// checked there and the owner is destroyed there. Checked anywhere else, a token's answer may be stale before it is
// used: it keeps nothing alive. Make the Lifetime the owner's last member, so that it ends before any other member
// and no callback sees the owner half destroyed.
class Lifetime {
 public:
  Lifetime() = default;
  // A copy or a move would be a second owner with the first one's tokens.
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  LifetimeToken token() const;

 private:
  std::shared_ptr<const char> anchor_ = std::make_shared<const char>();
};

// A weak view of a Lifetime, cheap to copy into callbacks.
class LifetimeToken {
 public:
  bool alive() const { return !anchor_.expired(); }

 private:
  friend class Lifetime;
  explicit LifetimeToken(std::weak_ptr<const char> anchor) : anchor_(std::move(anchor)) {}

  std::weak_ptr<const char> anchor_;
};

inline LifetimeToken Lifetime::token() const {
  return LifetimeToken(anchor_);
}

}  // namespace zirk::runtime
