#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "matrix/push/rule_set.hpp"
#include "matrix/room/unread.hpp"
#include "matrix/sync/event.hpp"
#include "matrix/sync/response.hpp"

namespace zirk::matrix::room {

enum class Membership { join, invite, leave, ban, knock };

// The account's own relation to a room, by the sync section the room last came in.
enum class RoomState { joined, invited, left };

struct Member {
  std::string user_id;
  Membership membership = Membership::join;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;

  bool operator==(const Member&) const = default;
};

// What a room is called, with the kind of name, as Matrix's room-name rules pick it.
struct RoomName {
  enum class Kind { named, aliased, calculated, empty_was, empty };
  Kind kind = Kind::empty;
  // The name, the alias or the members' names; empty for `empty`.
  std::string text;

  // The text shown for the room: "Empty Room (was Alice)" and "Empty Room" for the empty kinds.
  std::string display_text() const;
  bool operator==(const RoomName&) const = default;
};

enum class ReceiptType { read, read_private };

// Where a user has read up to in the room's main timeline, and when they said so (the server's time, when given).
struct Receipt {
  std::string event_id;
  std::optional<std::int64_t> ts;

  bool operator==(const Receipt&) const = default;
};

// A call service ("focus") a call membership names: for LiveKit, the service's URL and the media room's alias.
struct CallFocus {
  std::string type;
  std::optional<std::string> livekit_service_url;
  std::optional<std::string> livekit_alias;
  std::optional<std::string> focus_selection;

  bool operator==(const CallFocus&) const = default;
};

// One device's membership of a call in the room, from its "org.matrix.msc3401.call.member" state event.
struct CallMembership {
  // The sender of the event: the state key only names the user, and it is not protected by every server.
  std::string user_id;
  std::string device_id;
  std::string application;
  // Empty for the room's own call.
  std::string call_id;
  std::optional<std::string> scope;
  CallFocus focus_active;
  std::vector<CallFocus> foci_preferred;
  std::int64_t created_ts = 0;
  std::int64_t expires_ts = 0;

  bool operator==(const CallMembership&) const = default;
};

inline constexpr std::string_view call_member_event_type = "org.matrix.msc3401.call.member";

// One room as the syncs so far describe it. The current state is kept as events keyed by (type, state_key); every
// other view (members, name, space children) is read from it, so the state map is the one thing to keep in step.
// An invited room holds the stripped state of its invitation instead.
class Room {
 public:
  explicit Room(std::string room_id) : room_id_(std::move(room_id)) {}

  // Sync sections for this room, in the order the server sends them.
  void apply_joined(const sync::JoinedRoom& joined);
  void apply_invited(const sync::InvitedRoom& invited);
  void apply_left(const sync::LeftRoom& left);

  // What the push rules gave each event counted (its clear form), for whoever handles the same events next.
  using EvaluatedActions = std::map<const sync::Event*, push::Actions>;
  // What counting a joined room's new events needs besides the room: whose counts they are, the account's push
  // rules, the clear form of the encrypted events that could be decrypted, and where to leave the actions given.
  struct CountingContext {
    std::string_view own_user_id;
    const push::RuleSet& rules;
    const ClearEvents& clear_events;
    EvaluatedActions* evaluated = nullptr;
  };
  // Brings the unread counts up to a sync section already applied with `apply_joined`: its timeline events in
  // order, then the user's read receipts in it.
  void count_unread(const sync::JoinedRoom& joined, const CountingContext& context);
  // Counts encrypted events decrypted after their sync; true when one was waiting for it.
  bool count_decrypted(const CountingContext& context);

  const std::string& room_id() const { return room_id_; }
  RoomState state() const { return state_; }

  const sync::Event* state_event(std::string_view type, std::string_view state_key) const;
  // The "m.room.name" name without white space around it; absent when that leaves nothing.
  std::optional<std::string> name() const;
  std::optional<std::string> topic() const;
  std::optional<std::string> avatar_url() const;
  // The canonical alias when it has the form of a room alias.
  std::optional<std::string> canonical_alias() const;
  bool is_encrypted() const;
  std::optional<std::string> join_rule() const;
  // The content of "m.room.power_levels", as sent.
  const boost::json::object* power_levels() const;
  // The room type of the creation event ("m.space" for a space).
  std::optional<std::string> create_type() const;
  bool is_space() const { return create_type() == "m.space"; }

