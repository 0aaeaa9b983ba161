#pragma once

#include <filesystem>
#include <string>

#include "app/workspace/services.hpp"
#include "reactive/callback.hpp"
#include "reactive/node.hpp"
#include "reactive/scope.hpp"

// The privacy and encryption dialog: how the account is protected, and its devices with their sign-out.
namespace zirk::app::modals {

struct ProtectionProps {
  workspace::Session session;
  reactive::Callback<void()> on_approve;
  // Opened by the workspace itself as the first-run welcome.
  bool welcome = false;
  workspace::DeviceVerificationState device_state = workspace::DeviceVerificationState::unknown;
  workspace::RecoveryState recovery_state = workspace::RecoveryState::unknown;
  bool operator==(const ProtectionProps&) const = default;
};

// Drawn inside the dialog host's form: its "Close" / "Got it" button submits that form.
reactive::Node Protection(reactive::Scope& scope, const ProtectionProps& props);

struct ProtectItemProps {
  std::string title;
  std::string text;
  bool ok = false;
  bool operator==(const ProtectItemProps&) const = default;
};
reactive::Node ProtectItem(reactive::Scope& scope, const ProtectItemProps& props);

// Whether the profile's identity was reset at sign-in: the marker "identity-reset" can be seen (a file or a folder);
// any error counts as no.
bool identity_reset_marker_exists(const std::filesystem::path& profile);

}  // namespace zirk::app::modals
