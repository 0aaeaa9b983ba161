#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/sync/sync_state.hpp"

// The flat room list of the sync state split into what the workspace draws: servers with their channels, rooms
// outside any server, and direct messages.
namespace zirk::app::workspace {

struct ServerGroup {
  core::sync::RoomSummary space;
  // In the order of the space's children; a room two spaces list is a channel of both.
  std::vector<core::sync::RoomSummary> channels;

  bool operator==(const ServerGroup&) const = default;
};

struct RoomGroups {
  // Sorted by the space's sort name.
  std::vector<ServerGroup> servers;
  // Neither a space, a direct message nor a channel of a server; sorted by sort name.
  std::vector<core::sync::RoomSummary> rooms;
  // Direct messages that are no channel of a server; newest last message first, then by sort name.
  std::vector<core::sync::RoomSummary> dms;

  bool operator==(const RoomGroups&) const = default;
};

// A name lower-cased with the full Unicode mapping (Final_Sigma included), compared by code point.
std::string sort_name(std::string_view name);

// A pure function of the list: copies the rooms it places, keeps the input order among equal keys.
RoomGroups group_rooms(const std::vector<core::sync::RoomSummary>& rooms);

// Brings `groups` to what `group_rooms(rooms)` gives, copying only the rooms that differ from the one already in
// their place: a list of a thousand rooms in which one changed costs comparisons, not a thousand copies. Returns
// whether `groups` changed.
bool regroup_rooms(RoomGroups& groups, const std::vector<core::sync::RoomSummary>& rooms);

}  // namespace zirk::app::workspace
