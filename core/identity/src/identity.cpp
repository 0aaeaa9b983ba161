/*
 * Turns a room's stream of identity changes into a watchable list of warnings, and accepts a
 * changed identity on request. watch_identities checks the room, opens the library's stream and
 * gives it to a detached watch_task, which folds each batch into a map it alone owns and sends out
 * a fresh list. pin_identity doesn't touch that map: a warning goes away when the stream reports
 * the user as pinned or verified.
 */
#include "core/identity/identity.hpp"

#include <utility>

#include "base/try.hpp"
#include "matrix/api/ids.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace zirk::core::identity {
namespace {

bool is_joined_room(const matrix::client::Client& client, std::string_view room_id) {
  return client.with_state([&](const matrix::room::AccountState* state) {
    // A null state and an unknown room both end as false, and so does a known room that isn't
    // joined, such as an invitation.
    const matrix::room::Room* room = state ? state->room(room_id) : nullptr;
    return room && room->state() == matrix::room::RoomState::joined;
  });
}

boost::asio::awaitable<void> watch_task(matrix::client::RoomIdentityStatus status,
                                        runtime::WatchSender<IdentityWarnings> sender) {
  Violations violations;
  for (;;) {
    auto batch = co_await status.next();
    if (!batch) co_return;
    apply_identity_changes(violations, *batch);
    if (!sender.send(warnings_of(violations))) co_return;
  }
}

}  // namespace

void apply_identity_changes(Violations& violations, const std::vector<matrix::client::IdentityStatusChange>& changes) {
  using matrix::client::IdentityState;
  for (const auto& change : changes) {
    switch (change.state) {
      case IdentityState::pin_violation:
        // insert_or_assign, since a plain insert would keep an older true when a pin violation
        // follows a verification violation.
        violations.insert_or_assign(change.user_id, false);
        break;
      case IdentityState::verification_violation:
        violations.insert_or_assign(change.user_id, true);
        break;
      case IdentityState::verified:
      case IdentityState::pinned:
        // Erasing a user without an entry does nothing, so a first report of a pinned member needs
        // no check.
        violations.erase(change.user_id);
        break;
    }
  }
}

IdentityWarnings warnings_of(const Violations& violations) {
  IdentityWarnings warnings;
  warnings.reserve(violations.size());
  for (const auto& [user_id, was_verified] : violations)
    warnings.push_back({.user_id = user_id, .was_verified = was_verified});
  return warnings;
}

boost::asio::awaitable<Result<runtime::WatchReceiver<IdentityWarnings>>> watch_identities(session::Session session,
                                                                                          std::string room_id) {
  ZIRK_CO_TRY_STATUS(matrix::api::check_room_id(room_id).context("invalid room id"));
  if (!is_joined_room(session.client, room_id)) co_return Error("room not found");
  auto status = session.client.room_identity_status(room_id);
  if (!status) co_return std::move(status).error().context("watching identities");
  // The receiver starts with an empty list, so it can be read before the first batch arrives.
  auto [sender, receiver] = runtime::watch_channel(IdentityWarnings{});
  // The stream and the sender move into the task's by-value parameters, so it holds nothing of
  // this frame, which ends right after.
  runtime::spawn(runtime::executor(), watch_task(std::move(*status), std::move(sender))).detach();
  co_return std::move(receiver);
}

boost::asio::awaitable<Status> pin_identity(matrix::client::Client client, std::string user_id) {
  if (!matrix::api::is_valid_user_id(user_id))
    co_return Error(user_id + " is not a Matrix user ID").context("invalid user id");
  auto encryption = client.encryption();
  if (!encryption || !encryption->user_identity(user_id)) co_return Error(user_id + " has no identity");
  co_return co_await encryption->pin_identity(std::move(user_id));
}

}  // namespace zirk::core::identity
