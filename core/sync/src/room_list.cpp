/*
 * Turns the client's account state and event cache into sorted room and invitation lists, and
 * joins the channels of a server. RoomList keeps an entry for each joined room between syncs:
 * update refreshes the entries that may have changed, adds previews once the state lock is
 * released, and returns a sorted copy. A build from scratch takes the same path with an empty
 * RoomList, so both ways give equal lists for equal state.
 */
#include "core/sync/room_list.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/sync/preview.hpp"
#include "matrix/api/rooms.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::sync {

namespace {

using matrix::client::Client;
using matrix::room::AccountState;
using matrix::room::Room;
using matrix::room::RoomState;

constexpr std::string_view rooms_log_target = "zirk_core::rooms";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "@localpart:server", with neither part empty.
bool is_user_id(std::string_view text) {
  // The shortest text that passes has four bytes, such as "@a:b". Below, colon > 1 turns away
  // "@:server" and colon + 1 < size turns away "@name:".
  if (text.size() < 4 || text.size() > 255 || text.front() != '@') return false;
  auto colon = text.find(':');
  return colon != std::string_view::npos && colon > 1 && colon + 1 < text.size();
}

bool is_room_id(std::string_view text) {
  // No colon is asked for, so an ID without a server part passes. An alias such as
  // "#general:localhost" fails on its first character.
  return !text.empty() && text.front() == '!' && text.find('\0') == std::string_view::npos;
}

// The text after the first character up to the first ":".
std::string localpart(std::string_view user_id) {
  // substr(1) throws on an empty view, so that case leaves first. "@bob:localhost" gives "bob",
  // and without a colon the whole rest is returned.
  if (user_id.empty()) return {};
  std::string_view rest = user_id.substr(1);
  return std::string(rest.substr(0, rest.find(':')));
}

std::optional<std::string> room_avatar(const AccountState& account, const Room& room) {
  if (auto url = room.avatar_url()) return url;
  // A room without its own picture borrows one only if it is direct. The first target that is a
  // member with a picture wins, so this need not be the user dm_user_id picks.
  if (!account.is_direct(room)) return std::nullopt;
  for (const std::string& target : account.direct_targets(room.room_id())) {
    if (!is_user_id(target)) continue;
    auto member = room.member(target);
    if (member && member->avatar_url) return member->avatar_url;
  }
  return std::nullopt;
}

// Takes the smallest user ID by byte order, so the answer does not depend on the order of the
// targets: "@carol:x" and "@bob:x" give "@bob:x". Without a valid target there is none.
std::optional<std::string> dm_user_id(const AccountState& account, const Room& room) {
  std::optional<std::string> smallest;
  for (const std::string& target : account.direct_targets(room.room_id()))
    if (is_user_id(target) && (!smallest || target < *smallest)) smallest = target;
  return smallest;
}

std::vector<std::string> call_members(const Room& room, std::int64_t now) {
  std::vector<std::string> users;
  for (const auto& membership : room.call_memberships(now))
    users.push_back(membership.user_id);
  // std::unique drops only neighbouring duplicates, so the sort must come first. A user in the
  // call on two devices is then listed once, and the order stays the same from sync to sync.
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  return users;
}

void read_counts(const Room& room, RoomSummary& summary) {
  // Clamped before the cast, since -1 would otherwise become a huge unsigned count.
  summary.joined_members = static_cast<std::uint64_t>(std::max<std::int64_t>(0, room.joined_member_count()));
  summary.notification_count = room.notification_count();
  summary.unread_count = room.unread_count();
}

// Everything but the last message, from the account state in memory.
RoomSummary summarize_state(const AccountState& account, const Room& room, std::int64_t now) {
  RoomSummary summary;
  summary.name = room.display_name(account.user_id()).display_text();
  summary.is_space = room.is_space();
  if (summary.is_space) summary.children = room.space_children();
  summary.room_id = room.room_id();
  if (auto topic = room.topic()) {
    // The trimmed text only decides whether there is a topic; the stored one keeps its white
    // space. "  spaced  " stays as it is, while " \n " leaves the topic unset.
    auto trimmed = unicode::trim(*topic);
    if (trimmed && !trimmed->empty()) summary.topic = std::move(topic);
  }
  summary.is_encrypted = room.is_encrypted();
  summary.is_direct = account.is_direct(room);
  summary.avatar_url = room_avatar(account, room);
  summary.dm_user_id = dm_user_id(account, room);
  read_counts(room, summary);
  summary.call_members = call_members(room, now);
  return summary;
}

std::string sender_name(const Room* room, const std::string& sender) {
  if (room)
    if (auto member = room->member(sender); member && member->display_name) return *member->display_name;
  return localpart(sender);
}

// The rooms' previews, read outside the client's state lock (the cache walk reads the store and decrypts), then
// the senders' names under it.
void add_last_messages(const Client& client, const std::vector<RoomSummary*>& rooms) {
  // previews[i] belongs to rooms[i]. Spaces put in an empty entry instead of being skipped, or the
  // indexes would drift apart.
  std::vector<std::optional<Preview>> previews;
  previews.reserve(rooms.size());
  for (RoomSummary* summary : rooms)
    previews.push_back(summary->is_space ? std::nullopt : last_message_preview(client, summary->room_id));
  client.with_state([&](const AccountState* account) {
    for (std::size_t i = 0; i < rooms.size(); ++i) {
      auto& preview = previews[i];
      if (!preview) {
        // Clears the message the entry carried over, which would otherwise outlive its event.
        rooms[i]->last_message.reset();
        continue;
      }
      // Looked up again because the lock was not held during the cache walk and the room may be
      // gone by now. The sender's name then falls back to the localpart.
      const Room* room = account ? account->room(rooms[i]->room_id) : nullptr;
      rooms[i]->last_message = LastMessage{.sender = preview->sender,
                                           .sender_name = sender_name(room, preview->sender),
                                           .body = std::move(preview->body),
                                           .timestamp_ms = preview->timestamp_ms};
    }
  });
}

std::string lower_name(const std::string& name) {
  auto lower = unicode::to_lower(name);
  return lower ? std::move(*lower) : unicode::to_utf8_lossy(name);
}

// Servers first, then by key; stable, so equal keys keep their order.
void sort_by_keys(std::vector<RoomSummary>& rooms, const std::vector<std::string>& keys) {
  // Sorts indexes rather than rooms, so keys[a] keeps matching rooms[a] during the sort and each
  // summary moves once. keys must have one entry per room, in the same order.
  std::vector<std::size_t> order(rooms.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rooms[a].is_space != rooms[b].is_space) return rooms[a].is_space;
    return keys[a] < keys[b];
  });
  std::vector<RoomSummary> sorted;
  sorted.reserve(rooms.size());
  for (std::size_t i : order)
    sorted.push_back(std::move(rooms[i]));
  rooms = std::move(sorted);
}

}  // namespace

