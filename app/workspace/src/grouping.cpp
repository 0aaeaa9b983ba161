#include "app/workspace/grouping.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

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

// The first room of the list under each room ID, so that placing a space's children walks the list only once.
using FirstById = std::unordered_map<std::string_view, const RoomSummary*>;

FirstById index_rooms(const std::vector<RoomSummary>& rooms) {
  FirstById index;
  index.reserve(rooms.size());
  for (const auto& room : rooms)
    index.emplace(room.room_id, &room);
  return index;
}

// The groups as places in the input list, before anything is copied.
using RoomRefs = std::vector<const RoomSummary*>;
struct ServerRefs {
  const RoomSummary* space;
  RoomRefs channels;
};

// Adds the IDs of the channels to `placed`; they view the input list's texts.
ServerRefs place_server(const FirstById& rooms, const RoomSummary& space,
                        std::unordered_set<std::string_view>& placed) {
  ServerRefs server{&space, {}};
  for (const auto& child : space.children) {
    auto found = rooms.find(child);
    // A space is a server of its own, never a channel of another.
    if (found == rooms.end() || found->second->is_space) continue;
    server.channels.push_back(found->second);
    placed.insert(found->second->room_id);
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
  std::unordered_set<std::string_view> placed;
  std::vector<ServerRefs> servers;
  if (std::any_of(rooms.begin(), rooms.end(), [](const RoomSummary& r) { return r.is_space; })) {
    FirstById index = index_rooms(rooms);
    for (const auto& room : rooms) {
      if (room.is_space) servers.push_back(place_server(index, room, placed));
    }
    stable_sort_by(
        servers, [](const ServerRefs& s) { return sort_name(s.space->name); }, std::less<std::string>());
  }

  RoomRefs others;
  RoomRefs dms;
  for (const auto& room : rooms) {
    if (room.is_space || (!placed.empty() && placed.contains(room.room_id))) continue;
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
