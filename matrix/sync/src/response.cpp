/*
 * Walks a parsed /sync document from the top down and fills a `Response`. Each section is checked
 * through a `Reader`, which also carries the path used in error messages, and the `read_*`
 * functions hand readers for nested objects down to one another. An absent section leaves its
 * defaults in place, while one of the wrong type ends the whole parse through the returned error.
 * Only `Reader::events` absorbs failures, since it logs and skips a bad event. The document is
 * consumed on the way, so it cannot be read a second time.
 */
#include "matrix/sync/response.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

namespace zirk::matrix::sync {
namespace {

constexpr std::string_view log_target = "zirk::matrix::sync";

// Structure is read through ObjectRef for checked access with paths; the event arrays are taken from the mutable
// document so that every event's JSON is moved out rather than copied.
class Reader {
 public:
  // Both members refer to the same object, which must outlive the reader. The path is empty for
  // the top level.
  Reader(boost::json::object& object, std::string path) : object_(object), ref_(object, std::move(path)) {}

  const json::ObjectRef& ref() const { return ref_; }
  boost::json::object& object() { return object_; }

  // Has three outcomes: an error when the member has the wrong type, an empty optional when it is
  // absent, and otherwise a reader whose path is extended by `key`.
  Result<std::optional<Reader>> optional_object(std::string_view key) {
    auto checked = ZIRK_TRY(json::get_optional_object(ref_, key));
    if (!checked) return std::optional<Reader>();
    // The lookup needs no test of its own, because the check above has shown that the member
    // exists and is an object.
    return std::optional<Reader>(Reader(object_.find(key)->value().get_object(), checked->path()));
  }

  // A negative count is a structural error that refuses the whole response, unlike a negative
  // timestamp, which costs only its event.
  Result<std::optional<std::int64_t>> optional_count(std::string_view key) {
    auto value = ZIRK_TRY(json::get_optional_int64(ref_, key));
    if (value && *value < 0) return Error("field `" + ref_.path_of(key) + "`: negative");
    return value;
  }

  // An absent list gives an empty optional and `[]` gives an empty vector, so callers can tell the
  // two apart. One element that is not a string fails the whole list: `[1]` under `m.heroes` is
  // reported at `m.heroes[0]`.
  Result<std::optional<std::vector<std::string>>> optional_strings(std::string_view key) {
    auto array = ZIRK_TRY(json::get_optional_array(ref_, key));
    if (!array) return std::optional<std::vector<std::string>>();
    std::vector<std::string> strings;
    for (std::size_t i = 0; i < array->array().size(); ++i) {
      auto text = ZIRK_TRY(json::as_string(array->array()[i], array->path_of(i)));
      strings.emplace_back(text);
    }
    return std::optional(std::move(strings));
  }

  // The `events` of the section `key` ({"events": [...]}); malformed events are dropped and logged.
  Result<std::vector<Event>> events(std::string_view key, EventShape shape, std::string_view room_id) {
    std::vector<Event> events;
    auto section = ZIRK_TRY(optional_object(key));
    if (!section) return events;
    auto array = ZIRK_TRY(json::get_optional_array(section->ref(), "events"));
    if (!array) return events;
    // Refers to the same array that was just checked, but mutable. Moving elements out leaves
    // nulls behind and keeps the size, so the indexes and paths in the loop stay right.
    auto& elements = section->object_.find("events")->value().get_array();
    events.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      // The element is given up whether or not it parses, so the log line below can only name its
      // position and the error.
      auto event = Event::from_json(std::move(elements[i]), shape);
      if (event) {
        events.push_back(std::move(*event));
      } else {
        log::warn(log_target, "dropped a malformed event",
                  {{"room", room_id}, {"at", array->path_of(i)}, {"error", event.error().chain_text()}});
      }
    }
    return events;
  }

