#pragma once

#include <string>

#include "state.hpp"

namespace zirk::homeserver {

struct PushActions {
  bool notify = false;
  bool highlight = false;
};

// The server-default push rules for `user_id`, as GET /pushrules/ and the m.push_rules account data give them.
boost::json::object default_push_rules(const std::string& user_id);

// What the default rules do for `event` in `room` on behalf of `user_id`.
PushActions push_actions(const State& state, const Room& room, const Event& event, const std::string& user_id);

}  // namespace zirk::homeserver
