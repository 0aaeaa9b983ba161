/*
 * Writes what a sync brought into the SyncState that receivers watch. Going offline or losing the
 * session replaces the status alone, so the last published lists stay.
 */
#include "core/sync/publish.hpp"

#include <utility>

namespace zirk::core::sync {

void publish_rooms(SyncSender& sender, std::vector<RoomSummary> rooms, std::vector<InviteSummary> invites) {
  sender.send_modify([&](SyncState& state) {
    state.rooms = std::move(rooms);
    state.invites = std::move(invites);
  });
}

bool publish_synced(SyncSender& sender, std::vector<RoomSummary> rooms, std::vector<InviteSummary> invites) {
  return sender.send_modify([&](SyncState& state) {
    // Compared before the moves below, which take the arguments' contents. The returned flag
    // decides whether receivers wake, so an uneventful sync wakes nobody.
    const bool changed =
        !std::holds_alternative<Online>(state.status) || state.rooms != rooms || state.invites != invites;
    state.status = Online{};
    state.rooms = std::move(rooms);
    state.invites = std::move(invites);
    return changed;
  });
}

void publish_offline(SyncSender& sender, const Error& error) {
  sender.send_modify([&](SyncState& state) { state.status = Offline{error.chain_text()}; });
}

void publish_session_expired(SyncSender& sender) {
  sender.send_modify([](SyncState& state) { state.status = SessionExpired{}; });
}

}  // namespace zirk::core::sync
