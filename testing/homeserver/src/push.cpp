// The default push rule set, served to clients and applied on the server to count notifications and highlights.

#include "push.hpp"

namespace zirk::homeserver {

namespace {

// The server-default rules of the Matrix client-server API (v1.17, without the removed body-mention rules).
// USER_ID stands for the owner's Matrix ID.
constexpr const char* default_rules_json = R"({
  "override": [
    {"rule_id": ".m.rule.master", "default": true, "enabled": false, "conditions": [], "actions": []},
    {"rule_id": ".m.rule.suppress_notices", "default": true, "enabled": true,
     "conditions": [{"kind": "event_match", "key": "content.msgtype", "pattern": "m.notice"}], "actions": []},
    {"rule_id": ".m.rule.invite_for_me", "default": true, "enabled": true,
     "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.room.member"},
                    {"kind": "event_match", "key": "content.membership", "pattern": "invite"},
                    {"kind": "event_match", "key": "state_key", "pattern": "USER_ID"}],
     "actions": ["notify", {"set_tweak": "sound", "value": "default"}]},
    {"rule_id": ".m.rule.member_event", "default": true, "enabled": true,
     "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.room.member"}], "actions": []},
    {"rule_id": ".m.rule.is_user_mention", "default": true, "enabled": true,
     "conditions": [{"kind": "event_property_contains", "key": "content.m\\.mentions.user_ids", "value": "USER_ID"}],
     "actions": ["notify", {"set_tweak": "sound", "value": "default"}, {"set_tweak": "highlight"}]},
    {"rule_id": ".m.rule.is_room_mention", "default": true, "enabled": true,
     "conditions": [{"kind": "event_property_is", "key": "content.m\\.mentions.room", "value": true},
                    {"kind": "sender_notification_permission", "key": "room"}],
     "actions": ["notify", {"set_tweak": "highlight"}]},
    {"rule_id": ".m.rule.tombstone", "default": true, "enabled": true,
     "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.room.tombstone"},
                    {"kind": "event_match", "key": "state_key", "pattern": ""}],
     "actions": ["notify", {"set_tweak": "highlight"}]},
    {"rule_id": ".m.rule.reaction", "default": true, "enabled": true,
     "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.reaction"}], "actions": []},
    {"rule_id": ".m.rule.room.server_acl", "default": true, "enabled": true,
     "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.room.server_acl"},
                    {"kind": "event_match", "key": "state_key", "pattern": ""}], "actions": []},
    {"rule_id": ".m.rule.suppress_edits", "default": true, "enabled": true,
     "conditions": [{"kind": "event_property_is", "key": "content.m\\.relates_to.rel_type", "value": "m.replace"}],
     "actions": []}
  ],
  "content": [],
  "room": [],
  "sender": [],
  "underride": [
    {"rule_id": ".m.rule.call", "default": true, "enabled": true,
     "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.call.invite"}],
     "actions": ["notify", {"set_tweak": "sound", "value": "ring"}]},
    {"rule_id": ".m.rule.encrypted_room_one_to_one", "default": true, "enabled": true,
     "conditions": [{"kind": "room_member_count", "is": "2"},
                    {"kind": "event_match", "key": "type", "pattern": "m.room.encrypted"}],
     "actions": ["notify", {"set_tweak": "sound", "value": "default"}]},
    {"rule_id": ".m.rule.room_one_to_one", "default": true, "enabled": true,
     "conditions": [{"kind": "room_member_count", "is": "2"},
                    {"kind": "event_match", "key": "type", "pattern": "m.room.message"}],
     "actions": ["notify", {"set_tweak": "sound", "value": "default"}]},
    {"rule_id": ".m.rule.message", "default": true, "enabled": true,
     "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.room.message"}], "actions": ["notify"]},
    {"rule_id": ".m.rule.encrypted", "default": true, "enabled": true,
     "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.room.encrypted"}], "actions": ["notify"]}
  ]
})";

