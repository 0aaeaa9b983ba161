#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "base/json.hpp"
#include "matrix/room/account_state.hpp"
#include "matrix/sync/response.hpp"

namespace zirk::matrix::room {
namespace {

constexpr const char* kMe = "@me:x";

int next_event = 0;

std::string state_event(const std::string& type, const std::string& state_key, const std::string& content,
                        std::int64_t ts = 1) {
  return R"({"type": ")" + type + R"(", "state_key": ")" + state_key + R"(", "sender": "@admin:x", "event_id": "$)" +
         std::to_string(++next_event) + R"(", "origin_server_ts": )" + std::to_string(ts) + R"(, "content": )" +
         content + "}";
}

std::string member(const std::string& user, const std::string& membership, const std::string& name = "") {
  const std::string display = name.empty() ? "" : R"(, "displayname": ")" + name + R"(")";
  return state_event("m.room.member", user, R"({"membership": ")" + membership + R"(")" + display + "}");
}

std::string join_body(const std::string& room_id, const std::vector<std::string>& state,
                      const std::string& summary = "{}", const std::vector<std::string>& timeline = {}) {
  auto list = [](const std::vector<std::string>& events) {
    std::string text;
    for (const std::string& event : events)
      text += (text.empty() ? "" : ",") + event;
    return text;
  };
  return R"({"next_batch": "n1", "rooms": {"join": {")" + room_id + R"(": {"summary": )" + summary +
         R"(, "state": {"events": [)" + list(state) + R"(]}, "timeline": {"events": [)" + list(timeline) + "]}}}}}";
}

void apply_sync(AccountState& account, const std::string& body) {
  auto response = sync::parse_response(body);
  ASSERT_TRUE(response) << response.error().chain_text();
  account.apply(*response);
}

struct NameCase {
  const char* label;
  std::vector<std::string> state;
  std::string summary;
  RoomName::Kind kind;
  std::string text;
};

void PrintTo(const NameCase& c, std::ostream* out) {
  *out << c.label;
}

class RoomDisplayName : public testing::TestWithParam<NameCase> {};

TEST_P(RoomDisplayName, FollowsMatrixRoomNameRules) {
  AccountState account(kMe);
  apply_sync(account, join_body("!r:x", GetParam().state, GetParam().summary));
  const RoomName name = account.room("!r:x")->display_name(kMe);
  EXPECT_EQ(name.kind, GetParam().kind);
  EXPECT_EQ(name.display_text(), GetParam().text);
}

using Kind = RoomName::Kind;
const std::string kHeroes2 = R"({"m.heroes": ["@bob:x", "@carol:x"], "m.joined_member_count": 3})";

