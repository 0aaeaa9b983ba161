/*
 * Keeps the model's rooms as append-only event lists and answers questions about membership, power
 * levels, visibility and device changes from them. append() gives each event the next stream
 * position and points the room's state map at the newest event for its type and key; the lookups
 * go through state_event() to read that map. New devices draw positions from the same counter, so
 * one number orders both kinds of change. Nothing here locks: the caller holds the mutex
 * throughout, including while it uses a returned pointer or reference.
 */
#include "state.hpp"

#include <random>

#include "http.hpp"

namespace zirk::homeserver {

boost::json::object Event::to_json(const std::string& viewer_user, const std::string& viewer_device,
                                   bool with_room_id) const {
  boost::json::object out;
  out["event_id"] = event_id;
  out["type"] = type;
  out["sender"] = sender;
  out["origin_server_ts"] = origin_server_ts;
  out["content"] = content;
  if (with_room_id) out["room_id"] = room_id;
  // Tests for presence, not content: an empty state key is still written out, since it is what
  // marks the event as state.
  if (state_key) out["state_key"] = *state_key;
  if (redacts) out["redacts"] = *redacts;
  boost::json::object unsigned_data;
  // The clamp covers a system clock that was set back: an event stamped 5000 and read at 4990 gets
  // age 0, not -10.
  unsigned_data["age"] = std::max<std::int64_t>(0, State::now_ms() - origin_server_ts);
  if (!txn_id.empty() && viewer_user == sender && viewer_device == txn_device) unsigned_data["transaction_id"] = txn_id;
  if (redacted_because) unsigned_data["redacted_because"] = *redacted_because;
  if (prev_content) unsigned_data["prev_content"] = *prev_content;
  out["unsigned"] = std::move(unsigned_data);
  return out;
}

State::State(std::string name) : server_name(std::move(name)) {}

// Waiters cannot go on until the caller releases the mutex, so a caller may take its position
// first and store the change afterwards, as append() does.
std::int64_t State::bump() {
  ++stream;
  changed.notify_all();
  return stream;
}

std::string State::random_id(std::size_t length) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // The array's size of 63 counts the closing NUL, so the last usable index is 61, which is 63 -
  // 2. Both bounds of the distribution are inclusive.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
  std::string out;
  for (std::size_t i = 0; i < length; ++i)
    out += alphabet[pick(engine)];
  return out;
}

std::int64_t State::now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Checks the name before touching the map, so a refused name leaves no trace. Uppercase letters
// are refused, not folded. "alice" on server "example" becomes "@alice:example", with "alice" as
// the first display name.
Result<std::string> State::create_user(const std::string& localpart, const std::string& password) {
  if (localpart.empty()) return api_error(400, "M_INVALID_USERNAME", "Empty user name");
  for (char c : localpart) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '=' || c == '-' ||
                   c == '/' || c == '+';
    if (!allowed) return api_error(400, "M_INVALID_USERNAME", "User name has characters not allowed");
  }
  std::string user_id = "@" + localpart + ":" + server_name;
  if (users.contains(user_id)) return api_error(400, "M_USER_IN_USE", "User ID already taken.");
  User& user = users[user_id];
  user.id = user_id;
  user.password = password;
  user.displayname = localpart;
  return user_id;
}

// The user must exist, or at() throws. Logging in again on a known device keeps its keys and
// inbox, and adds a session beside those already open.
std::string State::open_session(const std::string& user_id, std::string device_id, const std::string& display_name,
                                bool with_refresh_token) {
  User& user = users.at(user_id);
  if (device_id.empty()) device_id = random_id(10);
  auto [it, created] = user.devices.try_emplace(device_id);
  Device& device = it->second;
  device.id = device_id;
  if (created || !display_name.empty()) device.display_name = display_name;
  device.last_seen_ts = now_ms();
  // Only a new device moves the user's keys position, so a repeated login does not make others
  // query the keys again.
  if (created) user.keys_stream = bump();
  std::string token = "syt_" + random_id(32);
  sessions[token] = Session{user_id, device_id, false, with_refresh_token ? "syr_" + random_id(32) : ""};
  return token;
}

