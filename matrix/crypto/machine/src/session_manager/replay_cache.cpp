/*
 * Pairs a map for lookup with a list for order: each map slot holds its key's list position, so a
 * hit moves to the front by splice, which keeps iterators valid. Both change together, and only
 * trim looks at the capacity.
 */
#include "replay_cache.hpp"

namespace zirk::matrix::crypto {

const ReplayEntry* ReplayCache::find(const std::string& group, std::uint32_t index) {
  auto found = entries_.find(Key(group, index));
  if (found == entries_.end()) return nullptr;
  recent_.splice(recent_.begin(), recent_, found->second.position);
  return &found->second.entry;
}

void ReplayCache::insert(const std::string& group, std::uint32_t index, ReplayEntry entry) {
  Key key(group, index);
  if (auto found = entries_.find(key); found != entries_.end()) {
    found->second.entry = std::move(entry);
    recent_.splice(recent_.begin(), recent_, found->second.position);
    return;
  }
  recent_.push_front(key);
  entries_.emplace(std::move(key), Slot{std::move(entry), recent_.begin()});
}

void ReplayCache::erase(const std::string& group, std::uint32_t index) {
  auto found = entries_.find(Key(group, index));
  if (found == entries_.end()) return;
  recent_.erase(found->second.position);
  entries_.erase(found);
}

void ReplayCache::trim() {
  while (entries_.size() > capacity_) {
    // The map goes first, as its key is read from the list node that pop_back destroys.
    entries_.erase(recent_.back());
    recent_.pop_back();
  }
}

}  // namespace zirk::matrix::crypto