INSTANTIATE_TEST_SUITE_P(
    Cases, RoomDisplayName,
    testing::Values(NameCase{"name_trimmed",
                             {state_event("m.room.name", "", R"({"name": "  Lobby \n"})"),
                              state_event("m.room.canonical_alias", "", R"({"alias": "#lobby:x"})")},
                             kHeroes2,
                             Kind::named,
                             "Lobby"},
                    NameCase{"blank_name_gives_alias",
                             {state_event("m.room.name", "", R"({"name": "   "})"),
                              state_event("m.room.canonical_alias", "", R"({"alias": "#lobby:x"})")},
                             kHeroes2,
                             Kind::aliased,
                             "#lobby:x"},
                    NameCase{"invalid_alias_ignored",
                             {state_event("m.room.canonical_alias", "", R"({"alias": "lobby"})"),
                              member("@bob:x", "join", "Bob"), member("@carol:x", "join", "Carol")},
                             kHeroes2,
                             Kind::calculated,
                             "Bob and Carol"},
                    NameCase{"one_hero",
                             {member("@bob:x", "join", "Bob")},
                             R"({"m.heroes": ["@bob:x"], "m.joined_member_count": 2})",
                             Kind::calculated,
                             "Bob"},
                    NameCase{"three_heroes_and_others",
                             {member("@bob:x", "join", "Bob"), member("@carol:x", "join", "Carol")},
                             R"({"m.heroes": ["@bob:x", "@carol:x", "@dave:x"], "m.joined_member_count": 8,
                     "m.invited_member_count": 2})",
                             Kind::calculated,
                             "Bob, Carol, @dave:x and 6 others"},
                    NameCase{"one_other",
                             {member("@bob:x", "join", "Bob")},
                             R"({"m.heroes": ["@bob:x"], "m.joined_member_count": 3})",
                             Kind::calculated,
                             "Bob and 1 other"},
                    NameCase{"duplicate_names_disambiguated",
                             {member("@bob:x", "join", "Bob"), member("@bob:y", "invite", "Bob"),
                              member("@carol:x", "join", "Carol")},
                             R"({"m.heroes": ["@bob:x", "@bob:y", "@carol:x"], "m.joined_member_count": 3,
                     "m.invited_member_count": 1})",
                             Kind::calculated,
                             "Bob (@bob:x), Bob (@bob:y) and Carol"},
                    NameCase{"name_shared_with_a_former_member_only",
                             {member("@bob:x", "join", "Bob"), member("@bob:y", "leave", "Bob")},
                             R"({"m.heroes": ["@bob:x"], "m.joined_member_count": 2})",
                             Kind::calculated,
                             "Bob"},
                    NameCase{"own_id_in_heroes_skipped",
                             {member("@bob:x", "join", "Bob")},
                             R"({"m.heroes": ["@me:x", "@bob:x"], "m.joined_member_count": 2})",
                             Kind::calculated,
                             "Bob"},
                    NameCase{
                        "heroes_from_members_without_summary",
                        {member(kMe, "join"), member("@carol:x", "invite", "Carol"), member("@bob:x", "join", "Bob")},
                        "{}",
                        Kind::calculated,
                        "Bob and Carol"},
                    NameCase{"only_self",
                             {member(kMe, "join", "Me")},
                             R"({"m.heroes": [], "m.joined_member_count": 1})",
                             Kind::empty,
                             "Empty Room"},
                    NameCase{"alone_with_former_hero",
                             {member(kMe, "join"), member("@bob:x", "leave", "Bob")},
                             R"({"m.heroes": ["@bob:x"], "m.joined_member_count": 1})",
                             Kind::empty_was,
                             "Empty Room (was Bob)"},
                    NameCase{"former_members_without_summary",
                             {member(kMe, "join"), member("@bob:x", "leave", "Bob"), member("@carol:x", "ban")},
                             "{}",
                             Kind::empty_was,
                             "Empty Room (was Bob and @carol:x)"},
                    NameCase{"nothing_known", {}, "{}", Kind::empty, "Empty Room"}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

TEST(Room, LeftRoomKeepsItsNameFromFormerMembers) {
  AccountState account(kMe);
  apply_sync(account, join_body("!r:x", {member(kMe, "join"), member("@bob:x", "join", "Bob")},
                                R"({"m.heroes": ["@bob:x"], "m.joined_member_count": 2})"));
  apply_sync(account, R"({"next_batch": "n2", "rooms": {"leave": {"!r:x": {"timeline": {"events": [)" +
                          member(kMe, "leave") + "]}}}}}");
  const Room* room = account.room("!r:x");
  EXPECT_EQ(room->state(), RoomState::left);
  EXPECT_EQ(room->member(kMe)->membership, Membership::leave);
  EXPECT_EQ(room->display_name(kMe).display_text(), "Bob");
  EXPECT_EQ(account.rooms_in(RoomState::left).size(), 1u);
  EXPECT_TRUE(account.rooms_in(RoomState::joined).empty());
}

TEST(Room, TimelineStateEventsUpdateTheState) {
  AccountState account(kMe);
  apply_sync(account,
             join_body("!r:x",
                       {state_event("m.room.name", "", R"({"name": "Old"})"), member("@bob:x", "join", "Bob"),
                        state_event("m.room.topic", "", R"({"topic": "t1"})")},
                       "{}",
                       {state_event("m.room.name", "", R"({"name": "New"})"), member("@bob:x", "join", "Robert"),
                        R"({"type": "m.room.message", "sender": "@bob:x", "event_id": "$m",
                                "origin_server_ts": 5, "content": {"body": "hi"}})"}));
  const Room* room = account.room("!r:x");
  EXPECT_EQ(room->name(), "New");
  EXPECT_EQ(room->topic(), "t1");
  EXPECT_EQ(room->member("@bob:x")->display_name, "Robert");
  EXPECT_EQ(room->state_event("m.room.message", ""), nullptr);
  EXPECT_EQ(account.next_batch(), "n1");
}

TEST(Room, MalformedEventsAreDroppedAndTheRestApplies) {
  AccountState account(kMe);
  apply_sync(account, join_body("!r:x",
                                {R"({"type": "m.room.name", "state_key": "", "content": {"name": "No sender"}})",
                                 state_event("m.room.topic", "", R"({"topic": "kept"})"),
                                 state_event("m.room.avatar", "", R"({"url": 42})")},
                                "{}", {R"(17)", state_event("m.room.name", "", R"({"name": 5})")}));
  const Room* room = account.room("!r:x");
  EXPECT_EQ(room->topic(), "kept");
  EXPECT_EQ(room->name(), std::nullopt);
  EXPECT_EQ(room->avatar_url(), std::nullopt);
  EXPECT_EQ(room->display_name(kMe).display_text(), "Empty Room");
}

TEST(Room, ReadsRoomStateAndAccountData) {
  AccountState account(kMe);
  const std::string body = R"({"next_batch": "n", "rooms": {"join": {"!r:x": {
      "state": {"events": [)" +
                           state_event("m.room.avatar", "", R"({"url": "mxc://x/a"})") + "," +
                           state_event("m.room.encryption", "", R"({"algorithm": "m.megolm.v1.aes-sha2"})") + "," +
                           state_event("m.room.join_rules", "", R"({"join_rule": "invite"})") + "," +
                           state_event("m.room.power_levels", "", R"({"users": {"@me:x": 100}})") + "," +
                           state_event("m.room.create", "", R"({"type": "m.space"})") + "," +
                           state_event("m.space.parent", "!p:x", R"({"via": ["x"]})") + "," +
                           state_event("m.space.parent", "!q:x", R"({})") + R"(]},
      "account_data": {"events": [{"type": "m.tag", "content": {"tags": {"m.favourite": {"order": 0.5},
                                                                       "u.work": {}, "u.bad": 3}}}]},
      "unread_notifications": {"notification_count": 4, "highlight_count": 2}}}}})";
  apply_sync(account, body);
  const Room* room = account.room("!r:x");
  EXPECT_EQ(room->avatar_url(), "mxc://x/a");
  EXPECT_TRUE(room->is_encrypted());
  EXPECT_EQ(room->join_rule(), "invite");
  ASSERT_NE(room->power_levels(), nullptr);
  EXPECT_EQ(room->power_levels()->at("users").at("@me:x"), 100);
  EXPECT_TRUE(room->is_space());
  EXPECT_EQ(room->space_parents(), std::vector<std::string>{"!p:x"});
  const auto tags = room->tags();
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags.at("m.favourite"), 0.5);
  EXPECT_EQ(tags.at("u.work"), std::nullopt);
  EXPECT_EQ(room->server_notification_count(), 4);
  EXPECT_EQ(room->server_highlight_count(), 2);
  // Counts the server leaves out stay as they were.
  apply_sync(account, R"({"next_batch": "n2", "rooms": {"join": {"!r:x": {"unread_notifications": {}}}}})");
  EXPECT_EQ(account.room("!r:x")->server_notification_count(), 4);
}

