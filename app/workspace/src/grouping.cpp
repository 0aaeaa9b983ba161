#include "app/workspace/grouping.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/unicode.hpp"

namespace zirk::app::workspace {

using core::sync::RoomSummary;

std::string sort_name(std::string_view name) {
  auto lowered = unicode::to_lower(name);
  if (lowered) return std::move(*lowered);
  // Names come from decoded JSON and are valid UTF-8; should one not be, it still sorts, by its repaired form.
  return unicode::to_lower(unicode::to_utf8_lossy(name)).value();
}

namespace {

const RoomSummary* find_room(const std::vector<RoomSummary>& rooms, std::string_view room_id) {
  auto it = std::find_if(rooms.begin(), rooms.end(), [&](const RoomSummary& r) { return r.room_id == room_id; });
  return it == rooms.end() ? nullptr : &*it;
}

ServerGroup build_server(const std::vector<RoomSummary>& rooms, const RoomSummary& space) {
  ServerGroup group{space, {}};
  for (const auto& child : space.children) {
    const RoomSummary* room = find_room(rooms, child);
    // A space is a server of its own, never a channel of another.
    if (room != nullptr && !room->is_space) group.channels.push_back(*room);
  }
  return group;
}

// Sorts by a key computed once per element, stably.
template <class T, class Key, class Less>
void stable_sort_by(std::vector<T>& items, Key key, Less less) {
  using K = decltype(key(items.front()));
  std::vector<std::pair<K, T>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items)
    keyed.emplace_back(key(item), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) { return less(a.first, b.first); });
  items.clear();
  for (auto& [k, item] : keyed)
    items.push_back(std::move(item));
}

void sort_by_name(std::vector<RoomSummary>& rooms) {
  if (rooms.empty()) return;
  stable_sort_by(
      rooms, [](const RoomSummary& r) { return sort_name(r.name); }, std::less<std::string>());
}

}  // namespace

RoomGroups group_rooms(const std::vector<RoomSummary>& rooms) {
  RoomGroups groups;
  std::unordered_set<std::string> placed;
  for (const auto& room : rooms) {
    if (!room.is_space) continue;
    groups.servers.push_back(build_server(rooms, room));
    for (const auto& channel : groups.servers.back().channels)
      placed.insert(channel.room_id);
  }
  if (!groups.servers.empty()) {
    stable_sort_by(
        groups.servers, [](const ServerGroup& g) { return sort_name(g.space.name); }, std::less<std::string>());
  }

  for (const auto& room : rooms) {
    if (room.is_space || placed.contains(room.room_id)) continue;
    (room.is_direct ? groups.dms : groups.rooms).push_back(room);
  }
  sort_by_name(groups.rooms);
  if (!groups.dms.empty()) {
    using DmKey = std::pair<std::uint64_t, std::string>;
    stable_sort_by(
        groups.dms,
        [](const RoomSummary& r) {
          return DmKey{r.last_message ? r.last_message->timestamp_ms : 0, sort_name(r.name)};
        },
        [](const DmKey& a, const DmKey& b) {
          if (a.first != b.first) return a.first > b.first;
          return a.second < b.second;
        });
  }
  return groups;
}

}  // namespace zirk::app::workspace
