#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "matrix/push/glob.hpp"

namespace zirk::matrix::push {

// What the room knows about the sender's power, for "sender_notification_permission".
struct PowerLevelsContext {
  std::int64_t sender_level = 0;
  // The power level's "notifications" object; a missing "room" entry means 50.
  std::map<std::string, std::int64_t, std::less<>> notifications;
};

// The room-side facts conditions need besides the event.
struct PushContext {
  // The room the event arrived in; it stands for the event's "room_id".
  std::string room_id;
  // The user's display name in the room; empty when the user has none.
  std::string display_name;
  std::uint64_t member_count = 0;
  // Absent when the room's power levels are unknown; permission conditions then never hold.
  std::optional<PowerLevelsContext> power_levels;
};

// Splits a dot-separated property path; "\." is a literal dot and "\\" a literal backslash inside a name.
std::vector<std::string> split_key_path(std::string_view key);

struct EventMatch {
  std::vector<std::string> path;
  Glob pattern;
  // `content.body` is matched at word boundaries instead of as a whole.
  bool words = false;
};

struct EventPropertyIs {
  std::vector<std::string> path;
  boost::json::value value;  // a string, an integer within +-(2^53-1), a boolean or null
};

struct EventPropertyContains {
  std::vector<std::string> path;
  boost::json::value value;  // same kinds as EventPropertyIs
};

struct ContainsDisplayName {};

struct RoomMemberCount {
  enum class Comparison { equal, less, greater, less_or_equal, greater_or_equal };
  Comparison comparison = Comparison::equal;
  std::uint64_t count = 0;
};

struct SenderNotificationPermission {
  std::string key;
};

// Holds when the event's content has no "m.mentions" key. It guards the legacy body-based mention rules, which
// stand down for events that carry intentional mentions; account data cannot express it.
struct WithoutMentions {};

// A condition kind this client does not know; it never holds, so its rule never matches.
struct UnknownCondition {
  std::string kind;
};

using Condition = std::variant<EventMatch, EventPropertyIs, EventPropertyContains, ContainsDisplayName, RoomMemberCount,
                               SenderNotificationPermission, WithoutMentions, UnknownCondition>;

// Reads one entry of a rule's "conditions". Nothing when a known kind lacks or mistypes its parameters.
std::optional<Condition> parse_condition(const boost::json::value& condition);

}  // namespace zirk::matrix::push
