/*
 * Reads push rule conditions from JSON and decides whether they hold for an event. parse_condition
 * checks the parameters once, so condition_matches can rely on them for each event. Event
 * properties are reached through an EventView, which walks the split key paths and caches
 * case-folded text, so rules that look at the same string fold it once. Facts the event does not
 * carry come from the PushContext.
 */
#include <boost/json/array.hpp>

#include <charconv>
#include <cstdint>

#include "matcher.hpp"
#include "matrix/push/conditions.hpp"

namespace zirk::matrix::push {
namespace {

// This is 9007199254740991. An integer beyond it in either direction is refused as a condition's
// value and equals nothing when found in an event.
constexpr std::int64_t kMaxCanonicalInteger = (std::int64_t{1} << 53) - 1;

// Strings, booleans, null and integers canonical JSON can carry; everything else is never equal to anything.
bool is_canonical_scalar(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string:
    case boost::json::kind::bool_:
    case boost::json::kind::null:
      return true;
    case boost::json::kind::int64:
      return value.get_int64() >= -kMaxCanonicalInteger && value.get_int64() <= kMaxCanonicalInteger;
    case boost::json::kind::uint64:
      return value.get_uint64() <= static_cast<std::uint64_t>(kMaxCanonicalInteger);
    // Doubles end up here with arrays and objects, so 1.0 in an event does not equal an expected
    // 1.
    default:
      return false;
  }
}

bool is_integer(const boost::json::value& value) {
  return value.is_int64() || value.is_uint64();
}

// Call this only after is_canonical_scalar: that range check is what keeps a large unsigned value
// from wrapping in the cast.
std::int64_t to_int64(const boost::json::value& value) {
  return value.is_int64() ? value.get_int64() : static_cast<std::int64_t>(value.get_uint64());
}

// `expected` comes from a parsed condition and is always a canonical scalar.
bool scalar_equals(const boost::json::value& actual, const boost::json::value& expected) {
  if (!is_canonical_scalar(actual)) return false;
  // Integers compare by value whether they are stored signed or unsigned. An integer against
  // another kind is unequal, so 1 does not match true.
  if (is_integer(actual) || is_integer(expected)) {
    return is_integer(actual) && is_integer(expected) && to_int64(actual) == to_int64(expected);
  }
  return actual == expected;
}

// Null stands for both a missing key and a value that is not a string. The result points into the
// condition and must not outlive it.
const boost::json::string* string_param(const boost::json::object& condition, std::string_view name) {
  const boost::json::value* value = condition.if_contains(name);
  return value != nullptr ? value->if_string() : nullptr;
}

std::optional<RoomMemberCount> parse_member_count(std::string_view is) {
  using Comparison = RoomMemberCount::Comparison;
  RoomMemberCount out;
  // The two-character prefixes must come first. If "<" were tried before "<=", then "<=5" would
  // leave "=5" and be refused by the digit check below.
  constexpr std::pair<std::string_view, Comparison> prefixes[] = {
      {"==", Comparison::equal}, {"<=", Comparison::less_or_equal}, {">=", Comparison::greater_or_equal},
      {"<", Comparison::less},   {">", Comparison::greater},
  };
  for (const auto& [prefix, comparison] : prefixes) {
    if (is.starts_with(prefix)) {
      out.comparison = comparison;
      is.remove_prefix(prefix.size());
      break;
    }
  }
  // Without a prefix the comparison stays equal, so "2" means exactly two members. A bare prefix,
  // a sign or a space before the number is refused.
  if (is.empty() || is.front() < '0' || is.front() > '9') return std::nullopt;
  const auto [end, error] = std::from_chars(is.data(), is.data() + is.size(), out.count);
  // The number must fill the rest of the text and fit 64 bits: "2x" stops early and twenty nines
  // overflow, and both are refused.
  if (error != std::errc() || end != is.data() + is.size()) return std::nullopt;
  return out;
}

bool member_count_matches(const RoomMemberCount& condition, std::uint64_t count) {
  using Comparison = RoomMemberCount::Comparison;
  switch (condition.comparison) {
    case Comparison::equal:
      return count == condition.count;
    case Comparison::less:
      return count < condition.count;
    case Comparison::greater:
      return count > condition.count;
    case Comparison::less_or_equal:
      return count <= condition.count;
    case Comparison::greater_or_equal:
      return count >= condition.count;
  }
  return false;
}

bool permission_matches(const SenderNotificationPermission& condition, const PushContext& context) {
  if (!context.power_levels) return false;
  const auto& levels = *context.power_levels;
  std::int64_t required = 0;
  // An explicit entry wins over the default, for "room" as well. With {"room": 20} a sender at
  // level 20 passes; without the entry 50 is required and the same sender fails. Any other key
  // without an entry fails whatever the level.
  if (const auto it = levels.notifications.find(condition.key); it != levels.notifications.end()) {
    required = it->second;
  } else if (condition.key == "room") {
    required = 50;
  } else {
    return false;
  }
  return levels.sender_level >= required;
}

// Null when the body is missing or is not a string. The path is static so that it is not rebuilt
// for each event.
const boost::json::string* content_body(EventView& event) {
  static const std::vector<std::string> kBodyPath = {"content", "body"};
  const boost::json::value* body = event.find(kBodyPath);
  return body != nullptr ? body->if_string() : nullptr;
}

}  // namespace

