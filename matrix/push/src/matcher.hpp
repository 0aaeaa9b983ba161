#pragma once

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matrix/push/conditions.hpp"

namespace zirk::matrix::push {

// One event under evaluation. Folded texts are kept so that a body read by several rules is folded once.
class EventView {
 public:
  explicit EventView(const boost::json::object& event) : event_(event) {}

  const boost::json::value* find(const std::vector<std::string>& path) const;
  std::u32string_view folded(const boost::json::string& text);
  const boost::json::string* sender() const;

 private:
  const boost::json::object& event_;
  std::list<std::pair<const boost::json::string*, std::u32string>> folded_;
};

bool condition_matches(const Condition& condition, EventView& event, const PushContext& context);

}  // namespace zirk::matrix::push