// Walks the whole JSON tree and replaces strings that are exactly the placeholder. A string that
// merely contains it stays as it is, and so do object keys.
void put_user_id(boost::json::value& value, const std::string& user_id) {
  if (value.is_string() && value.as_string() == "USER_ID") {
    value = user_id;
  } else if (value.is_array()) {
    for (auto& item : value.as_array())
      put_user_id(item, user_id);
  } else if (value.is_object()) {
    for (auto& [key, item] : value.as_object())
      put_user_id(item, user_id);
  }
}

// Returns null for a missing key, which lets the rule tests below look up and compare in one
// condition. The pointer belongs to `object` and must not outlive it.
const boost::json::value* member(const boost::json::object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->value();
}

}  // namespace

// Parses the text on each call, so the user id is written into a private tree and the shared
// template stays unchanged. Parsing throws on malformed JSON, so an edit to the rule text has to
// keep it valid.
boost::json::object default_push_rules(const std::string& user_id) {
  boost::json::value rules = boost::json::parse(default_rules_json);
  put_user_id(rules, user_id);
  // Moving out of the local value avoids a deep copy of the tree.
  return std::move(rules.as_object());
}

// Applies the default rules as plain code instead of evaluating the JSON, so a change to one must
// be made in the other. The tests follow the order of the rules, and the first match decides.
// Sounds are not tracked, so the one-to-one rules need no test of their own.
PushActions push_actions(const State& state, const Room& room, const Event& event, const std::string& user_id) {
  PushActions none;
  // Users are not notified of their own events, whatever the rules say.
  if (event.sender == user_id) return none;
  const boost::json::object& content = event.content;
  // This comes before the mention tests, so a notice that names the user stays silent.
  if (const auto* msgtype = member(content, "msgtype"); msgtype && *msgtype == "m.notice") return none;
  // Membership events are settled here. When alice invites bob, bob gets a notification without
  // highlight and carol gets nothing; joins and leaves are silent for both.
  if (event.type == "m.room.member") {
    const auto* membership = member(content, "membership");
    bool invite_for_me = membership && *membership == "invite" && event.state_key == user_id;
    return invite_for_me ? PushActions{true, false} : none;
  }
  // Stays null when m.mentions is absent or not an object, and both mention rules are then
  // skipped.
  const boost::json::object* mentions = nullptr;
  if (const auto* value = member(content, "m.mentions"); value && value->is_object()) mentions = &value->as_object();
  if (mentions) {
    if (const auto* ids = member(*mentions, "user_ids"); ids && ids->is_array()) {
      for (const auto& id : ids->as_array()) {
        // The two values are notify and highlight, in that order.
        if (id.is_string() && id.as_string() == user_id) return {true, true};
      }
    }
    if (const auto* everyone = member(*mentions, "room"); everyone && *everyone == true) {
      // A room mention counts only if the sender has enough power. With a required level of 50 and
      // a sender at 0, the test falls through, and an ordinary message still notifies without
      // highlight.
      if (state.power_level(room, event.sender) >= state.notification_level(room, "room")) return {true, true};
    }
  }
  // The comparison fails for an event without a state key, so a tombstone type sent as a plain
  // message does not match.
  if (event.type == "m.room.tombstone" && event.state_key == "") return {true, true};
  if (event.type == "m.reaction" || (event.type == "m.room.server_acl" && event.state_key == "")) return none;
  // Edits are silent, but only after the mention tests above: an edit whose m.mentions names the
  // user has already returned a highlight.
  if (const auto* relates = member(content, "m.relates_to"); relates && relates->is_object()) {
    if (const auto* rel_type = member(relates->as_object(), "rel_type"); rel_type && *rel_type == "m.replace") {
      return none;
    }
  }
  // These three types cover the underride rules. Encrypted events notify as a group, because the
  // server cannot read what they contain.
  if (event.type == "m.call.invite" || event.type == "m.room.encrypted" || event.type == "m.room.message") {
    return {true, false};
  }
  return none;
}

}  // namespace zirk::homeserver
