#include "app/workspace/grouping.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/unicode.hpp"

namespace zirk::app::workspace {

using core::sync::RoomSummary;

std::string sort_name(std::string_view name) {
  // Most names are ASCII, whose full lower-case mapping is the ASCII one: ICU is needed only for the rest.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string lowered(name);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  }
  auto lowered = unicode::to_lower(name);
  if (lowered) return std::move(*lowered);
  // Names come from decoded JSON and are valid UTF-8; should one not be, it still sorts, by its repaired form.
  return unicode::to_lower(unicode::to_utf8_lossy(name)).value();
}

namespace {

// The rooms of the list by room ID, so that placing a space's children walks the list only once. An open-addressing
// table of positions, since it is built at every regrouping: a node per room, or a sort, would cost more.
class RoomIndex {
 public:
  explicit RoomIndex(const std::vector<RoomSummary>& rooms)
      : rooms_(rooms), slots_(std::bit_ceil(2 * rooms.size()), empty) {
    for (std::size_t i = 0; i < rooms.size(); ++i) {
      std::size_t& slot = slots_[slot_for(rooms[i].room_id)];
      // The first room of an ID stands for every room of that ID.
      if (slot == empty) slot = i;
    }
  }
  // The position of the first room of the list with this ID.
  std::optional<std::size_t> find(std::string_view id) const {
    const std::size_t position = slots_[slot_for(id)];
    if (position == empty) return std::nullopt;
    return position;
  }

 private:
  static constexpr std::size_t empty = SIZE_MAX;

  // The slot holding `id`'s position, else the empty slot where it would go; the table is never more than half full.
  std::size_t slot_for(std::string_view id) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = std::hash<std::string_view>()(id) & mask;; s = (s + 1) & mask) {
      if (slots_[s] == empty || rooms_[slots_[s]].room_id == id) return s;
    }
  }

  const std::vector<RoomSummary>& rooms_;
  std::vector<std::size_t> slots_;
};

// The groups as places in the input list, before anything is copied.
using RoomRefs = std::vector<const RoomSummary*>;
struct ServerRefs {
  const RoomSummary* space;
  RoomRefs channels;
};

// Marks the channels in `placed`, by the position of the first room of their ID.
ServerRefs place_server(const std::vector<RoomSummary>& rooms, const RoomIndex& index, const RoomSummary& space,
                        std::vector<bool>& placed) {
  ServerRefs server{&space, {}};
  for (const auto& child : space.children) {
    auto found = index.find(child);
    // A space is a server of its own, never a channel of another.
    if (!found || rooms[*found].is_space) continue;
    server.channels.push_back(&rooms[*found]);
    placed[*found] = true;
  }
  return server;
}

// Sorts by a key computed once per element, stably.
template <class T, class Key, class Less>
void stable_sort_by(std::vector<T>& items, Key key, Less less) {
  if (items.size() < 2) return;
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

bool assign_room(RoomSummary& into, const RoomSummary& from) {
  if (into == from) return false;
  // Assigned member by member, so that the texts reuse the storage they had.
  into = from;
  return true;
}

bool assign_rooms(std::vector<RoomSummary>& into, const RoomRefs& from) {
  bool changed = into.size() != from.size();
  into.resize(from.size());
  for (std::size_t i = 0; i < from.size(); ++i)
    changed |= assign_room(into[i], *from[i]);
  return changed;
}

}  // namespace

RoomGroups group_rooms(const std::vector<RoomSummary>& rooms) {
  RoomGroups groups;
  regroup_rooms(groups, rooms);
  return groups;
}

bool regroup_rooms(RoomGroups& groups, const std::vector<RoomSummary>& rooms) {
  std::vector<bool> placed;
  std::optional<RoomIndex> index;
  std::vector<ServerRefs> servers;
  if (std::any_of(rooms.begin(), rooms.end(), [](const RoomSummary& r) { return r.is_space; })) {
    index.emplace(rooms);
    placed.resize(rooms.size());
    for (const auto& room : rooms) {
      if (room.is_space) servers.push_back(place_server(rooms, *index, room, placed));
    }
    stable_sort_by(
        servers, [](const ServerRefs& s) { return sort_name(s.space->name); }, std::less<std::string>());
  }

  RoomRefs others;
  RoomRefs dms;
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    const auto& room = rooms[i];
    if (room.is_space || (index && placed[*index->find(room.room_id)])) continue;
    (room.is_direct ? dms : others).push_back(&room);
  }
  stable_sort_by(
      others, [](const RoomSummary* r) { return sort_name(r->name); }, std::less<std::string>());
  using DmKey = std::pair<std::uint64_t, std::string>;
  stable_sort_by(
      dms,
      [](const RoomSummary* r) {
        return DmKey{r->last_message ? r->last_message->timestamp_ms : 0, sort_name(r->name)};
      },
      [](const DmKey& a, const DmKey& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
      });

  bool changed = groups.servers.size() != servers.size();
  groups.servers.resize(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    changed |= assign_room(groups.servers[i].space, *servers[i].space);
    changed |= assign_rooms(groups.servers[i].channels, servers[i].channels);
  }
  changed |= assign_rooms(groups.rooms, others);
  changed |= assign_rooms(groups.dms, dms);
  return changed;
}

}  // namespace zirk::app::workspace
