#pragma once

// The homeserver's whole in-memory model. Every field is guarded by `mutex`; `changed` is notified whenever the
// stream position moves, which is what parked long-polls wait for.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/result.hpp"

namespace zirk::homeserver {

struct Event {
  std::string event_id;
  std::string room_id;
  std::string type;
  std::string sender;
  std::optional<std::string> state_key;
  boost::json::object content;
  std::int64_t origin_server_ts = 0;
  std::int64_t stream = 0;
  std::optional<std::string> redacts;
  std::optional<boost::json::object> redacted_because;
  // The sending device and its transaction id, echoed back to that device only.
  std::string txn_device;
  std::string txn_id;
  // The content this state event replaced, for unsigned.prev_content.
  std::optional<boost::json::object> prev_content;

  // The client format of the event as `viewer` on `viewer_device` sees it.
  boost::json::object to_json(const std::string& viewer_user, const std::string& viewer_device,
                              bool with_room_id = true) const;
};

struct Receipt {
  std::string event_id;
  std::int64_t ts = 0;
  std::int64_t stream = 0;
  std::string thread_id;
};

struct Room {
  std::string id;
  std::vector<Event> events;
  // (type, state_key) -> index into events of the current state event.
  std::map<std::pair<std::string, std::string>, std::size_t> state;
  // receipt type -> (user, thread id, empty when unthreaded) -> receipt.
  std::map<std::string, std::map<std::pair<std::string, std::string>, Receipt>> receipts;
  std::map<std::string, std::chrono::steady_clock::time_point> typing;
  std::int64_t typing_stream = 0;
  std::set<std::string> forgotten_by;
};

struct Stamped {
  std::int64_t stream = 0;
  boost::json::object content;
};

struct ToDeviceMessage {
  boost::json::object event;
  // The next_batch of the sync response that last carried it.
  std::optional<std::int64_t> delivered_in;
};

struct DeviceListChanges {
  std::set<std::string> changed;
  std::set<std::string> left;
};

struct Device {
  std::string id;
  std::string display_name;
  std::optional<boost::json::object> keys;
  // "algorithm:key_id" -> key.
  std::map<std::string, boost::json::value> one_time_keys;
  std::map<std::string, boost::json::value> fallback_keys;
  bool fallback_used = false;
  std::deque<ToDeviceMessage> inbox;
  // Transaction id -> event id, for idempotent sends from this device.
  std::map<std::string, std::string> sent_events;
  std::set<std::string> sent_to_device;
  std::int64_t last_seen_ts = 0;
  std::string last_seen_ip;
};

struct BackupVersion {
  std::string version;
  std::string algorithm;
  boost::json::object auth_data;
  std::int64_t etag = 0;
  // room id -> session id -> key data.
  std::map<std::string, std::map<std::string, boost::json::object>> keys;
  bool deleted = false;
};

struct User {
  std::string id;
  std::string password;
  std::string displayname;
  std::string avatar_url;
  bool deactivated = false;
  std::map<std::string, Device> devices;
  std::map<std::string, Stamped> account_data;
  std::map<std::string, std::map<std::string, Stamped>> room_account_data;
  std::vector<boost::json::value> filters;
  // Stream position of the last change to this user's devices or cross-signing keys.
  std::int64_t keys_stream = 0;
  std::optional<boost::json::object> master_key;
  std::optional<boost::json::object> self_signing_key;
  std::optional<boost::json::object> user_signing_key;
  std::vector<BackupVersion> backups;
};

struct Session {
  std::string user_id;
  std::string device_id;
  bool expired = false;
  // Single use: a refresh replaces the session with a new one. Empty when the login asked for none.
  std::string refresh_token;
};

struct UiaSession {
  std::string user_id;
  std::vector<std::string> completed;
};

struct Media {
  std::string content_type;
  std::string filename;
  std::string data;
};

class State {
 public:
  explicit State(std::string server_name);

  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;

  std::string server_name;
  // The call service the well-known document advertises; none when empty.
  std::string rtc_service_url;
  std::int64_t stream = 0;
  std::map<std::string, User> users;
  std::map<std::string, Session> sessions;
  std::map<std::string, Room> rooms;
  std::map<std::string, std::string> aliases;
  std::map<std::string, std::pair<std::string, std::size_t>> event_index;
  std::map<std::string, UiaSession> uia_sessions;
  std::map<std::string, Media> media;
  std::map<std::string, std::string> openid_tokens;
  // Speak only Matrix v1.1 and v1.2, as homeservers from before refresh tokens moved to /v3.
  bool legacy_versions = false;
  // Deactivates accounts without asking for user-interactive authentication first.
  bool deactivate_without_auth = false;
  std::size_t token_refreshes = 0;

  // Moves the stream on and wakes parked long-polls.
  std::int64_t bump();
  std::string random_id(std::size_t length);
  static std::int64_t now_ms();

  Result<std::string> create_user(const std::string& localpart, const std::string& password);
  // Opens a session on `device_id` (a new one when empty), with a refresh token when asked, and returns the access
  // token.
  std::string open_session(const std::string& user_id, std::string device_id, const std::string& display_name,
                           bool with_refresh_token = false);

  const Event* state_event(const Room& room, const std::string& type, const std::string& state_key = {}) const;
  std::string membership(const Room& room, const std::string& user_id) const;
  std::int64_t power_level(const Room& room, const std::string& user_id) const;
  std::int64_t required_level(const Room& room, const std::string& event_type, bool is_state) const;
  // The level `key` (such as "room") needs under the power levels' `notifications`.
  std::int64_t notification_level(const Room& room, const std::string& key) const;
  std::int64_t action_level(const Room& room, const std::string& action, std::int64_t fallback) const;
  // Rooms where `user_id` has membership `membership`.
  std::vector<std::string> rooms_with_membership(const std::string& user_id, const std::string& membership) const;
  bool share_room(const std::string& a, const std::string& b) const;
  // Users whose devices `me` should re-query for changes in (from, to]: their keys changed or they newly share a
  // room with `me`; and users who stopped sharing any room with `me`.
  DeviceListChanges device_list_changes(const std::string& me, std::int64_t from, std::int64_t to) const;

  // Which events of `room` `user_id` may see under the room's history visibility as it was at each event:
  // world_readable to anyone, shared to anyone joined at the event or at any later point, invited to those invited
  // or joined at the event, joined to those joined at the event; one's own membership events always.
  std::vector<bool> visible_events(const Room& room, const std::string& user_id) const;

  // Appends an event with a fresh id, timestamp and stream position, updating the current state.
  Event& append(Room& room, Event event);
  Event* find_event(const std::string& event_id);
};

}  // namespace zirk::homeserver
