#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/session/session.hpp"
#include "matrix/api/api.hpp"
#include "matrix/crypto/machine/machine.hpp"

// The devices (sessions) of the signed-in account, for the privacy dialog, the profile page and the data export.
namespace zirk::core::devices {

struct DeviceInfo {
  // When the homeserver last saw the device, in ms since the Unix epoch; absent when it gave none or the list came
  // from the local crypto store.
  std::optional<std::uint64_t> last_seen_ms;
  std::string device_id;
  std::optional<std::string> display_name;
  // Signed by the account's self-signing key, as the local crypto store knows it. Shown as "Not approved" when false.
  bool trusted = false;
  bool this_device = false;

  bool operator==(const DeviceInfo&) const = default;
};

// This device first; then devices with a last-seen time, newest first; then the rest. Stable.
void sort_devices(std::vector<DeviceInfo>& devices);

// One entry of the homeserver's device list, with its trust from the crypto store.
DeviceInfo device_info_from_server(const matrix::client::Client& client, const matrix::api::Device& device,
                                   const std::string& user_id, const std::string& this_device_id);
// One device of the local crypto store.
DeviceInfo device_info_from_store(const matrix::client::Client& client, const matrix::crypto::DeviceInfo& device,
                                  const std::string& this_device_id);

// The account's devices in the order of `sort_devices`: the homeserver's list, or the crypto store's (without
// last-seen times) when the homeserver cannot be asked. Never fails: without a session or end-to-end encryption the
// list is empty. One request and one store read per call.
boost::asio::awaitable<std::vector<DeviceInfo>> list_devices(session::Session session);

// Signs another device of the account out (deletes it at the homeserver), answering the password challenge with
// `password`. Errors: "not logged in", "the password is not correct", the second request's own error, or "signing
// the device out" with the first request's error.
boost::asio::awaitable<Status> sign_out_device(session::Session session, std::string device_id, std::string password);

}  // namespace zirk::core::devices
