#include "matrix/sync/response.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"

namespace zirk::matrix::sync {
namespace {

constexpr std::string_view log_target = "zirk::matrix::sync";

// Structure is read through ObjectRef for checked access with paths; the event arrays are taken from the mutable
// document so that every event's JSON is moved out rather than copied.
class Reader {
 public:
  Reader(boost::json::object& object, std::string path) : object_(object), ref_(object, std::move(path)) {}

  const json::ObjectRef& ref() const { return ref_; }
  boost::json::object& object() { return object_; }

  Result<std::optional<Reader>> optional_object(std::string_view key) {
    auto checked = json::get_optional_object(ref_, key);
    if (!checked) return std::move(checked).error();
    if (!*checked) return std::optional<Reader>();
    return std::optional<Reader>(Reader(object_.find(key)->value().get_object(), (*checked)->path()));
  }

  Result<std::optional<std::int64_t>> optional_count(std::string_view key) {
    auto value = json::get_optional_int64(ref_, key);
    if (!value) return std::move(value).error();
    if (*value && **value < 0) return Error("field `" + ref_.path_of(key) + "`: negative");
    return *value;
  }

  Result<std::optional<std::vector<std::string>>> optional_strings(std::string_view key) {
    auto array = json::get_optional_array(ref_, key);
    if (!array) return std::move(array).error();
    if (!*array) return std::optional<std::vector<std::string>>();
    std::vector<std::string> strings;
    for (std::size_t i = 0; i < (*array)->array().size(); ++i) {
      auto text = json::as_string((*array)->array()[i], (*array)->path_of(i));
      if (!text) return std::move(text).error();
      strings.emplace_back(*text);
    }
    return std::optional(std::move(strings));
  }

  // The `events` of the section `key` ({"events": [...]}); malformed events are dropped and logged.
  Result<std::vector<Event>> events(std::string_view key, EventShape shape, std::string_view room_id) {
    std::vector<Event> events;
    auto section = optional_object(key);
    if (!section) return std::move(section).error();
    if (!*section) return events;
    auto array = json::get_optional_array((*section)->ref(), "events");
    if (!array) return std::move(array).error();
    if (!*array) return events;
    auto& elements = (*section)->object_.find("events")->value().get_array();
    events.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      auto event = Event::from_json(std::move(elements[i]), shape);
      if (event) {
        events.push_back(std::move(*event));
      } else {
        log::warn(log_target, "dropped a malformed event",
                  {{"room", room_id}, {"at", (*array)->path_of(i)}, {"error", event.error().chain_text()}});
      }
    }
    return events;
  }