 private:
  boost::json::object& object_;
  json::ObjectRef ref_;
};

// The section is looked up twice: here for its own fields, and inside `events` for the array.
// Reading `limited` and `prev_batch` after the events is fine because only the array's elements
// have been moved out.
Status read_timeline(Reader& room, std::string_view room_id, Timeline& timeline) {
  auto section = ZIRK_TRY(room.optional_object("timeline"));
  if (!section) return {};
  auto events = ZIRK_TRY(room.events("timeline", EventShape::room, room_id));
  timeline.events = std::move(events);
  auto limited = ZIRK_TRY(json::get_optional_bool(section->ref(), "limited"));
  // An absent flag counts as false, but one of another type, such as "yes", has already failed
  // above.
  timeline.limited = limited.value_or(false);
  auto prev_batch = ZIRK_TRY(json::get_optional_string(section->ref(), "prev_batch"));
  if (prev_batch) timeline.prev_batch = std::string(*prev_batch);
  return {};
}

// Fields are passed on as optionals without defaults, so a count of 0 stays distinct from one the
// server left out.
Status read_summary(Reader& room, RoomSummary& summary) {
  auto section = ZIRK_TRY(room.optional_object("summary"));
  if (!section) return {};
  auto heroes = ZIRK_TRY(section->optional_strings("m.heroes"));
  summary.heroes = std::move(heroes);
  auto joined = ZIRK_TRY(section->optional_count("m.joined_member_count"));
  summary.joined_member_count = joined;
  auto invited = ZIRK_TRY(section->optional_count("m.invited_member_count"));
  summary.invited_member_count = invited;
  return {};
}

Status read_unread(Reader& room, UnreadNotifications& unread) {
  auto section = ZIRK_TRY(room.optional_object("unread_notifications"));
  if (!section) return {};
  auto notification = ZIRK_TRY(section->optional_count("notification_count"));
  unread.notification_count = notification;
  auto highlight = ZIRK_TRY(section->optional_count("highlight_count"));
  unread.highlight_count = highlight;
  return {};
}

Result<JoinedRoom> read_joined(Reader& room, std::string_view room_id) {
  JoinedRoom joined;
  ZIRK_TRY(read_summary(room, joined.summary));
  auto state = ZIRK_TRY(room.events("state", EventShape::state, room_id));
  joined.state = std::move(state);
  ZIRK_TRY(read_timeline(room, room_id, joined.timeline));
  auto ephemeral = ZIRK_TRY(room.events("ephemeral", EventShape::basic, room_id));
  joined.ephemeral = std::move(ephemeral);
  auto account_data = ZIRK_TRY(room.events("account_data", EventShape::basic, room_id));
  joined.account_data = std::move(account_data);
  ZIRK_TRY(read_unread(room, joined.unread_notifications));
  return joined;
}

Result<InvitedRoom> read_invited(Reader& room, std::string_view room_id) {
  auto state = ZIRK_TRY(room.events("invite_state", EventShape::stripped_state, room_id));
  return InvitedRoom{std::move(state)};
}

Result<LeftRoom> read_left(Reader& room, std::string_view room_id) {
  LeftRoom left;
  auto state = ZIRK_TRY(room.events("state", EventShape::state, room_id));
  left.state = std::move(state);
  ZIRK_TRY(read_timeline(room, room_id, left.timeline));
  auto account_data = ZIRK_TRY(room.events("account_data", EventShape::basic, room_id));
  left.account_data = std::move(account_data);
  return left;
}

// Reads every room of one membership section ("join", "invite", "leave") with `read`.
template <class Room, class Read>
Status read_rooms(Reader& rooms, std::string_view key, std::map<std::string, Room>& out, Read read) {
  auto section = ZIRK_TRY(rooms.optional_object(key));
  if (!section) return {};
  for (auto& entry : section->object()) {
    // A view into the object's own key. It stays valid because the loop empties values but does
    // not add or remove members.
    const std::string_view room_id = entry.key();
    // Checks through the read-only helper first, so that the mutable `get_object()` on the next
    // line is known to fit and the path is ready for the reader.
    auto checked = ZIRK_TRY(json::as_object(entry.value(), section->ref().path_of(room_id)));
    Reader room(entry.value().get_object(), checked.path());
    // The first room with a structural error ends the loop and refuses the response, including
    // rooms already read.
    auto parsed = ZIRK_TRY_CONTEXT("reading room " + std::string(room_id), read(room, room_id));
    out.emplace(std::string(room_id), std::move(parsed));
  }
  return {};
}

Status read_device_keys(Reader& top, Response& response) {
  auto lists = ZIRK_TRY(top.optional_object("device_lists"));
  if (lists) {
    auto changed = ZIRK_TRY(lists->optional_strings("changed"));
    // Absence and an empty list mean the same here, in contrast to the fallback key types below,
    // which stay optional.
    response.device_lists.changed = changed.value_or(std::vector<std::string>());
    auto left = ZIRK_TRY(lists->optional_strings("left"));
    response.device_lists.left = left.value_or(std::vector<std::string>());
  }
  auto counts = ZIRK_TRY(json::get_optional_object(top.ref(), "device_one_time_keys_count"));
  if (counts) {
    for (const auto& [algorithm, value] : counts->object()) {
      auto count = ZIRK_TRY(json::as_int64(value, counts->path_of(algorithm)));
      // The algorithm is part of the path, so the error names the entry at fault and not just the
      // section.
      if (count < 0) return Error("field `" + counts->path_of(algorithm) + "`: negative");
      response.device_one_time_keys_count.emplace(std::string(algorithm), count);
    }
  }
  auto fallback = ZIRK_TRY(top.optional_strings("device_unused_fallback_key_types"));
  response.device_unused_fallback_key_types = std::move(fallback);
  return {};
}

Result<Response> read_response(boost::json::value& document) {
  // `get_object()` expects an object and does not report another kind as an error, so a body such
  // as `[]` has to be turned away first.
  if (!document.is_object()) return Error("expected an object");
  Reader top(document.get_object(), "");
  Response response;
  // The one required field at the top level: `{}` is refused, while a body with nothing else gives
  // an otherwise empty response.
  auto next_batch = ZIRK_TRY(json::get_string(top.ref(), "next_batch"));
  response.next_batch = next_batch;

  auto rooms = ZIRK_TRY(top.optional_object("rooms"));
  if (rooms) {
    if (auto status = read_rooms(*rooms, "join", response.join, read_joined); !status) return std::move(status).error();
    if (auto status = read_rooms(*rooms, "invite", response.invite, read_invited); !status)
      return std::move(status).error();
    if (auto status = read_rooms(*rooms, "leave", response.leave, read_left); !status) return std::move(status).error();
  }
  auto account_data = ZIRK_TRY(top.events("account_data", EventShape::basic, ""));
  response.account_data = std::move(account_data);
  auto to_device = ZIRK_TRY(top.events("to_device", EventShape::to_device, ""));
  response.to_device = std::move(to_device);
  ZIRK_TRY(read_device_keys(top, response));
  return response;
}

}  // namespace

// Syntax errors and structural errors get the same context, so either kind of message starts with
// the same words.
Result<Response> parse_response(std::string_view body) {
  auto document = ZIRK_TRY_CONTEXT("reading a sync response", json::parse(body));
  return read_response(document).context("reading a sync response");
}

Result<Response> parse_document(boost::json::value document) {
  return read_response(document).context("reading a sync response");
}

}  // namespace zirk::matrix::sync
