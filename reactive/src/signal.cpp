/*
 * Links observers to the signals they read and wakes them on a change. A Tracking scope makes its
 * observer current for the thread, track() subscribes that observer under its present generation,
 * and notify() wakes the subscribers whose generation still matches. A new scope raises the
 * generation, so subscriptions from the previous run lapse without a search through the signals.
 */
#include "reactive/signal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zirk::reactive::detail {

namespace {
thread_local Observer* current_observer = nullptr;
}

Tracking::Tracking(Observer* observer) : previous_(current_observer) {
  if (observer != nullptr) {
    ++observer->generation_;
    observer->read_this_run_.clear();
  }
  current_observer = observer;
}

Tracking::~Tracking() {
  current_observer = previous_;
}

SignalCore::SignalCore() : owner_(std::this_thread::get_id()) {}

bool SignalCore::live(const Subscription& s) const {
  auto observer = s.observer.lock();
  return observer && observer->generation() == s.generation;
}

void SignalCore::track() {
  Observer* observer = current_observer;
  if (observer == nullptr) return;
  auto& seen = observer->read_this_run_;
  // A second read in the same run adds no second entry.
  if (std::find(seen.begin(), seen.end(), this) != seen.end()) return;
  seen.push_back(this);
  // Observers re-subscribe on every run; drop the stale entries once they pile up.
  if (subscribers_.size() >= compact_at_) {
    std::erase_if(subscribers_, [this](const Subscription& s) { return !live(s); });
    compact_at_ = std::max<std::size_t>(16, subscribers_.size() * 2);
  }
  subscribers_.push_back({observer->weak_from_this(), observer->generation()});
}

void SignalCore::notify() {
  // Each subscriber re-runs (or is queued to) and subscribes afresh, so the list is taken whole first.
  std::vector<Subscription> current;
  current.swap(subscribers_);
  compact_at_ = 16;
  for (const auto& s : current) {
    auto observer = s.observer.lock();
    // Checked here and not before the loop, because an earlier callback may already have re-run
    // this observer.
    if (observer && observer->generation() == s.generation) observer->dependency_changed();
  }
}

void SignalCore::check_owner_thread() const {
  if (std::this_thread::get_id() != owner_) {
    std::fputs("zirk: a signal was written outside the thread that owns it\n", stderr);
    std::abort();
  }
}

}  // namespace zirk::reactive::detail
