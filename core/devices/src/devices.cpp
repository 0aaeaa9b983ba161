/*
 * Lists the account's devices from the homeserver or, when that request fails, from the local
 * crypto store, and deletes a device behind a password challenge. Either source is turned into the
 * same records, with trust looked up in the crypto store, and then sorted. Signing out sends the
 * delete request at most twice: first bare, to draw the challenge, then with the answer to it. The
 * public coroutines hold the session by value, since they use its client after suspending.
 */
#include "core/devices/devices.hpp"

#include <algorithm>

#include "base/try.hpp"

namespace zirk::core::devices {

namespace {

// False also covers what is not known: a client without encryption, or a device for which the
// store has no trust record.
bool signed_by_owner(const matrix::client::Client& client, const std::string& user_id, const std::string& device_id) {
  const auto encryption = client.encryption();
  if (!encryption) return false;
  // The crypto store keeps the devices to talk to, which this device is not; whether the account's identity signed
  // it is kept apart.
  const auto session = client.session();
  if (session && session->user_id == user_id && session->device_id == device_id)
    return encryption->own_device_cross_signed();
  const auto trust = encryption->device_trust(user_id, device_id);
  return trust && trust->signed_by_owner;
}

// The text after the first character up to the first ":".
std::string localpart(std::string_view user_id) {
  // `substr(1)` would throw on an empty id. "@alice:localhost" gives "alice"; without a colon
  // `find` returns npos and the whole rest is kept.
  if (user_id.empty()) return {};
  const auto rest = user_id.substr(1);
  return std::string(rest.substr(0, rest.find(':')));
}

// `client` and `device_id` are references, so the caller must keep both alive until this coroutine
// has finished.
boost::asio::awaitable<Status> delete_device(matrix::client::Client& client, const std::string& device_id,
                                             std::optional<boost::json::object> auth) {
  boost::json::object body{{"devices", boost::json::array{boost::json::string(device_id)}}};
  if (auth) body["auth"] = std::move(*auth);
  // Named before the co_await (runtime/COROUTINES.md, rule 2).
  matrix::http::MatrixRequest request{
      .method = matrix::http::Method::post, .path = "/_matrix/client/v3/delete_devices", .body = std::move(body)};
  ZIRK_CO_TRY_STATUS(co_await client.http().request(std::move(request)));
  co_return Status{};
}

}  // namespace

void sort_devices(std::vector<DeviceInfo>& devices) {
  std::stable_sort(devices.begin(), devices.end(), [](const DeviceInfo& a, const DeviceInfo& b) {
    // Equal devices must compare false both ways, as `stable_sort` requires a strict ordering and
    // then keeps their arrival order. That happens for two equal times and, through the last line,
    // for two missing ones.
    if (a.this_device != b.this_device) return a.this_device;
    if (a.last_seen_ms && b.last_seen_ms) return *a.last_seen_ms > *b.last_seen_ms;
    return a.last_seen_ms.has_value() && !b.last_seen_ms.has_value();
  });
}

DeviceInfo device_info_from_server(const matrix::client::Client& client, const matrix::api::Device& device,
                                   const std::string& user_id, const std::string& this_device_id) {
  std::optional<std::uint64_t> last_seen;
  // A negative time cast to unsigned would become a huge number and sort as the newest, so it
  // counts as absent.
  if (device.last_seen_ts && *device.last_seen_ts >= 0) last_seen = static_cast<std::uint64_t>(*device.last_seen_ts);
  return DeviceInfo{.last_seen_ms = last_seen,
                    .device_id = device.device_id,
                    .display_name = device.display_name,
                    .trusted = signed_by_owner(client, user_id, device.device_id),
                    .this_device = device.device_id == this_device_id};
}

DeviceInfo device_info_from_store(const matrix::client::Client& client, const matrix::crypto::DeviceInfo& device,
                                  const std::string& this_device_id) {
  return DeviceInfo{.last_seen_ms = std::nullopt,
                    .device_id = device.device_id,
                    .display_name = device.display_name,
                    .trusted = signed_by_owner(client, device.user_id, device.device_id),
                    .this_device = device.device_id == this_device_id};
}

boost::asio::awaitable<std::vector<DeviceInfo>> list_devices(session::Session session) {
  auto& client = session.client;
  const auto signed_in = client.session();
  const auto encryption = client.encryption();
  // Returns before any request is made, as there is no account to list or no store to ask for
  // trust.
  if (!signed_in || !encryption) co_return std::vector<DeviceInfo>{};
  const auto known = encryption->devices(signed_in->user_id);
  std::vector<DeviceInfo> devices;
  if (auto listed = co_await matrix::api::get_devices(client.http())) {
    for (const auto& device : *listed)
      devices.push_back(device_info_from_server(client, device, signed_in->user_id, signed_in->device_id));
  } else {
    for (const auto& device : known)
      devices.push_back(device_info_from_store(client, device, signed_in->device_id));
    // This device is not among the devices the store keeps to talk to, yet it is one of the account's.
    devices.push_back(device_info_from_store(
        client, matrix::crypto::DeviceInfo{.user_id = signed_in->user_id, .device_id = signed_in->device_id},
        signed_in->device_id));
  }
  sort_devices(devices);
  co_return devices;
}

boost::asio::awaitable<Status> sign_out_device(session::Session session, std::string device_id, std::string password) {
  auto& client = session.client;
  auto first = co_await delete_device(client, device_id, std::nullopt);
  // The server may delete the device without a challenge; the password then goes unused.
  if (first) co_return Status{};
  const auto challenge = matrix::api::auth_challenge(first.error());
  // A failure that carries no challenge is not about authentication, so a password could not help.
  if (!challenge) co_return std::move(first).error().context("signing the device out");
  const auto signed_in = client.session();
  if (!signed_in) co_return Error("not logged in");
  const std::string user = localpart(signed_in->user_id);
  // The challenge's session ties this answer to the first attempt, as Matrix's user-interactive
  // authentication expects.
  std::optional<boost::json::object> auth = matrix::api::password_auth(challenge->session, user, password);
  auto second = co_await delete_device(client, device_id, std::move(auth));
  if (second) co_return Status{};
  // Being challenged again after answering means that the password was not accepted. Other errors
  // are passed on without added context.
  if (matrix::api::auth_challenge(second.error())) co_return Error("the password is not correct");
  co_return std::move(second).error();
}

}  // namespace zirk::core::devices