TEST(Room, DirectMessagesComeFromMDirect) {
  AccountState account(kMe);
  apply_sync(account, R"({"next_batch": "n", "account_data": {"events": [{"type": "m.direct", "content": {
      "@carol:x": ["!dm:x", "!other:x"], "@bob:x": ["!dm:x"], "@eve:x": "!plain:x", "@dan:x": [7]}}]},
      "rooms": {"join": {"!dm:x": {}, "!plain:x": {}}}})");
  EXPECT_TRUE(account.is_direct(*account.room("!dm:x")));
  EXPECT_EQ(account.direct_targets("!dm:x"), (std::vector<std::string>{"@bob:x", "@carol:x"}));
  EXPECT_FALSE(account.is_direct(*account.room("!plain:x")));
  EXPECT_TRUE(account.direct_targets("!plain:x").empty());
  // A later m.direct replaces the earlier one whole.
  apply_sync(account, R"({"next_batch": "n2", "account_data": {"events": [{"type": "m.direct", "content": {}}]}})");
  EXPECT_FALSE(account.is_direct(*account.room("!dm:x")));
}

TEST(Room, SpaceChildrenNeedViaAndFollowMatrixOrder) {
  AccountState account(kMe);
  apply_sync(
      account,
      join_body("!space:x", {state_event("m.room.create", "", R"({"type": "m.space"})"),
                             state_event("m.space.child", "!late:x", R"({"via": ["x"]})", 30),
                             state_event("m.space.child", "!early:x", R"({"via": ["x"]})", 10),
                             state_event("m.space.child", "!same_b:x", R"({"via": ["x"]})", 20),
                             state_event("m.space.child", "!same_a:x", R"({"via": ["x"]})", 20),
                             state_event("m.space.child", "!ordered_z:x", R"({"via": ["x"], "order": "z"})", 40),
                             state_event("m.space.child", "!ordered_a:x", R"({"via": ["x"], "order": "a"})", 50),
                             state_event("m.space.child", "!bad_order:x", R"({"via": ["x"], "order": "\u0001"})", 5),
                             state_event("m.space.child", "!removed:x", R"({})"),
                             state_event("m.space.child", "!empty_via:x", R"({"via": []})"),
                             state_event("m.space.child", "!via_not_list:x", R"({"via": "x"})")}));
  EXPECT_EQ(account.room("!space:x")->space_children(),
            (std::vector<std::string>{"!ordered_a:x", "!ordered_z:x", "!bad_order:x", "!early:x", "!same_a:x",
                                      "!same_b:x", "!late:x"}));
  // A removal in the timeline takes the child out.
  apply_sync(account, join_body("!space:x", {}, "{}", {state_event("m.space.child", "!early:x", R"({})", 60)}));
  EXPECT_EQ(account.room("!space:x")->space_children().size(), 6u);
}

