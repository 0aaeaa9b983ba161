#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/sync/sync_state.hpp"
#include "matrix/client/client.hpp"

// The room list, the invitations and the children of a server, read from the client's memory and local store: none
// of these asks the homeserver, and what cannot be read falls back to a fixed default (the room ID as name, an empty
// list, false, absent) without a log line.
namespace zirk::core::sync {

// The room's display name by Matrix's rules ("Empty Room", "Empty Room (was …)" for the empty kinds); the room ID
// when the client does not know the room. Reads memory only.
std::string room_display_name(const matrix::client::Client& client, std::string_view room_id);

// A space's child room IDs in Matrix order; empty when the room is unknown or only invited to. Reads memory only.
std::vector<std::string> space_children(const matrix::client::Client& client, std::string_view room_id);

// Servers first, then every other room, each group by lower-cased name (full Unicode lower-casing, compared by code
// point); a stable sort, so rooms with equal keys keep their order.
void sort_room_summaries(std::vector<RoomSummary>& rooms);

// One summary per joined room, sorted. Runs on the blocking pool: it reads the event cache for the previews. It
// borrows `client` (a by-value coroutine argument breaks runtime/COROUTINES.md, rule 2): await it at once.
boost::asio::awaitable<std::vector<RoomSummary>> build_room_summaries(const matrix::client::Client& client);

// One entry per pending invitation, in ascending room ID order. Reads memory only.
std::vector<InviteSummary> collect_invites(const matrix::client::Client& client);

// The room list kept between syncs, so that a sync which touched one room of many summarizes only that room again.
// Summaries equal what a full build would give. Reads the store (the event cache): call it off the interface thread.
class RoomList {
 public:
  // Summarizes every joined room.
  std::vector<RoomSummary> rebuild(const matrix::client::Client& client);
  // Summarizes again the rooms `changes` names, the rooms whose summary depends on what changes without a sync
  // naming them (an undecrypted last message, a call, the account's direct-message list), and reads every room's
  // counts, which keys arriving later may change.
  std::vector<RoomSummary> update(const matrix::client::Client& client, const matrix::client::SyncChanges& changes);

 private:
  std::vector<RoomSummary> sorted() const;

  struct Entry {
    RoomSummary summary;
    // The lower-cased name the order compares, made once per name rather than once per comparison.
    std::string key;
    // Set while an update finds the room among the joined ones; the rooms it did not find are dropped.
    bool joined = false;
  };
  // By room ID, the order in which the client lists the joined rooms.
  std::map<std::string, Entry, std::less<>> rooms_;
};

// Joins the channels of one joined server that the user has not joined, left or been banned from, each at most once
// per `attempted` set, one after another. Failures are only logged. It borrows its arguments (runtime/COROUTINES.md,
// rule 2): await it at once.
boost::asio::awaitable<void> join_channels_of_server(const matrix::client::Client& client, const std::string& server_id,
                                                     std::set<std::string>& attempted);

}  // namespace zirk::core::sync
