// Trust as the interface follows it: this device's verification state and the identity states of other users.

#include <utility>

#include "base/log.hpp"
#include "matrix/client/encryption.hpp"

namespace zirk::matrix::client {
namespace {

IdentityState state_of(const crypto::UserIdentity& identity) {
  // The order decides. A user once verified whose identity is no longer verified is a verification
  // violation even if the new identity is not pinned either: verified = false, was_verified =
  // true, pinned = false gives verification_violation, not pin_violation.
  if (identity.verified) return IdentityState::verified;
  if (identity.was_verified) return IdentityState::verification_violation;
  if (!identity.pinned) return IdentityState::pin_violation;
  return IdentityState::pinned;
}

}  // namespace

runtime::WatchReceiver<DeviceVerificationState> Encryption::watch_device_verification() const {
  return device_verification_channel_.second;
}

runtime::BroadcastReceiver<std::vector<std::string>> Encryption::identity_updates() {
  return identity_sender_.subscribe();
}

std::optional<crypto::UserIdentity> Encryption::user_identity(std::string_view user_id) const {
  std::lock_guard lock(machine_mutex_);
  if (!machine_) return std::nullopt;
  return machine_->user_identity(user_id);
}

std::optional<IdentityState> Encryption::identity_state(std::string_view user_id) const {
  // Empty both when encryption is not set up and when the user's identity is not known.
  auto identity = user_identity(user_id);
  if (!identity) return std::nullopt;
  return state_of(*identity);
}

boost::asio::awaitable<Result<std::optional<crypto::UserIdentity>>> Encryption::fetch_user_identity(
    std::string user_id) {
  if (!machine_) co_return Error("encryption is not set up");
  {
    // driver_mutex_ is held across the whole query, while machine_mutex_, a plain thread lock,
    // covers just the inner block: it must not be held while the coroutine is suspended.
    auto guard = co_await driver_mutex_.lock();
    Status marked;
    {
      std::lock_guard lock(machine_mutex_);
      crypto::SyncInput input;
      // The user is reported as changed, as a sync would do it, so that someone already tracked is
      // queried again.
      input.device_lists.changed.push_back(user_id);
      if (auto tracked = machine_->update_tracked_users({user_id}); !tracked)
        marked = std::move(tracked);
      else if (auto received = machine_->receive_sync_changes(std::move(input)); !received)
        marked = std::move(received).error();
    }
    if (marked) marked = co_await driver_->send_outgoing_requests();
    if (!marked) co_return std::move(marked).error().context("querying the keys of " + user_id);
  }
  // note_trust_changes locks machine_mutex_ itself, so it is called after that lock is released.
  note_trust_changes({user_id});
  co_return user_identity(user_id);
}

boost::asio::awaitable<Status> Encryption::pin_identity(std::string user_id) {
  if (!machine_) co_return Error("encryption is not set up");
  Status pinned;
  {
    std::lock_guard lock(machine_mutex_);
    pinned = machine_->pin_identity(user_id);
  }
  if (pinned) note_trust_changes({user_id});
  co_return pinned;
}

void Encryption::note_trust_changes(std::vector<std::string> users) {
  DeviceVerificationState device_state = DeviceVerificationState::unknown;
  {
    std::lock_guard lock(machine_mutex_);
    if (!machine_) return;
    // Adds the changes the machine has gathered to the users the caller named. Repeats are not
    // removed, so a user can be listed twice.
    for (auto& change : machine_->take_identity_changes())
      users.push_back(std::move(change.user_id));
    // Unknown until a key query has told what the server holds for our user.
    const bool queried =
        machine_->user_identity(machine_->user_id()).has_value() || !machine_->devices(machine_->user_id()).empty();
    if (queried)
      device_state =
          machine_->own_device_cross_signed() ? DeviceVerificationState::verified : DeviceVerificationState::unverified;
  }
  // Returning false leaves watchers asleep when the state is the same as before. Both channels are
  // served after the machine's lock is released.
  device_verification_channel_.first.send_modify([&](DeviceVerificationState& current) {
    if (current == device_state) return false;
    current = device_state;
    return true;
  });
  if (!users.empty()) (void)identity_sender_.send(std::move(users));
}

}  // namespace zirk::matrix::client
