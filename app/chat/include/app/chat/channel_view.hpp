#pragma once

#include <cstdint>
#include <string>

#include "app/workspace/workspace.hpp"
#include "reactive/callback.hpp"
#include "reactive/node.hpp"
#include "reactive/scope.hpp"

// The conversation pane of one room: header, message list with history controls, message menu, error banner and
// composer. Mounted afresh for every room visit (keyed by the room ID), so its state and tasks live one visit.
namespace zirk::app::chat {

struct ChannelViewProps {
  core::session::Session session;
  core::sync::RoomSummary summary;
  // Keys the direct message's trust chip, so that a raised revision rebuilds it.
  std::uint32_t trust_revision = 0;
  // The running call when it is this room's.
  workspace::CallStateRef call;
  bool joining_call = false;
  reactive::Callback<void(std::string room_id)> on_call;
  reactive::Callback<void()> on_leave_call;
  reactive::Callback<void(workspace::Flow)> on_verify;
  reactive::Callback<void(std::string name)> on_invite;
  reactive::Callback<void()> on_back;
  // The workspace currently shows the pane.
  bool chat_open = false;
  bool operator==(const ChannelViewProps&) const = default;
};
reactive::Node ChannelView(reactive::Scope& scope, const ChannelViewProps& props);

// The workspace's conversation slot: the pane for the slot's room, keyed by its room ID.
reactive::Node conversation_view(const workspace::ConversationSlot& slot);

}  // namespace zirk::app::chat
