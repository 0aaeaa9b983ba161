#pragma once

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matrix/push/conditions.hpp"

namespace zirk::matrix::push {

// One event under evaluation. Folded texts are kept so that a body read by several rules is folded once.
class EventView {
 public:
  EventView(const boost::json::object& event, std::string_view room_id) : event_(event), room_id_(room_id) {}

  // The property at a path. The top-level "room_id" is the room the event arrived in: events in sync responses
  // leave it out, and one that names another room must not escape that room's rules.
  const boost::json::value* find(const std::vector<std::string>& path);
  std::u32string_view folded(const boost::json::string& text);
  const boost::json::string* sender() const;

 private:
  const boost::json::object& event_;
  std::string_view room_id_;
  std::optional<boost::json::value> room_id_value_;  // made on first use; most rule sets never ask
  std::list<std::pair<const boost::json::string*, std::u32string>> folded_;
};

bool condition_matches(const Condition& condition, EventView& event, const PushContext& context);

}  // namespace zirk::matrix::push
