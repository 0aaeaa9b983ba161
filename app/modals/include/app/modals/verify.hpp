#pragma once

#include <string>
#include <string_view>

#include "app/workspace/services.hpp"
#include "reactive/callback.hpp"
#include "reactive/node.hpp"
#include "reactive/scope.hpp"

// The verification dialog: one emoji comparison, from the request to its end, drawn from the flow's view.
namespace zirk::app::modals {

struct VerifyDialogProps {
  workspace::Flow flow;
  reactive::Callback<void()> on_close;
  friend bool operator==(const VerifyDialogProps& a, const VerifyDialogProps& b) {
    return a.flow.flow_id() == b.flow.flow_id() && a.on_close == b.on_close;
  }
};

// Keeps the flow it was mounted with; the workspace keys it by the flow's id, so another flow gets a fresh dialog.
// It never closes by itself: "Done", "Close" and every cancel close it.
reactive::Node VerifyDialog(reactive::Scope& scope, const VerifyDialogProps& props);

// A Matrix user ID's localpart as the dialogs name people: every leading "@" dropped, cut before the first ":".
std::string user_localpart(std::string_view user_id);

}  // namespace zirk::app::modals
