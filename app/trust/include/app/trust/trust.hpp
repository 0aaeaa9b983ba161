#pragma once

#include <string>

#include "core/session/session.hpp"
#include "core/verification/verification.hpp"
#include "reactive/callback.hpp"
#include "reactive/node.hpp"
#include "reactive/scope.hpp"

// The trust marks of a conversation: warnings about members whose identity changed, and the verified chip of a
// direct message. Both hand a verification they start to `on_verify`, which opens the verification dialog. Log
// target `zirk::chat`.
namespace zirk::app::trust {

using Flow = core::verification::VerificationFlow;

struct IdentityWarningsProps {
  core::session::Session session;
  std::string room_id;
  reactive::Callback<void(Flow)> on_verify;
  bool operator==(const IdentityWarningsProps&) const = default;
};

// One banner per member of the room whose identity changed, in user-ID order, with "OK" (accept the new identity)
// and "Verify". Follows the room it was mounted with; draws nothing while nobody's identity changed, or when the
// room cannot be watched.
reactive::Node IdentityWarnings(reactive::Scope& scope, const IdentityWarningsProps& props);

struct DmTrustProps {
  core::session::Session session;
  // The other member of the direct message.
  std::string user_id;
  reactive::Callback<void(Flow)> on_verify;
  bool operator==(const DmTrustProps&) const = default;
};

// "Verified" when the user verified the partner, else a "Verify user" button; nothing while loading or when it cannot
// be told. Loads once per mount: the conversation view mounts a fresh one after each verification dialog.
reactive::Node DmTrust(reactive::Scope& scope, const DmTrustProps& props);

}  // namespace zirk::app::trust
