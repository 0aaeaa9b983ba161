#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// What the sync loop publishes to the interface: the joined rooms, the pending invitations and the connection status.
namespace zirk::core::sync {

// The newest previewable message of a room.
struct LastMessage {
  std::string sender;
  // The member's display name, else the localpart of `sender`.
  std::string sender_name;
  std::string body;
  std::uint64_t timestamp_ms = 0;

  bool operator==(const LastMessage&) const = default;
};

// One joined room.
struct RoomSummary {
  std::string room_id;
  std::string name;
  // For a server (a space): its child rooms in the space's order.
  std::vector<std::string> children;
  // The user IDs in the room's call, sorted, each once.
  std::vector<std::string> call_members;
  std::optional<std::string> topic;
  std::optional<std::string> dm_user_id;
  std::optional<std::string> avatar_url;
  // Always absent for a server.
  std::optional<LastMessage> last_message;
  std::uint64_t joined_members = 0;
  // Client-side counts from the read receipt and the push rules, not the server's.
  std::uint64_t notification_count = 0;
  std::uint64_t unread_count = 0;
  bool is_encrypted = false;
  bool is_space = false;
  bool is_direct = false;

  bool operator==(const RoomSummary&) const = default;
};

// One pending invitation.
struct InviteSummary {
  std::string room_id;
  std::string name;
  // The inviting member's display name, else their user ID.
  std::optional<std::string> inviter;
  bool is_space = false;
  bool is_direct = false;

  bool operator==(const InviteSummary&) const = default;
};

// No sync has succeeded yet.
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
// The last sync succeeded.
struct Online {
  bool operator==(const Online&) const = default;
};
// The last sync failed and is being retried.
struct Offline {
  std::string error;
  bool operator==(const Offline&) const = default;
};
// The homeserver rejected the access token; syncing has stopped.
struct SessionExpired {
  bool operator==(const SessionExpired&) const = default;
};
using SyncStatus = std::variant<Connecting, Online, Offline, SessionExpired>;

struct SyncState {
  std::vector<RoomSummary> rooms;
  std::vector<InviteSummary> invites;
  SyncStatus status = Connecting{};

  bool operator==(const SyncState&) const = default;
};

}  // namespace zirk::core::sync
