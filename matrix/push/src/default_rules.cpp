/*
 * Builds the server-default push rules for one user. Small helpers write conditions, actions and
 * rules in the JSON shape of account data, and default_rules passes each definition through
 * parse_rule to get typed rules. The legacy mention rules then receive an extra condition that
 * JSON has no way to express. The order of the result matters, since the first matching rule
 * decides: moving an entry can change the outcome for an event.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <iterator>

#include "rules.hpp"

namespace zirk::matrix::push {
namespace {

boost::json::object event_match(std::string_view key, std::string_view pattern) {
  return {{"kind", "event_match"}, {"key", key}, {"pattern", pattern}};
}

boost::json::object property_is(std::string_view key, boost::json::value value) {
  return {{"kind", "event_property_is"}, {"key", key}, {"value", std::move(value)}};
}

boost::json::object member_count_is_two() {
  return {{"kind", "room_member_count"}, {"is", "2"}};
}

// Holds when the sender may notify the whole room: at level 50 by default, or at the room's own
// "notifications" level for this key.
boost::json::object room_permission() {
  return {{"kind", "sender_notification_permission"}, {"key", "room"}};
}

boost::json::object sound(std::string_view name) {
  return {{"set_tweak", "sound"}, {"value", name}};
}

// The missing "value" is deliberate: Actions::highlight reads a tweak without one as on.
boost::json::object highlight() {
  return {{"set_tweak", "highlight"}};
}

boost::json::object rule(std::string_view rule_id, bool enabled, boost::json::array conditions,
                         boost::json::array actions) {
  return {{"rule_id", rule_id},
          {"default", true},
          {"enabled", enabled},
          {"conditions", std::move(conditions)},
          {"actions", std::move(actions)}};
}

// Before intentional mentions these rules found mentions in the body; they still serve events from senders that
// do not fill "m.mentions", and stand down for those that do.
bool is_legacy_mention_rule(std::string_view rule_id) {
  // These IDs must match the definitions below exactly; a legacy rule not listed here would also
  // run for events that carry "m.mentions".
  return rule_id == ".m.rule.contains_display_name" || rule_id == ".m.rule.roomnotif" ||
         rule_id == ".m.rule.contains_user_name";
}

std::string_view localpart(std::string_view user_id) {
  // remove_prefix on an empty view is undefined behaviour, hence the check. "@alice:example.org"
  // gives "alice"; without a colon, find returns npos and everything after the first character is
  // kept.
  if (user_id.empty()) return {};
  user_id.remove_prefix(1);
  return user_id.substr(0, user_id.find(':'));
}

}  // namespace

std::vector<Rule> default_rules(std::string_view user_id) {
  const boost::json::array notify_with_sound = {"notify", sound("default")};
  const boost::json::array mention_actions = {"notify", sound("default"), highlight()};

  // Several positions matter. The master rule has no conditions, so once enabled it matches first
  // and silences everything. Notices are suppressed before mentions are looked at, so a notice
  // that mentions the user stays quiet. The invite rule precedes the member event rule, which
  // would otherwise swallow invites. Edits are suppressed after the mention rules, so an edit that
  // mentions the user still notifies. The doubled backslash in C++ leaves "\." in the key, keeping
  // "m.mentions" one name.
  boost::json::array overrides = {
      rule(".m.rule.master", false, {}, {}),
      rule(".m.rule.suppress_notices", true, {event_match("content.msgtype", "m.notice")}, {}),
      rule(".m.rule.invite_for_me", true,
           {event_match("type", "m.room.member"), event_match("content.membership", "invite"),
            event_match("state_key", user_id)},
           notify_with_sound),
      rule(".m.rule.member_event", true, {event_match("type", "m.room.member")}, {}),
      rule(".m.rule.is_user_mention", true,
           {boost::json::object{
               {"kind", "event_property_contains"}, {"key", "content.m\\.mentions.user_ids"}, {"value", user_id}}},
           mention_actions),
      rule(".m.rule.contains_display_name", true, {boost::json::object{{"kind", "contains_display_name"}}},
           mention_actions),
      rule(".m.rule.is_room_mention", true, {property_is("content.m\\.mentions.room", true), room_permission()},
           {"notify", highlight()}),
      rule(".m.rule.roomnotif", true, {event_match("content.body", "@room"), room_permission()},
           {"notify", highlight()}),
      rule(".m.rule.tombstone", true, {event_match("type", "m.room.tombstone"), event_match("state_key", "")},
           {"notify", highlight()}),
      rule(".m.rule.reaction", true, {event_match("type", "m.reaction")}, {}),
      rule(".m.rule.room.server_acl", true, {event_match("type", "m.room.server_acl"), event_match("state_key", "")},
           {}),
      rule(".m.rule.suppress_edits", true, {property_is("content.m\\.relates_to.rel_type", "m.replace")}, {}),
  };
  // The two-member rules must precede the general ones. A message in a room of two matches both
  // .m.rule.room_one_to_one and .m.rule.message, and only the first adds the sound.
  boost::json::array underrides = {
      rule(".m.rule.call", true, {event_match("type", "m.call.invite")}, {"notify", sound("ring")}),
      rule(".m.rule.encrypted_room_one_to_one", true, {member_count_is_two(), event_match("type", "m.room.encrypted")},
           notify_with_sound),
      rule(".m.rule.room_one_to_one", true, {member_count_is_two(), event_match("type", "m.room.message")},
           notify_with_sound),
      rule(".m.rule.message", true, {event_match("type", "m.room.message")}, {"notify"}),
      rule(".m.rule.encrypted", true, {event_match("type", "m.room.encrypted")}, {"notify"}),
  };
  // This content rule carries a pattern in place of conditions, so it is written out here instead
  // of through rule(). For "@alice:example.org" the pattern is "alice".
  boost::json::object contains_user_name = {{"rule_id", ".m.rule.contains_user_name"},
                                            {"default", true},
                                            {"enabled", true},
                                            {"pattern", localpart(user_id)},
                                            {"actions", mention_actions}};

  std::vector<Rule> rules;
  const auto add = [&](const boost::json::value& definition, RuleKind kind) {
    std::optional<Rule> parsed = parse_rule(definition, kind);
    // A definition that does not parse is left out without an error, so callers should not count
    // on a fixed number of rules.
    if (!parsed) return;
    if (is_legacy_mention_rule(parsed->rule_id)) {
      // The guard goes first: it is cheap and spares the body search for events with intentional mentions.
      std::vector<Condition> guarded(1, Condition(std::in_place_type<WithoutMentions>));
      // A rule with the single condition X ends up with WithoutMentions followed by X, and both
      // must hold.
      std::move(parsed->conditions.begin(), parsed->conditions.end(), std::back_inserter(guarded));
      parsed->conditions = std::move(guarded);
    }
    rules.push_back(std::move(*parsed));
  };
  // Kinds are added in the order of RuleKind, which keeps the result in evaluation order. There
  // are no room or sender defaults, so content is followed directly by underride.
  for (const boost::json::value& definition : overrides)
    add(definition, RuleKind::override);
  add(contains_user_name, RuleKind::content);
  for (const boost::json::value& definition : underrides)
    add(definition, RuleKind::underride);
  return rules;
}

}  // namespace zirk::matrix::push
