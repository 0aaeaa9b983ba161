#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/workspace/grouping.hpp"
#include "app/workspace/modal.hpp"
#include "app/workspace/services.hpp"
#include "reactive/callback.hpp"
#include "reactive/node.hpp"
#include "reactive/scope.hpp"

// The window after sign-in: its state, the tasks that keep it in step with the core, and what it draws.
namespace zirk::app::workspace {

enum class Tab : std::uint8_t { Servers, Messages, You };

// What the workspace hands the conversation view of the current room.
struct ConversationSlot {
  Session session;
  core::sync::RoomSummary room;
  std::uint32_t verification_revision = 0;
  bool joining_call = false;
  // The call state when its room is this room.
  CallStateRef call_state;
  bool in_this_call = false;
  // The conversation is what the window shows (on a narrow window the room list may cover it).
  bool chat_open = false;
  reactive::Callback<void(std::string room_id)> join;
  reactive::Callback<void()> leave;
  reactive::Callback<void(Flow)> verify;
  reactive::Callback<void()> back;
  // Takes the room's name for the invitation dialog when the summary has none.
  reactive::Callback<void(std::string fallback_name)> invite;
  bool operator==(const ConversationSlot&) const = default;
};

// What the workspace hands the dialog host while a dialog is open.
struct DialogSlot {
  Session session;
  reactive::Signal<std::optional<Modal>> modal;
  DeviceVerificationState device_verification = DeviceVerificationState::unknown;
  RecoveryState recovery_state = RecoveryState::unknown;
  reactive::Callback<void()> close;
  reactive::Callback<void(Modal)> open;
  reactive::Callback<void(std::optional<std::string> server, std::optional<std::string> room)> open_room;
  reactive::Callback<void()> approve;
  reactive::Callback<void()> account_deleted;
  reactive::Callback<void()> sign_out;
  bool operator==(const DialogSlot&) const = default;
};

// What the workspace hands the verification dialog while a flow is open.
struct VerificationSlot {
  reactive::Signal<std::optional<Flow>> verification;
  reactive::Callback<void()> close;
  bool operator==(const VerificationSlot&) const = default;
};

// What the workspace hands the call panel while a call is joined.
struct CallPanelSlot {
  CallStateRef state;
  std::string room_name;
  bool showing_room = false;
  reactive::Callback<void()> go_to_room;
  reactive::Callback<void()> leave;
  bool operator==(const CallPanelSlot&) const = default;
};

// Components that other parts of the program mount in the workspace; an empty slot draws nothing.
struct WorkspaceSlots {
  reactive::Callback<reactive::Node(const ConversationSlot&)> conversation;
  reactive::Callback<reactive::Node(const DialogSlot&)> dialogs;
  reactive::Callback<reactive::Node(const VerificationSlot&)> verification;
  reactive::Callback<reactive::Node(const CallPanelSlot&)> call_panel;
  bool operator==(const WorkspaceSlots&) const = default;
};

struct WorkspaceProps {
  Session session;
  reactive::Callback<void(std::optional<std::string> notice)> on_signed_out;
  std::shared_ptr<Services> services = core_services();
  WorkspaceSlots slots;
  bool operator==(const WorkspaceProps&) const = default;
};

// Mounted while a session is signed in; unmounting it stops every task it started, the sync loop with them.
reactive::Node Workspace(reactive::Scope& scope, const WorkspaceProps& props);

// The room on screen: the remembered room of the shown server (none: Home) when it is still listed, else the first
// listed room. The visible rooms are the lists given, one after the other.
std::optional<core::sync::RoomSummary> pick_current_room(
    std::initializer_list<const std::vector<core::sync::RoomSummary>*> visible_rooms,
    const std::map<std::optional<std::string>, std::string>& room_memory, const std::optional<std::string>& server);

// The selected server when the user still belongs to it.
std::optional<std::string> effective_server(const RoomGroups& groups, const std::optional<std::string>& selected);

}  // namespace zirk::app::workspace
