#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "matrix/push/rule_set.hpp"

namespace zirk::matrix::push {
namespace {

constexpr const char* kUser = "@alice:example.org";

std::vector<std::string> rule_ids(const RuleSet& rules) {
  std::vector<std::string> ids;
  for (const Rule& rule : rules.rules())
    ids.push_back(rule.rule_id);
  return ids;
}

const std::vector<std::string> kDefaultOrder = {
    ".m.rule.master",
    ".m.rule.suppress_notices",
    ".m.rule.invite_for_me",
    ".m.rule.member_event",
    ".m.rule.is_user_mention",
    ".m.rule.contains_display_name",
    ".m.rule.is_room_mention",
    ".m.rule.roomnotif",
    ".m.rule.tombstone",
    ".m.rule.reaction",
    ".m.rule.room.server_acl",
    ".m.rule.suppress_edits",
    ".m.rule.contains_user_name",
    ".m.rule.call",
    ".m.rule.encrypted_room_one_to_one",
    ".m.rule.room_one_to_one",
    ".m.rule.message",
    ".m.rule.encrypted",
};

TEST(RuleSetTest, ServerDefaultsInEvaluationOrder) {
  const RuleSet rules = RuleSet::server_default(kUser);
  EXPECT_EQ(rule_ids(rules), kDefaultOrder);
  ASSERT_NE(rules.find(RuleKind::override, ".m.rule.master"), nullptr);
  EXPECT_FALSE(rules.find(RuleKind::override, ".m.rule.master")->enabled);
  EXPECT_EQ(rules.find(RuleKind::content, ".m.rule.contains_user_name")->kind, RuleKind::content);
  EXPECT_EQ(rules.find(RuleKind::override, ".m.rule.call"), nullptr);
}

TEST(RuleSetTest, OwnRulesPrecedeDefaultsOfTheirKindButFollowMaster) {
  const RuleSet rules = RuleSet::from_account_data(boost::json::parse(R"({"global":{
      "underride":[{"rule_id":"u1","enabled":true,"actions":[]}],
      "override":[{"rule_id":"o1","enabled":true,"actions":[]},
                  {"rule_id":".org.example.experimental","default":true,"enabled":true,"actions":["notify"]},
                  {"rule_id":"o2","enabled":true,"actions":[]}],
      "content":[{"rule_id":"c1","pattern":"x","enabled":true,"actions":[]}],
      "room":[{"rule_id":"!r:example.org","enabled":true,"actions":[]}],
      "sender":[{"rule_id":"@s:example.org","enabled":true,"actions":[]}]}})"),
                                                   kUser);
  std::vector<std::string> expected = kDefaultOrder;
  expected.insert(expected.begin() + 1, {"o1", "o2"});
  expected.insert(std::find(expected.begin(), expected.end(), ".m.rule.contains_user_name"), "c1");
  expected.insert(std::find(expected.begin(), expected.end(), ".m.rule.call"),
                  {"!r:example.org", "@s:example.org", "u1"});
  EXPECT_EQ(rule_ids(rules), expected);
}

TEST(RuleSetTest, AccountSettingsForDefaultsKeepTheirConditions) {
  const RuleSet rules = RuleSet::from_account_data(boost::json::parse(R"({"global":{"underride":[
      {"rule_id":".m.rule.message","default":true,"enabled":false,"conditions":[{"kind":"contains_display_name"}],"actions":[]},
      {"rule_id":".m.rule.message","default":true,"enabled":true,"actions":["notify"]},
      {"rule_id":".m.rule.encrypted","default":true,"enabled":"no","actions":"none"},
      {"rule_id":".m.rule.call","default":true,"actions":[{"set_tweak":"sound","value":"bell"}]}]}})"),
                                                   kUser);
  const Rule* message = rules.find(RuleKind::underride, ".m.rule.message");
  ASSERT_NE(message, nullptr);
  EXPECT_FALSE(message->enabled);
  ASSERT_EQ(message->conditions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<EventMatch>(message->conditions[0]));
  // Mistyped settings leave the default as it was.
  const Rule* encrypted = rules.find(RuleKind::underride, ".m.rule.encrypted");
  EXPECT_TRUE(encrypted->enabled);
  EXPECT_TRUE(encrypted->actions.notify());
  const Rule* call = rules.find(RuleKind::underride, ".m.rule.call");
  EXPECT_TRUE(call->enabled);
  EXPECT_FALSE(call->actions.notify());
  EXPECT_EQ(*call->actions.tweak("sound")->value, boost::json::value("bell"));
}