// The pointer leads into the room's event vector, so the next append() to that room may invalidate
// it.
const Event* State::state_event(const Room& room, const std::string& type, const std::string& state_key) const {
  auto it = room.state.find({type, state_key});
  return it == room.state.end() ? nullptr : &room.events[it->second];
}

// A user with no member event, or one whose membership is missing or not a string, counts as
// having left.
std::string State::membership(const Room& room, const std::string& user_id) const {
  const Event* event = state_event(room, "m.room.member", user_id);
  if (!event) return "leave";
  auto it = event->content.find("membership");
  return it != event->content.end() && it->value().is_string() ? std::string(it->value().as_string()) : "leave";
}

namespace {
// Only JSON integers count: the string "50" and the number 50.0 both give the fallback.
std::int64_t int_or(const boost::json::object& object, std::string_view key, std::int64_t fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->value().is_int64()) return it->value().as_int64();
  if (it->value().is_uint64()) return static_cast<std::int64_t>(it->value().as_uint64());
  return fallback;
}
}  // namespace

// Without a power levels event the room's creator has 100 and everyone else 0. With `users`
// {"@a:x": 50} and `users_default` 10, @a:x gets 50 and others 10. A listed user whose value is
// not an integer gets 0, not the default.
std::int64_t State::power_level(const Room& room, const std::string& user_id) const {
  const Event* pl = state_event(room, "m.room.power_levels");
  if (!pl) {
    const Event* create = state_event(room, "m.room.create");
    return create && create->sender == user_id ? 100 : 0;
  }
  if (auto users_it = pl->content.find("users"); users_it != pl->content.end() && users_it->value().is_object()) {
    const auto& levels = users_it->value().as_object();
    if (levels.contains(user_id)) return int_or(levels, user_id, 0);
  }
  return int_or(pl->content, "users_default", 0);
}

// An entry under `events` decides for both state and ordinary events. Otherwise state needs 50 and
// the rest 0, unless the defaults in the content say differently. Without a power levels event the
// answer is 0 even for state.
std::int64_t State::required_level(const Room& room, const std::string& event_type, bool is_state) const {
  const Event* pl = state_event(room, "m.room.power_levels");
  if (!pl) return 0;
  if (auto events_it = pl->content.find("events"); events_it != pl->content.end() && events_it->value().is_object()) {
    const auto& levels = events_it->value().as_object();
    if (levels.contains(event_type)) return int_or(levels, event_type, 0);
  }
  return is_state ? int_or(pl->content, "state_default", 50) : int_or(pl->content, "events_default", 0);
}

std::int64_t State::notification_level(const Room& room, const std::string& key) const {
  const Event* pl = state_event(room, "m.room.power_levels");
  if (!pl) return 50;
  auto levels = pl->content.find("notifications");
  if (levels == pl->content.end() || !levels->value().is_object()) return 50;
  return int_or(levels->value().as_object(), key, 50);
}

// Reads `action` from the top level of the power levels content; the caller supplies the level for
// when it is absent.
std::int64_t State::action_level(const Room& room, const std::string& action, std::int64_t fallback) const {
  const Event* pl = state_event(room, "m.room.power_levels");
  return pl ? int_or(pl->content, action, fallback) : fallback;
}

std::vector<std::string> State::rooms_with_membership(const std::string& user_id, const std::string& wanted) const {
  std::vector<std::string> out;
  for (const auto& [id, room] : rooms) {
    if (membership(room, user_id) == wanted) out.push_back(id);
  }
  return out;
}

bool State::share_room(const std::string& a, const std::string& b) const {
  for (const auto& [id, room] : rooms) {
    if (membership(room, a) == "join" && membership(room, b) == "join") return true;
  }
  return false;
}

