#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"

namespace zirk::homeserver {

// A fault the server applies to the next `count` requests whose path starts with `path_prefix` (and whose method
// is `method`, when set). Exactly one of the behaviours applies, checked in this order: `drop` closes the connection
// without answering, `cut_mid_body` sends the real response's head and half its body then closes, `status` answers
// with that status and `errcode` (and `retry_after_ms` for 429) instead of running the handler. `delay` is waited
// before any of them, or before the real response when none is set.
struct Fault {
  std::string path_prefix;
  std::string method;
  int count = 1;
  int status = 0;
  std::string errcode;
  std::optional<std::int64_t> retry_after_ms;
  std::chrono::milliseconds delay{0};
  bool drop = false;
  bool cut_mid_body = false;
  // When set (and no status is), the handler runs and its JSON answer goes through `rewrite` before it is sent, as a
  // hostile server would change it.
  std::function<void(boost::json::value&)> rewrite;
};

// An in-memory Matrix homeserver speaking the client-server API over HTTP/1.1 on 127.0.0.1.
class Homeserver {
 public:
  explicit Homeserver(std::string server_name = "localhost");
  ~Homeserver();
  Homeserver(const Homeserver&) = delete;
  Homeserver& operator=(const Homeserver&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free port) and serves on background threads.
  Status start(std::uint16_t port = 0);
  // Closes the listener and every connection, wakes parked long-polls and joins the threads.
  void stop();

  std::uint16_t port() const;
  std::string base_url() const;
  const std::string& server_name() const;

  // Registers `localpart` with `password`; returns the full user id.
  Result<std::string> create_user(const std::string& localpart, const std::string& password);
  // Logs `user_id` in on a new device, as the login endpoint would; returns the access token.
  Result<std::string> login(const std::string& user_id, const std::string& device_id = {});
  // Marks an access token expired: requests with it get M_UNKNOWN_TOKEN with soft_logout. The session's refresh
  // token still works, unless `refresh_token_too`: then only a new login continues the device.
  void expire_token(const std::string& access_token, bool refresh_token_too = false);
  // Speaks only Matrix v1.1 and v1.2 and serves the refresh endpoint only under /_matrix/client/v1, as homeservers
  // from before Matrix v1.3 do; otherwise it is served only under /v3.
  void set_legacy_versions(bool legacy);
  // Deactivates accounts at once, without asking for the password first, as some homeservers do.
  void set_deactivate_without_auth(bool without_auth);
  // Advertises a LiveKit call service at `url` in the client well-known document; empty advertises none.
  void set_rtc_service_url(const std::string& url);
  // Appends an event to a room as `sender` without the checks a client's request gets, so tests can stage what a
  // misbehaving peer could send; a state event when `state_key` is set. Returns the event id.
  Result<std::string> inject_event(const std::string& room_id, const std::string& sender, const std::string& type,
                                   boost::json::object content, std::optional<std::string> state_key = std::nullopt);
  void inject_fault(Fault fault);
  void clear_faults();

  // What tests inspect.
  std::vector<std::string> joined_rooms(const std::string& user_id) const;
  std::optional<boost::json::value> state_event(const std::string& room_id, const std::string& type,
                                                const std::string& state_key = {}) const;
  std::vector<std::string> devices(const std::string& user_id) const;
  std::size_t one_time_key_count(const std::string& user_id, const std::string& device_id) const;
  // To-device messages queued for a device and not yet acknowledged.
  std::size_t to_device_queue_size(const std::string& user_id, const std::string& device_id) const;
  std::size_t requests_served() const;
  // Refresh requests that issued new tokens.
  std::size_t token_refreshes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zirk::homeserver