std::vector<std::string> split_key_path(std::string_view key) {
  // Starting with one empty name means the path is never empty: "" gives one empty name, and
  // "a..b" gives "a", "" and "b".
  std::vector<std::string> path(1);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    // The text content.m\.mentions.room becomes "content", "m.mentions", "room". A backslash
    // before any other character, or at the end, is kept as it is.
    if (c == '\\' && i + 1 < key.size() && (key[i + 1] == '.' || key[i + 1] == '\\')) {
      path.back().push_back(key[++i]);
    } else if (c == '.') {
      path.emplace_back();
    } else {
      path.back().push_back(c);
    }
  }
  return path;
}

std::optional<Condition> parse_condition(const boost::json::value& value) {
  const boost::json::object* condition = value.if_object();
  if (condition == nullptr) return std::nullopt;
  const boost::json::string* kind = string_param(*condition, "kind");
  if (kind == nullptr) return std::nullopt;

  if (*kind == "event_match") {
    const boost::json::string* key = string_param(*condition, "key");
    const boost::json::string* pattern = string_param(*condition, "pattern");
    if (key == nullptr || pattern == nullptr) return std::nullopt;
    // Word matching is chosen by the key as written, before splitting. Any other key has to match
    // its property's whole text.
    return EventMatch{split_key_path(*key), Glob(*pattern), *key == "content.body"};
  }
  if (*kind == "event_property_is" || *kind == "event_property_contains") {
    const boost::json::string* key = string_param(*condition, "key");
    const boost::json::value* expected = condition->if_contains("value");
    // Refusing other values here is what lets scalar_equals take its expected side as canonical
    // without checking it.
    if (key == nullptr || expected == nullptr || !is_canonical_scalar(*expected)) return std::nullopt;
    if (*kind == "event_property_is") return EventPropertyIs{split_key_path(*key), *expected};
    return EventPropertyContains{split_key_path(*key), *expected};
  }
  if (*kind == "contains_display_name") return ContainsDisplayName{};
  if (*kind == "room_member_count") {
    const boost::json::string* is = string_param(*condition, "is");
    if (is == nullptr) return std::nullopt;
    auto count = parse_member_count(*is);
    if (!count) return std::nullopt;
    return *count;
  }
  if (*kind == "sender_notification_permission") {
    const boost::json::string* key = string_param(*condition, "key");
    if (key == nullptr) return std::nullopt;
    return SenderNotificationPermission{std::string(*key)};
  }
  // An unknown kind is a valid condition that cannot hold, unlike a malformed known kind, which
  // yields nothing.
  return UnknownCondition{std::string(*kind)};
}

