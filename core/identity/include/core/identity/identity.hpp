#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/session/session.hpp"
#include "core/verification/verification.hpp"
#include "matrix/client/client.hpp"
#include "runtime/watch.hpp"

// Other users' cryptographic identities: asking one to verify, following the members of a room whose identity
// changed, and acknowledging such a change.
namespace zirk::core::identity {

// One member whose identity changed.
struct IdentityWarning {
  std::string user_id;
  // The signed-in user had verified the member before the change; otherwise the identity simply differs from the
  // one seen before.
  bool was_verified = false;

  bool operator==(const IdentityWarning&) const = default;
};

// At most one per user, in ascending order of user ID.
using IdentityWarnings = std::vector<IdentityWarning>;

// Starts an emoji verification of `user_id` and follows it: in the direct message shared with the user (made when
// there is none), or with the account's other devices for the signed-in user's own ID. Fails with "invalid user id",
// "{user} hasn't set up cross-signing; they can't be verified yet", the key query's own error, or in the context
// "requesting verification".
boost::asio::awaitable<Result<verification::VerificationFlow>> request_user_verification(session::Session session,
                                                                                         std::string user_id);

// The room's members whose identity changed, kept current by a detached task on the runtime that ends when the
// library's stream ends or, at the next change, when no receiver is left. Fails with "invalid room id", "room not
// found" (also for a room the user left) or in the context "watching identities".
boost::asio::awaitable<Result<runtime::WatchReceiver<IdentityWarnings>>> watch_identities(session::Session session,
                                                                                          std::string room_id);

// Accepts the user's current identity after it changed: withdraws an earlier verification, or pins the new master
// key. Fails with "invalid user id", "{user} has no identity", or the library's error.
boost::asio::awaitable<Status> pin_identity(matrix::client::Client client, std::string user_id);

// The watch's bookkeeping: user ID to `was_verified`, holding exactly the members in violation. A later change for a
// user overrides an earlier one.
using Violations = std::map<std::string, bool>;
void apply_identity_changes(Violations& violations, const std::vector<matrix::client::IdentityStatusChange>& changes);
IdentityWarnings warnings_of(const Violations& violations);

}  // namespace zirk::core::identity