TEST(RuleSetTest, MalformedRulesAreSkipped) {
  const char* malformed_overrides[] = {
      R"("not a rule")",
      R"({"enabled":true,"actions":["notify"]})",
      R"({"rule_id":7,"enabled":true,"actions":["notify"]})",
      R"({"rule_id":"no actions","enabled":true})",
      R"({"rule_id":"actions object","enabled":true,"actions":{"notify":true}})",
      R"({"rule_id":"enabled string","enabled":"yes","actions":["notify"]})",
      R"({"rule_id":"conditions object","enabled":true,"conditions":{},"actions":["notify"]})",
      R"({"rule_id":"condition string","enabled":true,"conditions":["event_match"],"actions":["notify"]})",
      R"({"rule_id":"condition without kind","enabled":true,"conditions":[{"key":"type"}],"actions":["notify"]})",
      R"({"rule_id":"match without pattern","enabled":true,"conditions":[{"kind":"event_match","key":"type"}],"actions":["notify"]})",
      R"({"rule_id":"match with number","enabled":true,"conditions":[{"kind":"event_match","key":"type","pattern":1}],"actions":["notify"]})",
      R"({"rule_id":"is float","enabled":true,"conditions":[{"kind":"event_property_is","key":"a","value":1.5}],"actions":["notify"]})",
      R"({"rule_id":"is object","enabled":true,"conditions":[{"kind":"event_property_is","key":"a","value":{}}],"actions":["notify"]})",
      R"({"rule_id":"is huge","enabled":true,"conditions":[{"kind":"event_property_is","key":"a","value":9007199254740992}],"actions":["notify"]})",
      R"({"rule_id":"contains without value","enabled":true,"conditions":[{"kind":"event_property_contains","key":"a"}],"actions":["notify"]})",
      R"({"rule_id":"count word","enabled":true,"conditions":[{"kind":"room_member_count","is":"two"}],"actions":["notify"]})",
      R"({"rule_id":"count bare prefix","enabled":true,"conditions":[{"kind":"room_member_count","is":"<"}],"actions":["notify"]})",
      R"({"rule_id":"count negative","enabled":true,"conditions":[{"kind":"room_member_count","is":"-1"}],"actions":["notify"]})",
      R"({"rule_id":"count overflow","enabled":true,"conditions":[{"kind":"room_member_count","is":"99999999999999999999999"}],"actions":["notify"]})",
      R"({"rule_id":"count number","enabled":true,"conditions":[{"kind":"room_member_count","is":2}],"actions":["notify"]})",
      R"({"rule_id":"permission without key","enabled":true,"conditions":[{"kind":"sender_notification_permission"}],"actions":["notify"]})",
  };
  boost::json::array overrides;
  for (const char* rule : malformed_overrides)
    overrides.push_back(boost::json::parse(rule));
  overrides.push_back(boost::json::parse(R"({"rule_id":"good","enabled":true,"conditions":[],"actions":["notify"]})"));
  boost::json::object global{
      {"override", overrides},
      {"content", boost::json::parse(R"([{"rule_id":"no pattern","enabled":true,"actions":["notify"]},
                                                  {"rule_id":"number pattern","pattern":5,"enabled":true,"actions":[]}])")},
      {"room", "not a list"}};
  const RuleSet rules = RuleSet::from_account_data(boost::json::object{{"global", global}}, kUser);

  std::vector<std::string> expected = kDefaultOrder;
  expected.insert(expected.begin() + 1, "good");
  EXPECT_EQ(rule_ids(rules), expected);
}