// Returns null when a step of the path is missing. A property that is present with JSON null gives
// a non-null pointer, and callers depend on that difference.
const boost::json::value* EventView::find(const std::vector<std::string>& path) {
  if (path.size() == 1 && path.front() == "room_id") {
    // The room ID comes from the view even if the event has its own "room_id". Its JSON value is
    // built on first use and then kept, so the returned pointer stays good while the view lives.
    if (!room_id_value_) room_id_value_.emplace(room_id_);
    return &*room_id_value_;
  }
  const boost::json::object* object = &event_;
  const boost::json::value* found = nullptr;
  for (const std::string& name : path) {
    if (object == nullptr) return nullptr;
    found = object->if_contains(name);
    if (found == nullptr) return nullptr;
    // A value that is not an object leaves this null. It is fine as the last step, but a longer
    // path such as content.body.x then ends in the check above.
    object = found->if_object();
  }
  return found;
}

// The cache is keyed by the string's address, not its text, so the event must stay in place and
// unchanged while the view is in use. The linear search suits the few strings that rules look at.
std::u32string_view EventView::folded(const boost::json::string& text) {
  for (const auto& [source, folded] : folded_) {
    if (source == &text) return folded;
  }
  return folded_.emplace_back(&text, fold_case(text)).second;
}

const boost::json::string* EventView::sender() const {
  const boost::json::value* sender = event_.if_contains("sender");
  return sender != nullptr ? sender->if_string() : nullptr;
}

// The view is not const because lookups fill its caches; sharing one view across an event's rules
// is what makes them pay off.
bool condition_matches(const Condition& condition, EventView& event, const PushContext& context) {
  if (const auto* match = std::get_if<EventMatch>(&condition)) {
    const boost::json::value* value = event.find(match->path);
    // Nothing is converted to text: the number 5 does not match the pattern "5".
    if (value == nullptr || !value->is_string()) return false;
    const auto folded = event.folded(value->get_string());
    return match->words ? match->pattern.matches_words(folded) : match->pattern.matches(folded);
  }
  if (const auto* is = std::get_if<EventPropertyIs>(&condition)) {
    const boost::json::value* value = event.find(is->path);
    return value != nullptr && scalar_equals(*value, is->value);
  }
  if (const auto* contains = std::get_if<EventPropertyContains>(&condition)) {
    const boost::json::value* value = event.find(contains->path);
    if (value == nullptr || !value->is_array()) return false;
    for (const boost::json::value& item : value->get_array()) {
      if (scalar_equals(item, contains->value)) return true;
    }
    return false;
  }
  if (std::holds_alternative<ContainsDisplayName>(condition)) {
    // Without a display name there is nothing to look for, so the body is neither looked up nor
    // folded.
    if (context.display_name.empty()) return false;
    const boost::json::string* body = content_body(event);
    // Taken literally, so a name such as "A*" does not act as a wildcard and match other words.
    return body != nullptr && Glob::literal(context.display_name).matches_words(event.folded(*body));
  }
  if (const auto* count = std::get_if<RoomMemberCount>(&condition)) {
    return member_count_matches(*count, context.member_count);
  }
  if (const auto* permission = std::get_if<SenderNotificationPermission>(&condition)) {
    return permission_matches(*permission, context);
  }
  if (std::holds_alternative<WithoutMentions>(condition)) {
    static const std::vector<std::string> kMentionsPath = {"content", "m.mentions"};
    // Only presence counts: an empty object or even null under "m.mentions" makes this condition
    // fail.
    return event.find(kMentionsPath) == nullptr;
  }
  // UnknownCondition ends here, and so would a new alternative of the variant that has no branch
  // above.
  return false;
}

}  // namespace zirk::matrix::push
