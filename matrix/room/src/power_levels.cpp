#include "matrix/room/power_levels.hpp"

namespace zirk::matrix::room {

namespace {

std::int64_t level_or(const boost::json::object& object, std::string_view key, std::int64_t fallback) {
  const auto* level = object.if_contains(key);
  return level && level->is_int64() ? level->get_int64() : fallback;
}

std::int64_t entry_or(const boost::json::object& levels, std::string_view map, std::string_view key,
                      std::int64_t fallback) {
  const auto* entries = levels.if_contains(map);
  const auto* object = entries ? entries->if_object() : nullptr;
  return object ? level_or(*object, key, fallback) : fallback;
}

}  // namespace

std::int64_t user_level(const boost::json::object& levels, std::string_view user_id) {
  return entry_or(levels, "users", user_id, level_or(levels, "users_default", 0));
}

std::int64_t state_event_level(const boost::json::object& levels, std::string_view event_type) {
  return entry_or(levels, "events", event_type, level_or(levels, "state_default", 50));
}

bool user_can_send_state(const boost::json::object& levels, std::string_view user_id, std::string_view event_type) {
  return user_level(levels, user_id) >= state_event_level(levels, event_type);
}

}  // namespace zirk::matrix::room