// An unknown room, or a client without an account, gives back the room ID as the name.
std::string room_display_name(const Client& client, std::string_view room_id) {
  return client.with_state([&](const AccountState* account) {
    const Room* room = account ? account->room(room_id) : nullptr;
    return room ? room->display_name(account->user_id()).display_text() : std::string(room_id);
  });
}

std::vector<std::string> space_children(const Client& client, std::string_view room_id) {
  return client.with_state([&](const AccountState* account) {
    const Room* room = account ? account->room(room_id) : nullptr;
    return room ? room->space_children() : std::vector<std::string>{};
  });
}

void sort_room_summaries(std::vector<RoomSummary>& rooms) {
  if (rooms.size() < 2) return;
  std::vector<std::string> keys;
  keys.reserve(rooms.size());
  for (const auto& room : rooms)
    keys.push_back(lower_name(room.name));
  sort_by_keys(rooms, keys);
}

boost::asio::awaitable<std::vector<RoomSummary>> build_room_summaries(const Client& client) {
  // The task holds a reference to the client, so the caller must keep the client alive until the
  // await is over.
  co_return co_await runtime::spawn_blocking([&client] { return RoomList().rebuild(client); });
}

std::vector<InviteSummary> collect_invites(const Client& client) {
  std::vector<InviteSummary> invites;
  client.with_state([&](const AccountState* account) {
    if (!account) return;
    for (const Room* room : account->rooms_in(RoomState::invited)) {
      InviteSummary invite;
      invite.name = room->display_name(account->user_id()).display_text();
      if (auto inviter = room->inviter(account->user_id()))
        invite.inviter = inviter->display_name ? *inviter->display_name : inviter->user_id;
      invite.room_id = room->room_id();
      invite.is_space = room->is_space();
      invite.is_direct = account->is_direct(*room);
      invites.push_back(std::move(invite));
    }
  });
  // publish_synced compares the lists in order, so a fixed order keeps a mere reshuffle from
  // waking the receivers.
  std::sort(invites.begin(), invites.end(),
            [](const InviteSummary& a, const InviteSummary& b) { return a.room_id < b.room_id; });
  return invites;
}