// Works from the rooms as they stand now and uses the range only to pick out what changed. Each
// user has just the latest keys position, so changes at 5 and 9 show up in (7, 9] but not in (3,
// 7].
DeviceListChanges State::device_list_changes(const std::string& me, std::int64_t from, std::int64_t to) const {
  DeviceListChanges out;
  for (const auto& [id, other] : users) {
    if (other.keys_stream > from && other.keys_stream <= to && (id == me || share_room(me, id))) {
      out.changed.insert(id);
    }
  }
  for (const auto& [room_id, room] : rooms) {
    if (membership(room, me) != "join") {
      // Leaving a room parts `me` from its members unless another room still joins them.
      const Event* mine = state_event(room, "m.room.member", me);
      // Only the user's latest member event in the room is examined, so a departure is reported
      // for the range that contains it.
      if (!mine || mine->stream <= from || mine->stream > to) continue;
      for (const auto& [key, index] : room.state) {
        if (key.first == "m.room.member" && key.second != me && membership(room, key.second) == "join" &&
            !share_room(me, key.second)) {
          out.left.insert(key.second);
        }
      }
      continue;
    }
    for (const Event& event : room.events) {
      if (event.stream <= from || event.stream > to || event.type != "m.room.member" || !event.state_key ||
          *event.state_key == me) {
        continue;
      }
      const std::string& who = *event.state_key;
      // The current membership decides, not the one in the event: a user who joined and left again
      // within the range is not listed as changed, and is listed as left only when no other room
      // is shared.
      if (membership(room, who) == "join") {
        out.changed.insert(who);
      } else if (!share_room(me, who)) {
        out.left.insert(who);
      }
    }
  }
  return out;
}

// Takes two passes, because "shared" depends on joins that come after an event. For a message, a
// switch to "joined", a second message, the user's join and a third message, only the second
// message is hidden.
std::vector<bool> State::visible_events(const Room& room, const std::string& user_id) const {
  auto own_membership = [&](const Event& event) -> std::optional<std::string> {
    if (event.type != "m.room.member" || event.state_key != user_id) return std::nullopt;
    auto it = event.content.find("membership");
    return it != event.content.end() && it->value().is_string() ? std::string(it->value().as_string()) : "leave";
  };
  std::size_t count = room.events.size();
  std::vector<bool> joined_later(count, false);
  bool later = false;
  // Walks backwards, so each entry says whether the user joins at that event or later.
  for (std::size_t i = count; i-- > 0;) {
    if (own_membership(room.events[i]) == "join") later = true;
    joined_later[i] = later;
  }
  std::vector<bool> visible(count, false);
  // In force until the room's first visibility event with a string value.
  std::string visibility = "shared";
  std::string membership = "leave";
  for (std::size_t i = 0; i < count; ++i) {
    const Event& event = room.events[i];
    // An event is judged by the visibility and membership before it, so one that tightens the
    // visibility is itself still seen under the old rule.
    std::string visibility_before = visibility;
    std::string membership_before = membership;
    if (auto own = own_membership(event)) membership = *own;
    if (event.type == "m.room.history_visibility" && event.state_key == "") {
      auto it = event.content.find("history_visibility");
      if (it != event.content.end() && it->value().is_string()) visibility = std::string(it->value().as_string());
    }
    visible[i] = own_membership(event).has_value() || visibility_before == "world_readable" ||
                 membership_before == "join" || (visibility_before == "shared" && joined_later[i]) ||
                 (visibility_before == "invited" && membership_before == "invite");
  }
  return visible;
}

// Replaces the event's id, room, time and position, whatever the caller set. The returned
// reference holds until the next append to this room, which may move the vector's storage.
Event& State::append(Room& room, Event event) {
  event.room_id = room.id;
  event.event_id = "$" + random_id(43);
  event.origin_server_ts = now_ms();
  event.stream = bump();
  std::size_t index = room.events.size();
  if (event.state_key) {
    auto key = std::make_pair(event.type, *event.state_key);
    // The old content must be copied before the map entry is pointed at the new event, which is
    // the last link to the one it replaces.
    if (auto it = room.state.find(key); it != room.state.end()) event.prev_content = room.events[it->second].content;
    room.state[key] = index;
  }
  // Stores a position, not a pointer, so it survives the vector growing. This and the state map
  // hold only while events are neither removed nor reordered.
  event_index[event.event_id] = {room.id, index};
  room.events.push_back(std::move(event));
  return room.events.back();
}

// Gives null for an unknown id. The pointer is as short-lived as the reference append() returns.
Event* State::find_event(const std::string& event_id) {
  auto it = event_index.find(event_id);
  if (it == event_index.end()) return nullptr;
  return &rooms.at(it->second.first).events[it->second.second];
}

}  // namespace zirk::homeserver
