/*
 * Checks which push rule wins for an event and what the winning rule does. Tables of events run
 * through one helper, which compares the matched rule's ID and then the notify, highlight and
 * sound results. The first table uses the server defaults alone, and later tests add account
 * rules, leave parts of the context unset or turn on the master rule. Since the first match wins,
 * many cases are about order: their event would satisfy a later rule as well.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

#include "matrix/push/rule_set.hpp"

namespace zirk::matrix::push {
namespace {

// The rule owner in all tests here. The part before the colon also matters: "alice" is the word
// that .m.rule.contains_user_name looks for in a body.
constexpr const char* kUser = "@alice:example.org";

// An aggregate filled by position, so a case can stop after sound and take the defaults for the
// rest. To set a later field the earlier ones must be repeated: "nullptr, 5, 50" means no sound,
// five members and a sender at level 50.
struct EventCase {
  const char* name;
  const char* event;
  const char* rule;  // nullptr when no rule matches
  bool notify;
  bool highlight;
  const char* sound;  // nullptr when no sound tweak
  // Five keeps the one-to-one rules out of play; cases that want them pass 2.
  std::uint64_t members = 5;
  // Too low for a room-wide mention, so cases that expect one to work must raise it.
  std::int64_t sender_level = 0;
  const char* room = "!r:example.org";
};

// Builds the surroundings of an event: the room it arrived in, the reader's display name, the room
// size and the sender's power.
PushContext context_for(const EventCase& c) {
  PushContext context;
  context.room_id = c.room;
  // The name is also part of ordinary words, which the cases use: "hey ALLY, look" matches
  // whatever the case of the letters, "really" has a letter before the name, and "ally_b" has an
  // underscore after it, which counts as a word character.
  context.display_name = "Ally";
  context.member_count = c.members;
  // The empty second member gives no room-specific level for notifications, so the default
  // threshold applies. The cases pin it from both sides: a sender at 50 may mention the room and
  // one at 49 may not.
  context.power_levels = PowerLevelsContext{c.sender_level, {}};
  return context;
}

// An ASSERT here leaves this helper but not the caller's loop, so the remaining cases still run
// after one fails.
void expect_case(const RuleSet& rules, const EventCase& c) {
  // Adds the case name to any failure below; without it a failed check would point to the helper
  // and not to the table entry.
  SCOPED_TRACE(c.name);
  const boost::json::value event = boost::json::parse(c.event);
  const Rule* rule = rules.matching_rule(event, context_for(c));
  if (c.rule == nullptr) {
    // On failure the message shows which rule matched unexpectedly. The conditional is needed
    // because the message must not dereference a null rule.
    EXPECT_EQ(rule, nullptr) << (rule ? rule->rule_id : "");
  } else {
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->rule_id, c.rule);
  }
  // Asks the set a second time through actions_for, so both entry points are covered. For a case
  // without a rule this also checks that the fallback actions neither notify nor highlight.
  const Actions actions = rules.actions_for(event, context_for(c));
  EXPECT_EQ(actions.notify(), c.notify);
  EXPECT_EQ(actions.highlight(), c.highlight);
  const SetTweak* sound = actions.tweak("sound");
  if (c.sound == nullptr) {
    EXPECT_EQ(sound, nullptr);
  } else {
    ASSERT_NE(sound, nullptr);
    // The value of a tweak is optional, so its presence is established before the next line
    // dereferences it.
    ASSERT_TRUE(sound->value.has_value());
    // Compared as JSON values, so a sound that is not a string would fail as well.
    EXPECT_EQ(*sound->value, boost::json::value(c.sound));
  }
}

// Relies on the compiler joining adjacent string literals, so the argument must itself be a
// literal and not a variable. MESSAGE(R"({"body":"x"})") gives a complete m.room.message event
// from @bob:example.org with {"body":"x"} as its content.
#define MESSAGE(content) \
  R"({"type":"m.room.message","sender":"@bob:example.org","room_id":"!r:example.org","content":)" content "}"

// Runs without account data, so the expected IDs show the order of the defaults themselves. A
// notice that mentions the user stays silent because .m.rule.suppress_notices is tried before
// .m.rule.is_user_mention. An edit in a room of two is suppressed before .m.rule.room_one_to_one
// can play a sound.
TEST(EvaluateTest, DefaultRules) {
  const RuleSet rules = RuleSet::server_default(kUser);
  // Several cases come in pairs that differ in one detail. An "m.mentions" object, even an empty
  // one, switches off the rules that search the body, so "hey Ally" highlights without it and is a
  // plain message with it. Junk entries in a user_ids array are passed over, but a bare string in
  // place of the array matches nothing. A tombstone needs a state_key, even an empty one, to count
  // as state. The last cases feed wrongly typed fields and events that are not objects, which must
  // give no rule.
  const EventCase cases[] = {
      {"plain message in a group", MESSAGE(R"({"msgtype":"m.text","body":"hello"})"), ".m.rule.message", true, false,
       nullptr},
      {"plain message in a DM", MESSAGE(R"({"msgtype":"m.text","body":"hello"})"), ".m.rule.room_one_to_one", true,
       false, "default", 2},
      {"encrypted in a DM", R"({"type":"m.room.encrypted","sender":"@bob:example.org","content":{}})",
       ".m.rule.encrypted_room_one_to_one", true, false, "default", 2},
      {"encrypted in a group", R"({"type":"m.room.encrypted","sender":"@bob:example.org","content":{}})",
       ".m.rule.encrypted", true, false, nullptr},
      {"user mention", MESSAGE(R"({"body":"hi","m.mentions":{"user_ids":["@alice:example.org"]}})"),
       ".m.rule.is_user_mention", true, true, "default"},
      {"mention among junk", MESSAGE(R"({"body":"hi","m.mentions":{"user_ids":[1,{},null,"@alice:example.org"]}})"),
       ".m.rule.is_user_mention", true, true, "default"},
      {"mention list that is not a list", MESSAGE(R"({"body":"hi","m.mentions":{"user_ids":"@alice:example.org"}})"),
       ".m.rule.message", true, false, nullptr},
      {"mention of someone else", MESSAGE(R"({"body":"hi Ally","m.mentions":{"user_ids":["@bob:example.org"]}})"),
       ".m.rule.message", true, false, nullptr},
      {"room mention by a moderator", MESSAGE(R"({"body":"all","m.mentions":{"room":true}})"),
       ".m.rule.is_room_mention", true, true, nullptr, 5, 50},
      {"room mention without power", MESSAGE(R"({"body":"all","m.mentions":{"room":true}})"), ".m.rule.message", true,
       false, nullptr, 5, 49},
      {"room mention as a string", MESSAGE(R"({"body":"all","m.mentions":{"room":"true"}})"), ".m.rule.message", true,
       false, nullptr, 5, 100},
      {"display name in body", MESSAGE(R"({"body":"hey ALLY, look"})"), ".m.rule.contains_display_name", true, true,
       "default"},
      {"display name inside a word", MESSAGE(R"({"body":"really"})"), ".m.rule.message", true, false, nullptr},
      {"display name before underscore", MESSAGE(R"({"body":"ally_b"})"), ".m.rule.message", true, false, nullptr},
      {"display name with intentional mentions", MESSAGE(R"({"body":"hey Ally","m.mentions":{}})"), ".m.rule.message",
       true, false, nullptr},
      {"user name in body", MESSAGE(R"({"body":"alice: lunch?"})"), ".m.rule.contains_user_name", true, true,
       "default"},
      {"user name inside a word", MESSAGE(R"({"body":"malice"})"), ".m.rule.message", true, false, nullptr},
      {"@room in body", MESSAGE(R"({"body":"@room meeting now"})"), ".m.rule.roomnotif", true, true, nullptr, 5, 50},
      {"@room in body without power", MESSAGE(R"({"body":"@room meeting now"})"), ".m.rule.message", true, false,
       nullptr, 5, 0},
      {"@room with intentional mentions", MESSAGE(R"({"body":"@room meeting","m.mentions":{}})"), ".m.rule.message",
       true, false, nullptr, 5, 50},
      {"notice", MESSAGE(R"({"msgtype":"m.notice","body":"bot says"})"), ".m.rule.suppress_notices", false, false,
       nullptr},
      {"notice mentioning the user",
       MESSAGE(R"({"msgtype":"m.notice","body":"hi","m.mentions":{"user_ids":["@alice:example.org"]}})"),
       ".m.rule.suppress_notices", false, false, nullptr},
      {"reaction",
       R"({"type":"m.reaction","sender":"@bob:example.org","content":{"m.relates_to":{"rel_type":"m.annotation","event_id":"$e","key":"👍"}}})",
       ".m.rule.reaction", false, false, nullptr, 2},
      {"edit", MESSAGE(R"({"body":"* fixed","m.relates_to":{"rel_type":"m.replace","event_id":"$e"}})"),
       ".m.rule.suppress_edits", false, false, nullptr, 2},
      {"invite for the user",
       R"({"type":"m.room.member","sender":"@bob:example.org","state_key":"@alice:example.org","content":{"membership":"invite"}})",
       ".m.rule.invite_for_me", true, false, "default"},
      {"invite for someone else",
       R"({"type":"m.room.member","sender":"@bob:example.org","state_key":"@carol:example.org","content":{"membership":"invite"}})",
       ".m.rule.member_event", false, false, nullptr},
      {"tombstone", R"({"type":"m.room.tombstone","sender":"@bob:example.org","state_key":"","content":{}})",
       ".m.rule.tombstone", true, true, nullptr},
      {"tombstone that is not state", R"({"type":"m.room.tombstone","sender":"@bob:example.org","content":{}})",
       nullptr, false, false, nullptr},
      {"server ACL", R"({"type":"m.room.server_acl","sender":"@bob:example.org","state_key":"","content":{}})",
       ".m.rule.room.server_acl", false, false, nullptr},
      {"call", R"({"type":"m.call.invite","sender":"@bob:example.org","content":{}})", ".m.rule.call", true, false,
       "ring"},
      {"unknown event type", R"({"type":"org.example.thing","sender":"@bob:example.org","content":{}})", nullptr, false,
       false, nullptr},
      {"own message mentioning self",
       R"({"type":"m.room.message","sender":"@alice:example.org","content":{"body":"alice","m.mentions":{"user_ids":["@alice:example.org"]}}})",
       nullptr, false, false, nullptr, 2},
      {"event without sender", R"({"type":"m.room.message","content":{"body":"hi"}})", ".m.rule.message", true, false,
       nullptr},
      {"event with wrongly typed fields", R"({"type":7,"sender":[],"content":"body"})", nullptr, false, false, nullptr},
      {"event that is an array", R"([{"type":"m.room.message"}])", nullptr, false, false, nullptr},
      {"event that is a string", R"("m.room.message")", nullptr, false, false, nullptr},
  };
  for (const auto& c : cases)
    expect_case(rules, c);
}

// The context starts without power levels, and a room mention must not highlight while the
// sender's level is unknown.
TEST(EvaluateTest, UnknownPowerLevelsDenyRoomMentions) {
  const RuleSet rules = RuleSet::server_default(kUser);
  PushContext context;
  context.member_count = 5;
  const boost::json::value event = boost::json::parse(MESSAGE(R"({"body":"all","m.mentions":{"room":true}})"));
  EXPECT_FALSE(rules.actions_for(event, context).highlight());
  // The room sets its own threshold of 10, and a sender at exactly 10 passes. Under the default
  // threshold used by the table above, the same sender would be refused.
  context.power_levels = PowerLevelsContext{10, {{"room", 10}}};
  EXPECT_TRUE(rules.actions_for(event, context).highlight());
}

// The body holds both "Ally" and "alice", but the context has no display name.
// .m.rule.contains_display_name is an override and is tried before the content rule, so an unset
// name that matched anything would show up here as the wrong ID.
TEST(EvaluateTest, WithoutDisplayNameOnlyTheUserNameMatches) {
  const RuleSet rules = RuleSet::server_default(kUser);
  PushContext context;
  context.member_count = 5;
  // The parsed event is a temporary that is gone after this statement; the returned pointer
  // remains usable because it refers to a rule in the set.
  const Rule* rule = rules.matching_rule(boost::json::parse(MESSAGE(R"({"body":"Ally alice"})")), context);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->rule_id, ".m.rule.contains_user_name");
}

// Covers account rules of four kinds together with changes to two defaults, and checks how they
// rank against each other.
TEST(EvaluateTest, AccountRules) {
  // In a raw literal the JSON parser receives both backslashes, so the first key becomes
  // content.org\.example\.flag and splits into "content" and "org.example.flag". The key of
  // "nested" has no escapes and walks four levels down. One rule wants the boolean true and the
  // other the integer 1, so the cases can also cross the types. The entry for
  // .m.rule.suppress_notices has no conditions, and the default must keep its own.
  const boost::json::value account = boost::json::parse(R"({"global":{
    "override":[
      {"rule_id":"flagged","default":false,"enabled":true,
       "conditions":[{"kind":"event_property_is","key":"content.org\\.example\\.flag","value":true}],
       "actions":["notify",{"set_tweak":"sound","value":"flag.wav"}]},
      {"rule_id":"nested","default":false,"enabled":true,
       "conditions":[{"kind":"event_property_is","key":"content.org.example.flag","value":1}],
       "actions":["notify",{"set_tweak":"highlight"}]},
      {"rule_id":"future","default":false,"enabled":true,
       "conditions":[{"kind":"org.example.future_condition"}],"actions":["notify",{"set_tweak":"highlight"}]},
      {"rule_id":"big rooms","default":false,"enabled":true,
       "conditions":[{"kind":"room_member_count","is":">=100"},{"kind":"event_match","key":"type","pattern":"m.room.message"}],
       "actions":["dont_notify"]},
      {"rule_id":"quiet room","enabled":true,
       "conditions":[{"kind":"event_match","key":"room_id","pattern":"!quiet:example.org"}],"actions":[]},
      {"rule_id":".m.rule.is_user_mention","default":true,"enabled":false,"conditions":[],"actions":["notify"]},
      {"rule_id":".m.rule.suppress_notices","default":true,"enabled":true,"actions":["notify","coalesce"]}
    ],
    "content":[
      {"rule_id":"cake lie","default":false,"enabled":true,"pattern":"cake*lie","actions":["notify"]},
      {"rule_id":"cake","default":false,"enabled":true,"pattern":"cake",
       "actions":["notify",{"set_tweak":"sound","value":"cakealarm.wav"},{"set_tweak":"highlight","value":false}]},
      {"rule_id":"tea","default":false,"enabled":false,"pattern":"tea","actions":["notify",{"set_tweak":"highlight"}]}
    ],
    "room":[{"rule_id":"!muted:example.org","default":false,"enabled":true,"actions":[]}],
    "sender":[{"rule_id":"@loud:example.org","default":false,"enabled":true,
               "actions":["notify",{"set_tweak":"sound","value":"loud.wav"}]}]
  }})");
  const RuleSet rules = RuleSet::from_account_data(account, kUser);
  // The ranking cases overlap on purpose. "the cake is a lie" satisfies both keyword rules, and
  // the one listed first wins. In the muted room a message from the loud sender is silent, because
  // room rules come before sender rules, yet "cake" still sounds there, because content rules come
  // before both. Room rules compare exactly, so !MUTED misses !muted, while the event_match
  // override folds case and accepts !QUIET for !quiet.
  const EventCase cases[] = {
      {"escaped dotted key", MESSAGE(R"({"body":"x","org.example.flag":true})"), "flagged", true, false, "flag.wav"},
      {"escaped key against nesting", MESSAGE(R"({"body":"x","org":{"example":{"flag":true}}})"), ".m.rule.message",
       true, false, nullptr},
      {"unescaped key against nesting", MESSAGE(R"({"body":"x","org":{"example":{"flag":1}}})"), "nested", true, true,
       nullptr},
      {"integer is not a boolean", MESSAGE(R"({"body":"x","org.example.flag":1})"), ".m.rule.message", true, false,
       nullptr},
      {"string is not a boolean", MESSAGE(R"({"body":"x","org.example.flag":"true"})"), ".m.rule.message", true, false,
       nullptr},
      {"boolean is not an integer", MESSAGE(R"({"body":"x","org":{"example":{"flag":true}}})"), ".m.rule.message", true,
       false, nullptr},
      {"big room muted by legacy action", MESSAGE(R"({"body":"x"})"), "big rooms", false, false, nullptr, 150},
      {"disabled default mention", MESSAGE(R"({"body":"x","m.mentions":{"user_ids":["@alice:example.org"]}})"),
       ".m.rule.message", true, false, nullptr},
      {"default with account actions", MESSAGE(R"({"msgtype":"m.notice","body":"x"})"), ".m.rule.suppress_notices",
       true, false, nullptr},
      {"keyword", MESSAGE(R"({"body":"Is there CAKE?"})"), "cake", true, false, "cakealarm.wav"},
      {"earlier keyword wins", MESSAGE(R"({"body":"the cake is a lie"})"), "cake lie", true, false, nullptr},
      {"keyword inside a word", MESSAGE(R"({"body":"pancakes"})"), ".m.rule.message", true, false, nullptr},
      {"disabled keyword", MESSAGE(R"({"body":"tea time"})"), ".m.rule.message", true, false, nullptr},
      {"keyword beats room and sender rules",
       R"({"type":"m.room.message","sender":"@loud:example.org","content":{"body":"cake"}})", "cake", true, false,
       "cakealarm.wav", 5, 0, "!muted:example.org"},
      {"muted room", R"({"type":"m.room.message","sender":"@bob:example.org","content":{"body":"hi"}})",
       "!muted:example.org", false, false, nullptr, 5, 0, "!muted:example.org"},
      {"room rule is case-sensitive",
       R"({"type":"m.room.message","sender":"@bob:example.org","content":{"body":"hi"}})", ".m.rule.message", true,
       false, nullptr, 5, 0, "!MUTED:example.org"},
      {"event naming another room",
       R"({"type":"m.room.message","sender":"@bob:example.org","room_id":"!r:example.org","content":{"body":"hi"}})",
       "!muted:example.org", false, false, nullptr, 5, 0, "!muted:example.org"},
      {"loud sender", R"({"type":"m.room.message","sender":"@loud:example.org","content":{"body":"hi"}})",
       "@loud:example.org", true, false, "loud.wav"},
      {"loud sender in muted room", R"({"type":"m.room.message","sender":"@loud:example.org","content":{"body":"hi"}})",
       "!muted:example.org", false, false, nullptr, 5, 0, "!muted:example.org"},
      {"override keyed on room_id",
       R"({"type":"m.room.message","sender":"@bob:example.org","room_id":"!other:example.org","content":{"body":"hi"}})",
       "quiet room", false, false, nullptr, 5, 0, "!QUIET:example.org"},
  };
  for (const auto& c : cases)
    expect_case(rules, c);
}

// "mine" has no conditions, so it matches any event, and it is listed before the master rule. The
// master rule must still be the one that answers.
TEST(EvaluateTest, MasterRuleSilencesEverything) {
  const RuleSet rules = RuleSet::from_account_data(boost::json::parse(R"({"global":{"override":[
      {"rule_id":"mine","enabled":true,"conditions":[],"actions":["notify"]},
      {"rule_id":".m.rule.master","default":true,"enabled":true,"conditions":[],"actions":[]}]}})"),
                                                   kUser);
  // The event also mentions the user, so a master rule that came later in the order would let it
  // notify.
  const EventCase c{"mention under master",
                    MESSAGE(R"({"body":"x","m.mentions":{"user_ids":["@alice:example.org"]}})"),
                    ".m.rule.master",
                    false,
                    false,
                    nullptr};
  expect_case(rules, c);
}

}  // namespace
}  // namespace zirk::matrix::push