  // Members with a known membership, in user ID order.
  std::vector<Member> members() const;
  std::optional<Member> member(std::string_view user_id) const;
  // The server's joined and invited counts when it sent them, else those counted from the members known here.
  std::int64_t joined_member_count() const;
  std::int64_t invited_member_count() const;
  // The heroes from the server's room summary, as sent.
  const std::vector<std::string>& heroes() const { return heroes_; }

  // Child room IDs of a space in Matrix order: children with an `order` first (by that text), then by event time,
  // then by room ID. Only full state events whose `via` is a non-empty list count; an invitation's stripped state
  // lists none.
  std::vector<std::string> space_children() const;
  // The spaces this room names as its parents (with a non-empty `via`), in room ID order.
  std::vector<std::string> space_parents() const;

  // The room's account data by type; tags are read from "m.tag".
  const boost::json::object* account_data(std::string_view type) const;
  std::map<std::string, std::optional<double>> tags() const;

  // The counts the server sent with the room. They miss what only the client can see (mentions inside encrypted
  // events): the room list reads `unread_counts` instead.
  std::int64_t server_notification_count() const { return notification_count_; }
  std::int64_t server_highlight_count() const { return highlight_count_; }

  // The client's own counts of what the user has not read yet.
  const UnreadCounts& unread_counts() const { return unread_.counts(); }
  std::uint64_t unread_count() const { return unread_.counts().messages; }
  std::uint64_t notification_count() const { return unread_.counts().notifications; }
  std::uint64_t mention_count() const { return unread_.counts().mentions; }
  // Unread encrypted events still waiting for their keys, oldest first.
  std::vector<const boost::json::value*> awaiting_decryption() const { return unread_.awaiting_decryption(); }

  // What the push rules give `event` (its clear form) in this room as it stands: the user's display name, the
  // member count and the sender's power level come from the room's state.
  push::Actions push_actions(const push::RuleSet& rules, const boost::json::value& event,
                             std::string_view own_user_id) const;

  // The user's receipt of one type (their private receipts reach only themselves).
  std::optional<Receipt> receipt(std::string_view user_id, ReceiptType type) const;
  // How far the user has read: the more recent of their public and private read receipts, by the receipts' times.
  std::optional<Receipt> read_position(std::string_view user_id) const;
  // Users typing right now, as the server last said, in user ID order. Not kept across restarts.
  const std::vector<std::string>& typing_user_ids() const { return typing_user_ids_; }

  // The devices in the room's calls whose membership has not expired at `now_ms` (milliseconds since the Unix
  // epoch), in user ID and then device ID order. Memberships of users known to have left the room are not listed.
  std::vector<CallMembership> call_memberships(std::int64_t now_ms) const;

  // For an invitation: who sent it (their member entry in the invitation's state, or only their user ID) and
  // whether they marked it as a direct message.
  std::optional<Member> inviter(std::string_view own_user_id) const;
  bool invite_is_direct(std::string_view own_user_id) const;

  // Matrix's room display name: the name, else the canonical alias, else the heroes (or, without heroes from the
  // server, up to five other members), with display names shared by several members made unique by their user ID.
  RoomName display_name(std::string_view own_user_id) const;

  boost::json::value to_json() const;
  static Result<Room> from_json(const boost::json::value& json);

 private:
  using StateKey = std::pair<std::string, std::string>;

  void set_state(const sync::Event& event);
  void apply_account_data(const std::vector<sync::Event>& events);
  void apply_ephemeral(const std::vector<sync::Event>& events);
  void apply_receipts(const boost::json::object& content);
  // The room-side facts the push rules read, but for the sender's power level, which `actions_in` sets per event.
  push::PushContext push_context(std::string_view own_user_id) const;
  push::Actions actions_in(const push::RuleSet& rules, push::PushContext& context,
                           const boost::json::value& event) const;
  Status read_stored_receipt(const boost::json::value& value, std::string path);
  std::string member_name(const Member& member, const std::map<std::string, int>& name_uses) const;

  std::string room_id_;
  RoomState state_ = RoomState::joined;
  std::map<StateKey, sync::Event> state_events_;
  std::vector<std::string> heroes_;
  std::optional<std::int64_t> joined_member_count_;
  std::optional<std::int64_t> invited_member_count_;
  std::int64_t notification_count_ = 0;
  std::int64_t highlight_count_ = 0;
  std::map<std::string, boost::json::object, std::less<>> account_data_;
  std::map<std::pair<std::string, ReceiptType>, Receipt> receipts_;
  std::vector<std::string> typing_user_ids_;
  UnreadTracker unread_;
};

}  // namespace zirk::matrix::room
