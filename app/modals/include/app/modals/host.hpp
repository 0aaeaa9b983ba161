#pragma once

#include <optional>
#include <string>

#include "app/workspace/modal.hpp"
#include "app/workspace/services.hpp"
#include "app/workspace/workspace.hpp"
#include "reactive/callback.hpp"
#include "reactive/node.hpp"
#include "reactive/scope.hpp"
#include "reactive/signal.hpp"

// The dialog host: the overlay and sheet around the open dialog, its busy flag, error line and notice line, and the
// one submit flow that runs the dialog's action. All of it lives on the interface thread.
namespace zirk::app::modals {

using workspace::DeviceVerificationState;
using workspace::Modal;
using workspace::RecoveryState;
using workspace::Session;

struct ModalHostProps {
  Session session;
  Modal modal;
  reactive::Callback<void()> on_close;
  reactive::Callback<void(std::optional<std::string> server, std::optional<std::string> room)> on_navigate;
  reactive::Callback<void(Modal)> on_open_dialog;
  reactive::Callback<void()> on_approve;
  reactive::Callback<void()> on_account_deleted;
  reactive::Callback<void()> on_sign_out;
  DeviceVerificationState device_state = DeviceVerificationState::unknown;
  RecoveryState recovery_state = RecoveryState::unknown;
  bool operator==(const ModalHostProps&) const = default;
};

// Takes its session and dialog from the first properties it gets and never follows later ones: the workspace mounts
// a fresh host for every other dialog. Closing or replacing it ends its action at the action's next await, with
// one exception: an account deletion, once asked of the server, runs to its end (see `delete_account_task`).
reactive::Node ModalHost(reactive::Scope& scope, const ModalHostProps& props);

// The host for the workspace's dialog slot.
reactive::Node dialog_host(const workspace::DialogSlot& slot);

// The verification dialog for the workspace's verification slot, keyed by the flow's id.
reactive::Node verification_dialog(const workspace::VerificationSlot& slot);

// A dialog's busy flag, error line and notice line.
struct ModalState {
  reactive::Signal<bool> busy{false};
  reactive::Signal<std::optional<std::string>> error{std::nullopt};
  reactive::Signal<std::optional<std::string>> info{std::nullopt};
  bool operator==(const ModalState&) const = default;
};

struct ActionsProps {
  std::string label;
  // Empty: "Cancel".
  std::string cancel_label;
  reactive::Callback<void()> on_cancel;
  bool busy = false;
  bool danger = false;
  bool operator==(const ActionsProps&) const = default;
};

// The dialog's button row: a cancel button and the submit button, which reads "Working…" and is disabled while busy.
reactive::Node Actions(reactive::Scope& scope, const ActionsProps& props);

}  // namespace zirk::app::modals
