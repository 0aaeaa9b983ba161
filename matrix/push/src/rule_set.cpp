/*
 * Turns a user's push-rule account data into one ordered rule list and picks the first rule an
 * event satisfies. Loading starts from the server defaults, lets account entries adjust them, adds
 * the account's own rules and stores the result in evaluation order. Matching then walks that
 * order and stops at the first enabled rule whose conditions all hold, so a rule's position is its
 * priority. Malformed account entries are skipped, and the rest of the list still loads.
 */
#include "matrix/push/rule_set.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "matcher.hpp"
#include "rules.hpp"

namespace zirk::matrix::push {
namespace {

// The array order is the priority order between kinds: from_account_data walks it once to read the
// account's lists and once to lay out the final rules. Swapping two entries would change which
// rule wins, for example whether a muted room beats a loud sender.
constexpr std::array<std::pair<RuleKind, std::string_view>, 5> kKinds = {{
    {RuleKind::override, "override"},
    {RuleKind::content, "content"},
    {RuleKind::room, "room"},
    {RuleKind::sender, "sender"},
    {RuleKind::underride, "underride"},
}};

constexpr std::string_view master_rule = ".m.rule.master";

// The condition a content, room or sender rule implies; nothing when the rule lacks what it needs.
std::optional<Condition> implied_condition(const boost::json::object& rule, RuleKind kind, std::string_view rule_id) {
  switch (kind) {
    case RuleKind::content: {
      const boost::json::value* pattern = rule.if_contains("pattern");
      if (pattern == nullptr || !pattern->is_string()) return std::nullopt;
      // The last argument asks for a match on word boundaries: the pattern "cake" is found in "Is
      // there CAKE?" but not in "pancakes".
      return EventMatch{{"content", "body"}, Glob(pattern->get_string()), true};
    }
    // Room and user IDs are case-sensitive, so these compare exactly rather than as a glob.
    case RuleKind::room:
      return EventPropertyIs{{"room_id"}, boost::json::string(rule_id)};
    case RuleKind::sender:
      return EventPropertyIs{{"sender"}, boost::json::string(rule_id)};
    // Override and underride rules list their conditions explicitly, and parse_rule does not call
    // this function for them.
    default:
      return std::nullopt;
  }
}

// The account's say over a server-default rule: whether it is on, and what it does.
void apply_account_settings(Rule& rule, const boost::json::object& settings) {
  // A value of the wrong type leaves the default as it was, whereas parse_rule drops a rule whose
  // "enabled" is not a boolean.
  if (const boost::json::value* enabled = settings.if_contains("enabled"); enabled != nullptr && enabled->is_bool()) {
    rule.enabled = enabled->get_bool();
  }
  if (const boost::json::value* actions = settings.if_contains("actions"); actions != nullptr && actions->is_array()) {
    rule.actions = parse_actions(actions->get_array());
  }
}

}  // namespace

std::optional<Rule> parse_rule(const boost::json::value& value, RuleKind kind) {
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const boost::json::value* rule_id = object->if_contains("rule_id");
  const boost::json::value* actions = object->if_contains("actions");
  if (rule_id == nullptr || !rule_id->is_string() || actions == nullptr || !actions->is_array()) return std::nullopt;

  Rule rule;
  rule.kind = kind;
  rule.rule_id = std::string(rule_id->get_string());
  rule.actions = parse_actions(actions->get_array());
  if (const boost::json::value* enabled = object->if_contains("enabled")) {
    if (!enabled->is_bool()) return std::nullopt;
    rule.enabled = enabled->get_bool();
  }
  if (kind == RuleKind::override || kind == RuleKind::underride) {
    // A missing or empty list leaves the rule without conditions, and matching_rule takes that as
    // a match for any event that gets this far.
    if (const boost::json::value* conditions = object->if_contains("conditions")) {
      if (!conditions->is_array()) return std::nullopt;
      for (const boost::json::value& entry : conditions->get_array()) {
        std::optional<Condition> condition = parse_condition(entry);
        // One unreadable condition discards the whole rule. Leaving out just that condition would
        // make the rule match more events than it was written for.
        if (!condition) return std::nullopt;
        rule.conditions.push_back(std::move(*condition));
      }
    }
  } else {
    std::optional<Condition> condition = implied_condition(*object, kind, rule.rule_id);
    if (!condition) return std::nullopt;
    rule.conditions.push_back(std::move(*condition));
  }
  return rule;
}

// A null value has no "global" object, so no account entry is read and the defaults keep their own
// settings.
RuleSet RuleSet::server_default(std::string_view user_id) {
  return from_account_data(boost::json::value(), user_id);
}

RuleSet RuleSet::from_account_data(const boost::json::value& content, std::string_view user_id) {
  std::vector<Rule> defaults = default_rules(user_id);
  std::vector<Rule> own;
  std::vector<const Rule*> settled;  // defaults the account already spoke for; the first entry wins

  const boost::json::object* global = nullptr;
  if (const boost::json::object* object = content.if_object()) {
    if (const boost::json::value* value = object->if_contains("global")) global = value->if_object();
  }
  for (const auto& [kind, name] : kKinds) {
    const boost::json::value* list = global != nullptr ? global->if_contains(name) : nullptr;
    if (list == nullptr || !list->is_array()) continue;
    for (const boost::json::value& entry : list->get_array()) {
      const boost::json::object* object = entry.if_object();
      const boost::json::value* rule_id = object != nullptr ? object->if_contains("rule_id") : nullptr;
      if (rule_id == nullptr || !rule_id->is_string()) continue;
      const std::string_view id = rule_id->get_string();
      // The leading dot, not the entry's "default" member, decides whether an entry is the
      // account's own rule or settings for a server default.
      if (!id.starts_with('.')) {
        if (std::optional<Rule> rule = parse_rule(entry, kind)) own.push_back(std::move(*rule));
        continue;
      }
      // Kind and ID must both agree, so a default listed under another kind is ignored.
      const auto known = std::find_if(defaults.begin(), defaults.end(), [&, &kind = kind](const Rule& rule) {
        return rule.kind == kind && rule.rule_id == id;
      });
      if (known == defaults.end() || std::find(settled.begin(), settled.end(), &*known) != settled.end()) continue;
      apply_account_settings(*known, *object);
      // Recorded even if the entry changed nothing, so a later duplicate has no effect. The
      // pointers stay valid because defaults is not resized after this loop begins.
      settled.push_back(&*known);
    }
  }

  RuleSet set;
  set.user_id_ = std::string(user_id);
  // The master rule goes ahead of the account's own overrides, which would otherwise be tried
  // first and could still notify. default_rules has to supply it, as the result is dereferenced
  // directly.
  const auto master =
      std::find_if(defaults.begin(), defaults.end(), [](const Rule& rule) { return rule.rule_id == master_rule; });
  set.rules_.push_back(std::move(*master));
  // Within a kind the account's own rules come before the defaults, and both groups keep their
  // order. Each kind comes round once, so no rule is moved twice.
  for (const auto& [kind, name] : kKinds) {
    for (Rule& rule : own) {
      if (rule.kind == kind) set.rules_.push_back(std::move(rule));
    }
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
      if (it->kind == kind && it != master) set.rules_.push_back(std::move(*it));
    }
  }
  return set;
}

