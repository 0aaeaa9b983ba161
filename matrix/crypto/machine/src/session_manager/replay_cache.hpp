#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>

namespace zirk::matrix::crypto {

struct ReplayEntry {
  std::string event_id;
  std::int64_t origin_server_ts = 0;
};

// The replay table entries used most recently. The store holds the whole table; this saves reading it again for
// the events a timeline decrypts over and over, and stays within `capacity` entries once trimmed.
class ReplayCache {
 public:
  explicit ReplayCache(std::size_t capacity) : capacity_(capacity) {}

  // The entry for a message index of a session (sender key + session id), marked as used now; null when not here.
  const ReplayEntry* find(const std::string& group, std::uint32_t index);
  void insert(const std::string& group, std::uint32_t index, ReplayEntry entry);
  void erase(const std::string& group, std::uint32_t index);
  // Drops the least recently used entries beyond the capacity. Kept apart from insert so that entries not yet
  // written to the store stay until they are.
  void trim();
  std::size_t size() const { return entries_.size(); }

 private:
  using Key = std::pair<std::string, std::uint32_t>;
  struct Slot {
    ReplayEntry entry;
    std::list<Key>::iterator position;
  };

  std::size_t capacity_;
  std::list<Key> recent_;  // most recently used first
  std::map<Key, Slot> entries_;
};

}  // namespace zirk::matrix::crypto