 private:
  boost::json::object& object_;
  json::ObjectRef ref_;
};

Status read_timeline(Reader& room, std::string_view room_id, Timeline& timeline) {
  auto section = room.optional_object("timeline");
  if (!section) return std::move(section).error();
  if (!*section) return {};
  auto events = room.events("timeline", EventShape::room, room_id);
  if (!events) return std::move(events).error();
  timeline.events = std::move(*events);
  auto limited = json::get_optional_bool((*section)->ref(), "limited");
  if (!limited) return std::move(limited).error();
  timeline.limited = limited->value_or(false);
  auto prev_batch = json::get_optional_string((*section)->ref(), "prev_batch");
  if (!prev_batch) return std::move(prev_batch).error();
  if (*prev_batch) timeline.prev_batch = std::string(**prev_batch);
  return {};
}

Status read_summary(Reader& room, RoomSummary& summary) {
  auto section = room.optional_object("summary");
  if (!section) return std::move(section).error();
  if (!*section) return {};
  auto heroes = (*section)->optional_strings("m.heroes");
  if (!heroes) return std::move(heroes).error();
  summary.heroes = std::move(*heroes);
  auto joined = (*section)->optional_count("m.joined_member_count");
  if (!joined) return std::move(joined).error();
  summary.joined_member_count = *joined;
  auto invited = (*section)->optional_count("m.invited_member_count");
  if (!invited) return std::move(invited).error();
  summary.invited_member_count = *invited;
  return {};
}

Status read_unread(Reader& room, UnreadNotifications& unread) {
  auto section = room.optional_object("unread_notifications");
  if (!section) return std::move(section).error();
  if (!*section) return {};
  auto notification = (*section)->optional_count("notification_count");
  if (!notification) return std::move(notification).error();
  unread.notification_count = *notification;
  auto highlight = (*section)->optional_count("highlight_count");
  if (!highlight) return std::move(highlight).error();
  unread.highlight_count = *highlight;
  return {};
}

Result<JoinedRoom> read_joined(Reader& room, std::string_view room_id) {
  JoinedRoom joined;
  if (auto status = read_summary(room, joined.summary); !status) return std::move(status).error();
  auto state = room.events("state", EventShape::state, room_id);
  if (!state) return std::move(state).error();
  joined.state = std::move(*state);
  if (auto status = read_timeline(room, room_id, joined.timeline); !status) return std::move(status).error();
  auto ephemeral = room.events("ephemeral", EventShape::basic, room_id);
  if (!ephemeral) return std::move(ephemeral).error();
  joined.ephemeral = std::move(*ephemeral);
  auto account_data = room.events("account_data", EventShape::basic, room_id);
  if (!account_data) return std::move(account_data).error();
  joined.account_data = std::move(*account_data);
  if (auto status = read_unread(room, joined.unread_notifications); !status) return std::move(status).error();
  return joined;
}

Result<InvitedRoom> read_invited(Reader& room, std::string_view room_id) {
  auto state = room.events("invite_state", EventShape::stripped_state, room_id);
  if (!state) return std::move(state).error();
  return InvitedRoom{std::move(*state)};
}

Result<LeftRoom> read_left(Reader& room, std::string_view room_id) {
  LeftRoom left;
  auto state = room.events("state", EventShape::state, room_id);
  if (!state) return std::move(state).error();
  left.state = std::move(*state);
  if (auto status = read_timeline(room, room_id, left.timeline); !status) return std::move(status).error();
  auto account_data = room.events("account_data", EventShape::basic, room_id);
  if (!account_data) return std::move(account_data).error();
  left.account_data = std::move(*account_data);
  return left;
}

// Reads every room of one membership section ("join", "invite", "leave") with `read`.
template <class Room, class Read>
Status read_rooms(Reader& rooms, std::string_view key, std::map<std::string, Room>& out, Read read) {
  auto section = rooms.optional_object(key);
  if (!section) return std::move(section).error();
  if (!*section) return {};
  for (auto& entry : (*section)->object()) {
    const std::string_view room_id = entry.key();
    auto checked = json::as_object(entry.value(), (*section)->ref().path_of(room_id));
    if (!checked) return std::move(checked).error();
    Reader room(entry.value().get_object(), checked->path());
    auto parsed = read(room, room_id);
    if (!parsed) return std::move(parsed).error().context("reading room " + std::string(room_id));
    out.emplace(std::string(room_id), std::move(*parsed));
  }
  return {};
}

Status read_device_keys(Reader& top, Response& response) {
  auto lists = top.optional_object("device_lists");
  if (!lists) return std::move(lists).error();
  if (*lists) {
    auto changed = (*lists)->optional_strings("changed");
    if (!changed) return std::move(changed).error();
    response.device_lists.changed = changed->value_or(std::vector<std::string>());
    auto left = (*lists)->optional_strings("left");
    if (!left) return std::move(left).error();
    response.device_lists.left = left->value_or(std::vector<std::string>());
  }
  auto counts = json::get_optional_object(top.ref(), "device_one_time_keys_count");
  if (!counts) return std::move(counts).error();
  if (*counts) {
    for (const auto& [algorithm, value] : (*counts)->object()) {
      auto count = json::as_int64(value, (*counts)->path_of(algorithm));
      if (!count) return std::move(count).error();
      if (*count < 0) return Error("field `" + (*counts)->path_of(algorithm) + "`: negative");
      response.device_one_time_keys_count.emplace(std::string(algorithm), *count);
    }
  }
  auto fallback = top.optional_strings("device_unused_fallback_key_types");
  if (!fallback) return std::move(fallback).error();
  response.device_unused_fallback_key_types = std::move(*fallback);
  return {};
}

Result<Response> read_response(boost::json::value& document) {
  if (!document.is_object()) return Error("expected an object");
  Reader top(document.get_object(), "");
  Response response;
  auto next_batch = json::get_string(top.ref(), "next_batch");
  if (!next_batch) return std::move(next_batch).error();
  response.next_batch = *next_batch;

  auto rooms = top.optional_object("rooms");
  if (!rooms) return std::move(rooms).error();
  if (*rooms) {
    if (auto status = read_rooms(**rooms, "join", response.join, read_joined); !status)
      return std::move(status).error();
    if (auto status = read_rooms(**rooms, "invite", response.invite, read_invited); !status)
      return std::move(status).error();
    if (auto status = read_rooms(**rooms, "leave", response.leave, read_left); !status)
      return std::move(status).error();
  }
  auto account_data = top.events("account_data", EventShape::basic, "");
  if (!account_data) return std::move(account_data).error();
  response.account_data = std::move(*account_data);
  auto to_device = top.events("to_device", EventShape::to_device, "");
  if (!to_device) return std::move(to_device).error();
  response.to_device = std::move(*to_device);
  if (auto status = read_device_keys(top, response); !status) return std::move(status).error();
  return response;
}

}  // namespace

Result<Response> parse_response(std::string_view body) {
  auto document = json::parse(body);
  if (!document) return std::move(document).error().context("reading a sync response");
  return read_response(*document).context("reading a sync response");
}

Result<Response> parse_document(boost::json::value document) {
  return read_response(document).context("reading a sync response");
}

}  // namespace zirk::matrix::sync
