#pragma once

#include <vector>

#include "base/error.hpp"
#include "core/sync/sync_state.hpp"
#include "runtime/watch.hpp"

// The only ways the sync loop writes the sync state. Each changes the value under the channel's write lock; those
// that announce advance its version and wake every receiver after the lock is released.
namespace zirk::core::sync {

using SyncSender = runtime::WatchSender<SyncState>;

// Replaces both lists and leaves the status alone; always announced.
void publish_rooms(SyncSender& sender, std::vector<RoomSummary> rooms, std::vector<InviteSummary> invites);

// Sets the status to Online and replaces both lists. Announced, and true, unless the status was already Online and
// both lists are equal to the old ones, element by element in the same order.
bool publish_synced(SyncSender& sender, std::vector<RoomSummary> rooms, std::vector<InviteSummary> invites);

// Sets the status to Offline with the error's text; the lists stay. Always announced, the same text again too.
void publish_offline(SyncSender& sender, const Error& error);

// Sets the final status SessionExpired; the lists stay. Always announced.
void publish_session_expired(SyncSender& sender);

}  // namespace zirk::core::sync