TEST(Room, InvitationCarriesInviterAndStrippedState) {
  AccountState account(kMe);
  apply_sync(account, R"({"next_batch": "n", "rooms": {"invite": {"!i:x": {"invite_state": {"events": [
      {"type": "m.room.create", "state_key": "", "sender": "@carol:x", "content": {"type": "m.space"}},
      {"type": "m.space.child", "state_key": "!c:x", "sender": "@carol:x", "content": {"via": ["x"]}},
      {"type": "m.room.member", "state_key": "@carol:x", "sender": "@carol:x",
       "content": {"membership": "join", "displayname": "Carol"}},
      {"type": "m.room.member", "state_key": "@me:x", "sender": "@carol:x",
       "content": {"membership": "invite", "is_direct": true}}]}},
      "!j:x": {"invite_state": {"events": [
      {"type": "m.room.member", "state_key": "@me:x", "sender": "@dan:x", "content": {"membership": "invite"}}]}}}}})");
  const Room* room = account.room("!i:x");
  EXPECT_EQ(room->state(), RoomState::invited);
  const auto inviter = room->inviter(kMe);
  ASSERT_TRUE(inviter);
  EXPECT_EQ(inviter->user_id, "@carol:x");
  EXPECT_EQ(inviter->display_name, "Carol");
  EXPECT_TRUE(account.is_direct(*room));
  EXPECT_TRUE(room->is_space());
  EXPECT_TRUE(room->space_children().empty());
  EXPECT_EQ(room->display_name(kMe).display_text(), "Carol");

  const Room* other = account.room("!j:x");
  EXPECT_EQ(other->inviter(kMe), (Member{"@dan:x", Membership::join, std::nullopt, std::nullopt}));
  EXPECT_FALSE(account.is_direct(*other));
  EXPECT_EQ(other->display_name(kMe).display_text(), "Empty Room");
  EXPECT_EQ(account.rooms_in(RoomState::invited).size(), 2u);

  // Joining replaces the invitation's preview with the room's full state.
  apply_sync(account, join_body("!i:x", {state_event("m.room.create", "", "{}"), member(kMe, "join")}));
  room = account.room("!i:x");
  EXPECT_EQ(room->state(), RoomState::joined);
  EXPECT_FALSE(room->is_space());
  EXPECT_EQ(room->member("@carol:x"), std::nullopt);
  EXPECT_EQ(room->inviter(kMe), std::nullopt);
}

