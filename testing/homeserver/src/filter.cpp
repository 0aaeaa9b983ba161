/*
 * Turns a filter's JSON into typed filters and answers whether an event or room passes them.
 * Reading stops at the first malformed field and returns its error, so a caller gets a whole
 * filter or none. Throughout, an absent allow list means no restriction, an empty one lets nothing
 * through, and a deny list wins over both.
 */
#include "filter.hpp"
#include "base/try.hpp"

#include <algorithm>

namespace zirk::homeserver {

namespace {

// Whether `text` matches `pattern`, where '*' stands for any run of characters.
bool glob(std::string_view pattern, std::string_view text) {
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  std::string_view rest = pattern.substr(star + 1);
  // Tries each length for the star, from nothing up to the rest of the text. With "m.room.*" and
  // "m.room.member" the star is at 7 and the remaining pattern is empty, so it first matches at
  // skip 13, the text's size; hence the `<=`.
  for (std::size_t skip = star; skip <= text.size(); ++skip) {
    if (glob(rest, text.substr(skip))) return true;
  }
  return false;
}

bool any_matches(const std::vector<std::string>& patterns, const std::string& text) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob(p, text); });
}

// Keeps a missing key apart from an empty list, which `opt_string_array` alone would not do.
Result<std::optional<std::vector<std::string>>> opt_list(const boost::json::object& object, std::string_view key) {
  if (!object.contains(key)) return std::optional<std::vector<std::string>>();
  auto list = ZIRK_TRY(opt_string_array(object, key));
  return std::optional<std::vector<std::string>>(std::move(list));
}

Result<EventFilter> read_nested(const boost::json::object& parent, std::string_view key) {
  auto object = ZIRK_TRY(opt_object(parent, key));
  if (!object) return EventFilter{};
  return read_event_filter(*object);
}

}  // namespace

// With types "m.*" and not_types "m.room.*", "m.tag" passes and "m.room.name" does not.
bool EventFilter::matches_type(const std::string& type) const {
  return (!types || any_matches(*types, type)) && !any_matches(not_types, type);
}

bool EventFilter::matches(const std::string& type, const std::string& sender) const {
  if (!matches_type(type)) return false;
  // Senders are compared exactly; a '*' has no special meaning here, unlike in types.
  if (senders && std::find(senders->begin(), senders->end(), sender) == senders->end()) return false;
  return std::find(not_senders.begin(), not_senders.end(), sender) == not_senders.end();
}

bool SyncFilter::includes_room(const std::string& room_id) const {
  if (rooms && std::find(rooms->begin(), rooms->end(), room_id) == rooms->end()) return false;
  return std::find(not_rooms.begin(), not_rooms.end(), room_id) == not_rooms.end();
}

Result<EventFilter> read_event_filter(const boost::json::object& object) {
  EventFilter filter;
  auto types = ZIRK_TRY(opt_list(object, "types"));
  filter.types = std::move(types);
  auto senders = ZIRK_TRY(opt_list(object, "senders"));
  filter.senders = std::move(senders);
  auto not_types = ZIRK_TRY(opt_string_array(object, "not_types"));
  filter.not_types = std::move(not_types);
  auto not_senders = ZIRK_TRY(opt_string_array(object, "not_senders"));
  filter.not_senders = std::move(not_senders);
  auto lazy = ZIRK_TRY(opt_bool(object, "lazy_load_members"));
  filter.lazy_load_members = lazy.value_or(false);
  return filter;
}

Result<SyncFilter> read_sync_filter(const boost::json::value& value) {
  if (!value.is_object()) return api_error(400, "M_BAD_JSON", "The filter must be an object");
  SyncFilter filter;
  auto account_data = ZIRK_TRY(read_nested(value.as_object(), "account_data"));
  filter.account_data = std::move(account_data);
  auto room = ZIRK_TRY(opt_object(value.as_object(), "room"));
  if (!room) return filter;
  auto rooms = ZIRK_TRY(opt_list(*room, "rooms"));
  filter.rooms = std::move(rooms);
  auto not_rooms = ZIRK_TRY(opt_string_array(*room, "not_rooms"));
  filter.not_rooms = std::move(not_rooms);
  auto include_leave = ZIRK_TRY(opt_bool(*room, "include_leave"));
  filter.include_leave = include_leave.value_or(false);
  // The pointers lead into the local `filter`, so each pass fills one member from the key of that
  // name. A missing key resets it to a default filter.
  for (auto [key, target] : {std::pair{"timeline", &filter.timeline},
                             {"state", &filter.state},
                             {"ephemeral", &filter.ephemeral},
                             {"account_data", &filter.room_account_data}}) {
    auto nested = ZIRK_TRY(read_nested(*room, key));
    *target = std::move(nested);
  }
  // Read again for the limit, which `EventFilter` does not hold. The loop above has already parsed
  // this key successfully, so the result can be used without another error check.
  auto timeline = opt_object(*room, "timeline");
  if (*timeline) {
    auto limit = ZIRK_TRY(opt_int(**timeline, "limit"));
    // Brings the limit into 1 to 1000: 0 becomes 1 and 5000 becomes 1000. Without a limit the
    // member keeps its default.
    if (limit) filter.timeline_limit = std::clamp<std::int64_t>(*limit, 1, 1000);
  }
  return filter;
}

}  // namespace zirk::homeserver
