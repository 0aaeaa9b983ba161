#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sync/sync_state.hpp"
#include "core/verification/verification.hpp"
#include "reactive/callback.hpp"
#include "reactive/node.hpp"
#include "reactive/scope.hpp"
#include "reactive/signal.hpp"

// The signed-in user's own card: the You page, the user panel at the foot of the sidebar and the tab's picture.
namespace zirk::app::workspace {

using core::verification::DeviceVerificationState;

// Grows by one each time the privacy dialog has loaded the account's devices, so that the device count is read
// again.
extern const reactive::GlobalSignal<std::uint32_t> devices_revision;

// The user ID without its leading "@"s, cut before the first colon.
std::string local_name(std::string_view user_id);

// The presence class ("connecting", "online", "offline") and the translated words for a sync status.
struct StatusLook {
  std::string word;
  std::string label;
};
StatusLook status_look(const core::sync::SyncStatus& status);

using ClickHandler = reactive::Callback<void()>;

struct YouPageProps {
  std::string user_id;
  core::sync::SyncStatus status;
  bool signing_out = false;
  DeviceVerificationState device_verification = DeviceVerificationState::unknown;
  ClickHandler on_privacy;
  ClickHandler on_profile;
  ClickHandler on_sign_out;
  bool operator==(const YouPageProps&) const = default;
};
reactive::Node YouPage(reactive::Scope& scope, const YouPageProps& props);

struct UserPanelProps {
  std::string user_id;
  std::string device_id;
  core::sync::SyncStatus status;
  DeviceVerificationState device_state = DeviceVerificationState::unknown;
  bool signing_out = false;
  ClickHandler on_protection;
  ClickHandler on_profile;
  ClickHandler on_sign_out;
  bool operator==(const UserPanelProps&) const = default;
};
reactive::Node UserPanel(reactive::Scope& scope, const UserPanelProps& props);

}  // namespace zirk::app::workspace