TEST(RuleSetTest, UnusableAccountDataGivesTheDefaults) {
  const char* contents[] = {R"(null)",
                            R"([])",
                            R"({})",
                            R"({"global":[]})",
                            R"({"global":{"override":{}}})",
                            R"({"device":{"override":[{"rule_id":"x","enabled":true,"actions":["notify"]}]}})"};
  for (const char* content : contents) {
    EXPECT_EQ(rule_ids(RuleSet::from_account_data(boost::json::parse(content), kUser)), kDefaultOrder) << content;
  }
}

TEST(RuleSetTest, UnknownConditionKindKeepsTheRuleButNeverMatches) {
  const RuleSet rules = RuleSet::from_account_data(boost::json::parse(R"({"global":{"override":[
      {"rule_id":"future","enabled":true,"conditions":[{"kind":"org.example.new"}],"actions":["notify"]}]}})"),
                                                   kUser);
  const Rule* future = rules.find(RuleKind::override, "future");
  ASSERT_NE(future, nullptr);
  PushContext context;
  EXPECT_EQ(rules.matching_rule(boost::json::parse(R"({"type":"org.example.x","content":{}})"), context), nullptr);
}

TEST(ActionsTest, ParsesKnownActionsAndDropsTheRest) {
  const Actions actions = parse_actions(boost::json::parse(R"([
      "dont_notify", "coalesce", "org.example.unknown", 5, null, {"unknown":1}, {"set_tweak":3},
      "notify", {"set_tweak":"sound","value":"default"}, {"set_tweak":"highlight"},
      {"set_tweak":"org.example.colour","value":{"r":1}}])")
                                            .as_array());
  ASSERT_EQ(actions.list.size(), 4u);
  EXPECT_TRUE(actions.notify());
  EXPECT_TRUE(actions.highlight());
  EXPECT_EQ(*actions.tweak("sound")->value, boost::json::value("default"));
  EXPECT_EQ(*actions.tweak("org.example.colour")->value, boost::json::parse(R"({"r":1})"));
  EXPECT_FALSE(actions.tweak("highlight")->value.has_value());

  EXPECT_EQ(parse_actions(boost::json::parse(R"(["dont_notify"])").as_array()), Actions{});
  EXPECT_FALSE(
      parse_actions(boost::json::parse(R"([{"set_tweak":"highlight","value":false}])").as_array()).highlight());
  EXPECT_FALSE(
      parse_actions(boost::json::parse(R"([{"set_tweak":"highlight","value":"yes"}])").as_array()).highlight());
  EXPECT_FALSE(parse_actions(boost::json::parse(R"(["notify"])").as_array()).highlight());
}

TEST(ConditionTest, RoomMemberCountComparisons) {
  struct Case {
    const char* is;
    bool matches_five;
  };
  const Case cases[] = {{"5", true},   {"==5", true}, {"==4", false}, {"<5", false}, {"<6", true},   {">4", true},
                        {">5", false}, {"<=5", true}, {"<=4", false}, {">=5", true}, {">=6", false}, {"05", true}};
  for (const auto& c : cases) {
    const RuleSet rules = RuleSet::from_account_data(
        boost::json::object{
            {"global",
             {{"override",
               boost::json::array{boost::json::object{
                   {"rule_id", "count"},
                   {"enabled", true},
                   {"conditions", boost::json::array{boost::json::object{{"kind", "room_member_count"}, {"is", c.is}}}},
                   {"actions", boost::json::array{"notify"}}}}}}}},
        kUser);
    PushContext context;
    context.member_count = 5;
    const Rule* rule = rules.matching_rule(boost::json::parse(R"({"type":"x"})"), context);
    EXPECT_EQ(rule != nullptr && rule->rule_id == "count", c.matches_five) << c.is;
  }
}

}  // namespace
}  // namespace zirk::matrix::push
