#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "matrix/push/actions.hpp"
#include "matrix/push/conditions.hpp"

namespace zirk::matrix::push {

// The kinds of push rule, in the order they are checked.
enum class RuleKind { override, content, room, sender, underride };

// Server-default rules have IDs starting with a dot.
struct Rule {
  RuleKind kind = RuleKind::override;
  std::string rule_id;
  bool enabled = true;
  // All must hold. Content, room and sender rules carry their implied condition here.
  std::vector<Condition> conditions;
  Actions actions;
};

// One account's push rules: its own rules merged with the server-default rules, in evaluation order.
class RuleSet {
 public:
  // The server-default rules alone, for an account whose push rules are not known yet.
  static RuleSet server_default(std::string_view user_id);

  // The content of the account's "m.push_rules" account data. The account's own rules come before the server
  // defaults of their kind ("master" stays first of all); for a server-default rule the account decides only
  // whether it is enabled and its actions. A malformed rule is skipped, as is a server-default rule this client
  // does not know.
  static RuleSet from_account_data(const boost::json::value& content, std::string_view user_id);

  const std::vector<Rule>& rules() const { return rules_; }
  const Rule* find(RuleKind kind, std::string_view rule_id) const;

  // The first enabled rule that matches the event; none for the user's own events or anything but a JSON object.
  const Rule* matching_rule(const boost::json::value& event, const PushContext& context) const;

  // The matching rule's actions; empty when nothing matches.
  Actions actions_for(const boost::json::value& event, const PushContext& context) const;

 private:
  std::string user_id_;
  std::vector<Rule> rules_;
};

}  // namespace zirk::matrix::push