TEST(Room, LeftAndInvitedAgainInOneResponseEndsInvited) {
  AccountState account(kMe);
  apply_sync(account, join_body("!r:x", {member(kMe, "join"), member("@bob:x", "join", "Bob")}));
  apply_sync(account, R"({"next_batch": "n2", "rooms": {
      "leave": {"!r:x": {"timeline": {"events": [)" +
                          member(kMe, "leave") + R"(]}}},
      "invite": {"!r:x": {"invite_state": {"events": [{"type": "m.room.member", "state_key": "@me:x",
                          "sender": "@bob:x", "content": {"membership": "invite"}}]}}}}})");
  const Room* room = account.room("!r:x");
  EXPECT_EQ(room->state(), RoomState::invited);
  EXPECT_EQ(room->inviter(kMe)->user_id, "@bob:x");
  EXPECT_EQ(room->member("@bob:x"), std::nullopt);
}

TEST(AccountStateJson, RoundTripKeepsEverything) {
  AccountState account(kMe);
  apply_sync(account,
             join_body("!r:x",
                       {state_event("m.room.name", "", R"({"name": "Lobby"})"), member("@bob:x", "join", "Bob"),
                        state_event("m.space.child", "!c:x", R"({"via": ["x"], "order": "a"})", 9)},
                       R"({"m.heroes": ["@bob:x"], "m.joined_member_count": 2})"));
  apply_sync(account, R"({"next_batch": "n2",
      "account_data": {"events": [{"type": "m.direct", "content": {"@bob:x": ["!r:x"]}}]},
      "rooms": {"join": {"!r:x": {"account_data": {"events": [{"type": "m.tag", "content": {"tags": {"u.a": {}}}}]},
                                  "unread_notifications": {"notification_count": 1, "highlight_count": 1}}},
                "invite": {"!i:x": {"invite_state": {"events": [{"type": "m.room.member", "state_key": "@me:x",
                                     "sender": "@carol:x", "content": {"membership": "invite"}}]}}},
                "leave": {"!l:x": {"state": {"events": [)" +
                          member("@dan:x", "join", "Dan") + "]}}}}}");
  const boost::json::value stored = account.to_json();
  // The store keeps it as text; go through text too.
  auto reparsed = json::parse(boost::json::serialize(stored));
  ASSERT_TRUE(reparsed) << reparsed.error().chain_text();
  const auto restored = AccountState::from_json(*reparsed);
  ASSERT_TRUE(restored) << restored.error().chain_text();
  EXPECT_EQ(restored->to_json(), stored);
  EXPECT_EQ(restored->next_batch(), "n2");
  EXPECT_EQ(restored->user_id(), kMe);
  const Room* room = restored->room("!r:x");
  EXPECT_EQ(room->display_name(kMe).display_text(), "Lobby");
  EXPECT_EQ(room->heroes(), std::vector<std::string>{"@bob:x"});
  EXPECT_EQ(room->joined_member_count(), 2);
  EXPECT_EQ(room->server_notification_count(), 1);
  EXPECT_EQ(room->space_children(), std::vector<std::string>{"!c:x"});
  EXPECT_EQ(room->tags().count("u.a"), 1u);
  EXPECT_TRUE(restored->is_direct(*room));
  EXPECT_EQ(restored->room("!i:x")->inviter(kMe)->user_id, "@carol:x");
  EXPECT_EQ(restored->room("!l:x")->state(), RoomState::left);
  EXPECT_EQ(restored->room("!l:x")->member("@dan:x")->display_name, "Dan");
}

TEST(AccountStateJson, RefusesDamagedStoredState) {
  const char* damaged[] = {
      R"([])",
      R"({"user_id": "@me:x", "next_batch": "n", "account_data": {}})",
      R"({"user_id": "@me:x", "next_batch": "n", "account_data": {"m.direct": []}, "rooms": []})",
      R"({"user_id": "@me:x", "next_batch": "n", "account_data": {}, "rooms": [{"room_id": "!r:x", "state": "gone",
          "state_events": [], "heroes": [], "notification_count": 0, "highlight_count": 0, "account_data": {}}]})",
      R"({"user_id": "@me:x", "next_batch": "n", "account_data": {}, "rooms": [{"room_id": "!r:x", "state": "joined",
          "state_events": [{"type": "m.room.name", "content": {}}], "heroes": [], "account_data": {}}]})",
      R"({"user_id": "@me:x", "next_batch": "n", "account_data": {}, "rooms": [
          {"room_id": "!r:x", "state": "left", "state_events": [], "heroes": [], "account_data": {}},
          {"room_id": "!r:x", "state": "left", "state_events": [], "heroes": [], "account_data": {}}]})",
  };
  for (const char* text : damaged) {
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    const auto restored = AccountState::from_json(*value);
    ASSERT_FALSE(restored) << text;
    EXPECT_EQ(restored.error().chain_text().rfind("reading the stored account state", 0), 0u)
        << restored.error().chain_text();
  }
}

}  // namespace
}  // namespace zirk::matrix::room
