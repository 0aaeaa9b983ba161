#pragma once

#include <cstdint>
#include <string_view>

#include <boost/json/object.hpp>

// What a room's "m.room.power_levels" content allows. A level that is missing or not an integer counts as Matrix's
// default for it.
namespace zirk::matrix::room {

// The user's entry in `users`, else `users_default`, else 0.
std::int64_t user_level(const boost::json::object& levels, std::string_view user_id);

// The type's entry in `events`, else `state_default`, else 50.
std::int64_t state_event_level(const boost::json::object& levels, std::string_view event_type);

bool user_can_send_state(const boost::json::object& levels, std::string_view user_id, std::string_view event_type);

}  // namespace zirk::matrix::room
