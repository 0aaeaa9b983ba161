/*
 * Answers how far this device and other users are verified, from what the encryption object
 * already knows; without encryption the answers are unknown and undetermined.
 */
#include <utility>

#include "core/verification/verification.hpp"
#include "matrix/api/ids.hpp"
#include "runtime/relay.hpp"

namespace zirk::core::verification {

runtime::WatchReceiver<DeviceVerificationState> watch_device_verification(const matrix::client::Client& client) {
  auto encryption = client.encryption();
  // Only the receiver is kept, so this channel has no sender: it holds unknown and never changes.
  if (!encryption) return runtime::watch_channel(DeviceVerificationState::unknown).second;
  return runtime::relay_watch(encryption->watch_device_verification());
}

UserVerification is_user_verified(const matrix::client::Client& client, std::string_view user_id) {
  if (!matrix::api::is_valid_user_id(user_id)) return UserVerification::undetermined;
  auto encryption = client.encryption();
  const auto identity = encryption ? encryption->user_identity(user_id) : std::nullopt;
  // No identity at hand is kept apart from an identity that is known but not verified.
  if (!identity) return UserVerification::undetermined;
  return identity->verified ? UserVerification::verified : UserVerification::not_verified;
}

}  // namespace zirk::core::verification
