#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zirk::matrix::push {

// The "notify" action.
struct Notify {
  bool operator==(const Notify&) const = default;
};

// A "set_tweak" action; `value` is absent when the action has no "value" key.
struct SetTweak {
  std::string name;
  std::optional<boost::json::value> value;

  bool operator==(const SetTweak&) const = default;
};

using Action = std::variant<Notify, SetTweak>;

// What a matching push rule asks for, in the rule's order.
struct Actions {
  std::vector<Action> list;

  bool notify() const;
  // The highlight tweak is on when given with no value or with the value true.
  bool highlight() const;
  // The first tweak of that name, if any.
  const SetTweak* tweak(std::string_view name) const;

  bool operator==(const Actions&) const = default;
};

// Reads a rule's "actions" array. Actions this client does not know, the historical "dont_notify" and "coalesce"
// among them, are dropped.
Actions parse_actions(const boost::json::array& actions);

}  // namespace zirk::matrix::push
