#include <utility>

#include "core/verification/verification.hpp"
#include "matrix/api/ids.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::verification {
namespace {

boost::asio::awaitable<void> forward_device_verification(runtime::WatchReceiver<DeviceVerificationState> states,
                                                         runtime::WatchSender<DeviceVerificationState> sender) {
  // The library's current value is the subscription's first.
  for (DeviceVerificationState state = *states.borrow();; state = *states.borrow()) {
    if (!sender.send(state)) co_return;
    if (!co_await states.changed()) co_return;
  }
}

}  // namespace

runtime::WatchReceiver<DeviceVerificationState> watch_device_verification(const matrix::client::Client& client) {
  auto encryption = client.encryption();
  if (!encryption) return runtime::watch_channel(DeviceVerificationState::unknown).second;
  auto states = encryption->watch_device_verification();
  const DeviceVerificationState current = *states.borrow();
  auto [sender, receiver] = runtime::watch_channel(current);
  runtime::spawn(runtime::executor(), forward_device_verification(std::move(states), std::move(sender))).detach();
  return receiver;
}

UserVerification is_user_verified(const matrix::client::Client& client, std::string_view user_id) {
  if (!matrix::api::is_valid_user_id(user_id)) return UserVerification::undetermined;
  auto encryption = client.encryption();
  const auto identity = encryption ? encryption->user_identity(user_id) : std::nullopt;
  if (!identity) return UserVerification::undetermined;
  return identity->verified ? UserVerification::verified : UserVerification::not_verified;
}

}  // namespace zirk::core::verification
