#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/avatar/icon.hpp"
#include "app/workspace/grouping.hpp"
#include "core/sync/sync_state.hpp"
#include "reactive/callback.hpp"
#include "reactive/node.hpp"
#include "reactive/scope.hpp"

// The small components the rail, the sidebar lists and the tab bar are made of. Each is a plain function of its
// properties; what a click changes is the caller's.
namespace zirk::app::workspace {

using RoomClick = reactive::Callback<void(std::string room_id)>;
using InviteAnswer = reactive::Callback<void(std::string room_id, bool accept)>;

struct RailItemProps {
  std::string title;
  bool active = false;
  bool unread = false;
  // 0: no badge.
  std::uint64_t mentions = 0;
  reactive::EventHandler onclick;
  reactive::Node children;
  bool operator==(const RailItemProps&) const = default;
};
reactive::Node RailItem(reactive::Scope& scope, const RailItemProps& props);

struct ServerIconProps {
  ServerGroup group;
  bool active = false;
  RoomClick onclick;
  bool operator==(const ServerIconProps&) const = default;
};
reactive::Node ServerIcon(reactive::Scope& scope, const ServerIconProps& props);

struct SectionProps {
  // Already translated.
  std::string title;
  std::string add_title;
  // Without it the section has no add button.
  std::optional<reactive::EventHandler> on_add;
  bool operator==(const SectionProps&) const = default;
};
reactive::Node Section(reactive::Scope& scope, const SectionProps& props);

struct TabButtonProps {
  // Already translated.
  std::string label;
  avatar::IconKind icon = avatar::IconKind::Grid;
  // When present the tab shows this user's own picture instead of the icon.
  std::optional<std::string> avatar_user;
  std::uint64_t count = 0;
  // A dot when `count` is 0.
  bool dot = false;
  bool active = false;
  reactive::EventHandler onclick;
  bool operator==(const TabButtonProps&) const = default;
};
reactive::Node TabButton(reactive::Scope& scope, const TabButtonProps& props);

struct ChannelRowProps {
  core::sync::RoomSummary room;
  bool active = false;
  RoomClick onclick;
  bool operator==(const ChannelRowProps&) const = default;
};
// A channel or direct message, followed by its call's members when a call is under way. Reads the signed-in user
// from the session in the interface context, for "You: " previews.
reactive::Node ChannelRow(reactive::Scope& scope, const ChannelRowProps& props);

struct InviteRowProps {
  core::sync::InviteSummary invite;
  // An answer is being sent: both buttons are disabled.
  bool busy = false;
  InviteAnswer on_respond;
  bool operator==(const InviteRowProps&) const = default;
};
reactive::Node InviteRow(reactive::Scope& scope, const InviteRowProps& props);

// The core writes fixed English markers for messages without text; they are translated here, any other body is
// kept as it is.
std::string room_preview_text(std::string_view body);

// The preview of a row's last message as `own_user_id` reads it.
std::string row_preview(const core::sync::RoomSummary& room, const core::sync::LastMessage& last,
                        std::string_view own_user_id);

// The signed-in user's ID from the session in the interface context; empty without one.
std::string own_user_id(reactive::Scope& scope);

// The keyed list builders the workspace draws its lists with.
reactive::Node render_server_entry(const ServerGroup& group, const std::optional<std::string>& selected_server,
                                   const RoomClick& onclick);
reactive::Node render_channel_row(const core::sync::RoomSummary& room, const std::optional<std::string>& current_room,
                                  const RoomClick& onclick);
reactive::Node render_invite_row(const core::sync::InviteSummary& invite,
                                 const std::optional<std::string>& pending_invite, const InviteAnswer& on_respond);
reactive::Node render_skeleton_rows(int from, int to);

// The nodes of the keyed lists, kept from render to render. A row whose inputs are unchanged gets the very node it
// had, which the framework's diff passes over without comparing properties: a redraw of a thousand rows in which one
// changed copies one room, not a thousand.
class RowNodes {
 public:
  reactive::Node server_entry(const ServerGroup& group, const std::optional<std::string>& selected_server,
                              const RoomClick& onclick);
  reactive::Node channel_row(const core::sync::RoomSummary& room, const std::optional<std::string>& current_room,
                             const RoomClick& onclick);
  // Forgets the rows that were not drawn since the previous call.
  void end_frame();

 private:
  // The node holds the properties it was made of, which new inputs are compared with.
  struct Kept {
    reactive::Node node;
    std::uint64_t frame = 0;
  };
  std::unordered_map<std::string, Kept> servers_;
  std::unordered_map<std::string, Kept> channels_;
  std::uint64_t frame_ = 0;
};

}  // namespace zirk::app::workspace
