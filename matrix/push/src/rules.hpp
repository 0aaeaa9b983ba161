#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "matrix/push/rule_set.hpp"

namespace zirk::matrix::push {

// The server-default rules of the Matrix spec for this user in evaluation order, with the legacy body-based
// mention rules at their historical places.
std::vector<Rule> default_rules(std::string_view user_id);

// Reads one rule of the given kind; nothing when it is malformed.
std::optional<Rule> parse_rule(const boost::json::value& rule, RuleKind kind);

}  // namespace zirk::matrix::push