// Disabled rules are found too. The pointer refers into rules_ and is null when no rule has both
// this kind and this ID.
const Rule* RuleSet::find(RuleKind kind, std::string_view rule_id) const {
  const auto it = std::find_if(rules_.begin(), rules_.end(),
                               [&](const Rule& rule) { return rule.kind == kind && rule.rule_id == rule_id; });
  return it != rules_.end() ? &*it : nullptr;
}

// The result points into rules_, so it depends on the lifetime of the set but not on that of the
// event.
const Rule* RuleSet::matching_rule(const boost::json::value& event, const PushContext& context) const {
  const boost::json::object* object = event.if_object();
  if (object == nullptr) return nullptr;
  EventView view(*object, context.room_id);
  // The user's own events never notify the user.
  if (const boost::json::string* sender = view.sender(); sender != nullptr && *sender == user_id_) return nullptr;
  for (const Rule& rule : rules_) {
    if (!rule.enabled) continue;
    const bool matches = std::all_of(rule.conditions.begin(), rule.conditions.end(), [&](const Condition& condition) {
      return condition_matches(condition, view, context);
    });
    if (matches) return &rule;
  }
  return nullptr;
}

// No match and a match with an empty action list look alike here; a caller that needs the
// difference asks matching_rule.
Actions RuleSet::actions_for(const boost::json::value& event, const PushContext& context) const {
  const Rule* rule = matching_rule(event, context);
  return rule != nullptr ? rule->actions : Actions{};
}

}  // namespace zirk::matrix::push