std::vector<RoomSummary> RoomList::rebuild(const Client& client) {
  // An empty map makes update treat every joined room as changed, which is why empty changes are
  // enough here.
  rooms_.clear();
  return update(client, {});
}

std::vector<RoomSummary> RoomList::update(const Client& client, const matrix::client::SyncChanges& changes) {
  // Worked out before the loop fills the map. A new m.direct can alter the direct flag, the user
  // and the picture of rooms the sync does not name, so it redoes them all.
  const bool everything = rooms_.empty() || changes.account_data.contains("m.direct");
  // Points into entries of rooms_, which must stay in place until the previews are written. Each
  // of them was marked joined, so the erase loop below keeps it.
  std::vector<RoomSummary*> changed;
  client.with_state([&](const AccountState* account) {
    if (!account) {
      rooms_.clear();
      return;
    }
    const std::int64_t now = now_ms();
    for (const Room* room : account->rooms_in(RoomState::joined)) {
      auto [it, added] = rooms_.try_emplace(room->room_id());
      Entry& entry = it->second;
      entry.joined = true;
      const auto& last = entry.summary.last_message;
      // Call memberships are read against the clock and can lapse without an event, so rooms with
      // a call are redone each time. So are rooms showing "Encrypted message", whose event may
      // have become readable since.
      const bool resummarize = everything || added || changes.rooms.contains(room->room_id()) ||
                               !entry.summary.call_members.empty() || (last && last->body == "Encrypted message");
      if (!resummarize) {
        // Counts are refreshed even for rooms the sync does not name.
        read_counts(*room, entry.summary);
        continue;
      }
      auto kept_last = std::move(entry.summary.last_message);
      entry.summary = summarize_state(*account, *room, now);
      entry.summary.last_message = std::move(kept_last);
      entry.key = lower_name(entry.summary.name);
      changed.push_back(&entry.summary);
    }
    // Drops the rooms the loop above did not mark, such as those just left, and clears the mark on
    // the others for the next update.
    for (auto it = rooms_.begin(); it != rooms_.end();)
      it = std::exchange(it->second.joined, false) ? std::next(it) : rooms_.erase(it);
  });
  add_last_messages(client, changed);
  return sorted();
}

std::vector<RoomSummary> RoomList::sorted() const {
  std::vector<RoomSummary> rooms;
  std::vector<std::string> keys;
  rooms.reserve(rooms_.size());
  keys.reserve(rooms_.size());
  for (const auto& [id, entry] : rooms_) {
    // Copied, not moved: the entry is the starting point of the next update.
    rooms.push_back(entry.summary);
    keys.push_back(entry.key);
  }
  sort_by_keys(rooms, keys);
  return rooms;
}

boost::asio::awaitable<void> join_channels_of_server(const Client& client, const std::string& server_id,
                                                     std::set<std::string>& attempted) {
  for (const std::string& child : space_children(client, server_id)) {
    if (!is_room_id(child)) continue;
    // A channel the user has left counts as settled, so it is not joined again behind their back.
    // Unknown rooms and invitations go on to the join.
    const bool settled = client.with_state([&](const AccountState* account) {
      const Room* room = account ? account->room(child) : nullptr;
      return room && (room->state() == RoomState::joined || room->state() == RoomState::left);
    });
    // Recorded before the request, so a join that fails is not repeated while the caller keeps the
    // set. Settled channels never enter it.
    if (settled || !attempted.insert(child).second) continue;
    // Named first: runtime/COROUTINES.md, rule 2.
    auto join = matrix::api::join_room(client.http(), child);
    auto joined = co_await std::move(join);
    if (joined) {
      log::info(rooms_log_target, "auto-joined channel", {{"room", child}});
    } else {
      // A failed join is logged and the loop moves on to the next child.
      log::warn(rooms_log_target, "couldn't join channel", {{"room", child}, {"error", joined.error().chain_text()}});
    }
  }
}

}  // namespace zirk::core::sync
