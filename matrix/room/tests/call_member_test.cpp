#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/room/account_state.hpp"
#include "matrix/sync/response.hpp"

namespace zirk::matrix::room {
namespace {

constexpr const char* kRoom = "!call:x";
constexpr std::int64_t kSent = 1'000'000;
constexpr std::int64_t kFourHours = 14'400'000;

int next_event = 0;

std::string event(const std::string& type, const std::string& sender, const std::string& state_key,
                  const std::string& content) {
  return R"({"type": ")" + type + R"(", "state_key": ")" + state_key + R"(", "sender": ")" + sender +
         R"(", "event_id": "$c)" + std::to_string(++next_event) + R"(", "origin_server_ts": )" + std::to_string(kSent) +
         R"(, "content": )" + content + "}";
}

std::string call_member(const std::string& sender, const std::string& state_key, const std::string& content) {
  return event("org.matrix.msc3401.call.member", sender, state_key, content);
}

// The content a device posts when it joins a room's LiveKit call, with `extra` members added.
std::string joined_content(const std::string& device, const std::string& extra = "") {
  return R"({"application": "m.call", "call_id": "", "scope": "m.room", "device_id": ")" + device +
         R"(", "foci_preferred": [{"type": "livekit", "livekit_alias": "!call:x",
         "livekit_service_url": "https://call.example"}], "focus_active": {"type": "livekit",
         "focus_selection": "oldest_membership"}, "expires": 14400000)" +
         extra + "}";
}

AccountState with_state(const std::vector<std::string>& events) {
  std::string list;
  for (const std::string& e : events)
    list += (list.empty() ? "" : ",") + e;
  AccountState account("@me:x");
  auto response = sync::parse_response(R"({"next_batch": "n", "rooms": {"join": {")" + std::string(kRoom) +
                                       R"(": {"state": {"events": [)" + list + "]}}}}}");
  EXPECT_TRUE(response) << response.error().chain_text();
  if (response) account.apply(*response);
  return account;
}

struct Member {
  std::string user_id;
  std::string device_id;
  std::int64_t expires_ts;

  bool operator==(const Member&) const = default;
};

void PrintTo(const Member& m, std::ostream* out) {
  *out << m.user_id << "/" << m.device_id << " until " << m.expires_ts;
}

std::vector<Member> members_at(const AccountState& account, std::int64_t now) {
  std::vector<Member> out;
  for (const CallMembership& m : account.room(kRoom)->call_memberships(now))
    out.push_back({m.user_id, m.device_id, m.expires_ts});
  return out;
}

TEST(CallMembers, ParsedFromStateWithExpiry) {
  struct Case {
    const char* label;
    std::vector<std::string> state;
    std::int64_t now;
    std::vector<Member> expected;
  };
  const std::string bob = "@bob:x";
  const std::vector<Case> cases = {
      {"joined device",
       {call_member(bob, "_@bob:x_PHONE", joined_content("PHONE"))},
       kSent + 1,
       {{bob, "PHONE", kSent + kFourHours}}},
      {"expired at its end", {call_member(bob, "_@bob:x_PHONE", joined_content("PHONE"))}, kSent + kFourHours, {}},
      {"created_ts counts from creation",
       {call_member(bob, "_@bob:x_PHONE", joined_content("PHONE", R"(, "created_ts": 5000000)"))},
       kSent + kFourHours,
       {{bob, "PHONE", 5'000'000 + kFourHours}}},
      {"four hours without expires",
       {call_member(bob, "_@bob:x_PC",
                    R"({"application": "m.call", "device_id": "PC", "focus_active": {"type": "livekit"}})")},
       kSent,
       {{bob, "PC", kSent + kFourHours}}},
      {"key without the leading underscore",
       {call_member(bob, "@bob:x_PHONE", joined_content("PHONE"))},
       kSent,
       {{bob, "PHONE", kSent + kFourHours}}},
      {"left call (empty content)", {call_member(bob, "_@bob:x_PHONE", "{}")}, kSent, {}},
      {"state key of another user", {call_member("@mallory:x", "_@bob:x_PHONE", joined_content("PHONE"))}, kSent, {}},
      {"no focus", {call_member(bob, "_@bob:x_P", R"({"application": "m.call", "device_id": "P"})")}, kSent, {}},
      {"no device",
       {call_member(bob, "_@bob:x_P", R"({"application": "m.call", "focus_active": {"type": "l"}})")},
       kSent,
       {}},
      {"empty application",
       {call_member(bob, "_@bob:x_P", R"({"application": "", "device_id": "P", "focus_active": {"type": "l"}})")},
       kSent,
       {}},
      {"call_id of the wrong type",
       {call_member(bob, "_@bob:x_P", joined_content("P", R"(, "call_id": 3)"))},
       kSent,
       {}},
      {"unusable expires counts as absent",
       {call_member(bob, "_@bob:x_P",
                    R"({"application": "m.call", "device_id": "P", "focus_active": {"type": "l"}, "expires": -1})")},
       kSent,
       {{bob, "P", kSent + kFourHours}}},
      {"member who left is not in the call",
       {call_member(bob, "_@bob:x_P", joined_content("P")),
        event("m.room.member", bob, bob, R"({"membership": "leave"})")},
       kSent,
       {}},
      {"two devices of one user, sorted",
       {call_member(bob, "_@bob:x_PHONE", joined_content("PHONE")),
        call_member("@amy:x", "_@amy:x_Z", joined_content("Z")),
        call_member(bob, "_@bob:x_DESK", joined_content("DESK")),
        event("m.room.member", bob, bob, R"({"membership": "join"})")},
       kSent,
       {{"@amy:x", "Z", kSent + kFourHours}, {bob, "DESK", kSent + kFourHours}, {bob, "PHONE", kSent + kFourHours}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(members_at(with_state(c.state), c.now), c.expected) << c.label;
}

TEST(CallMembers, FociAndFieldsAreRead) {
  const auto account = with_state(
      {call_member("@bob:x", "_@bob:x_PHONE",
                   joined_content("PHONE", R"(, "foci_preferred": [{"type": "livekit", "livekit_alias": "!call:x",
                     "livekit_service_url": "https://call.example"}, {"no": "type"}, 7])"))});
  const auto memberships = account.room(kRoom)->call_memberships(kSent);
  ASSERT_EQ(memberships.size(), 1u);
  const CallMembership& m = memberships[0];
  EXPECT_EQ(m.application, "m.call");
  EXPECT_EQ(m.call_id, "");
  EXPECT_EQ(m.scope, "m.room");
  EXPECT_EQ(m.created_ts, kSent);
  EXPECT_EQ(m.focus_active, (CallFocus{"livekit", std::nullopt, std::nullopt, "oldest_membership"}));
  EXPECT_EQ(m.foci_preferred, (std::vector<CallFocus>{{"livekit", "https://call.example", "!call:x", std::nullopt}}));
}

TEST(CallMembers, StateSurvivesARestartAndInvitationsListNone) {
  auto account = with_state({call_member("@bob:x", "_@bob:x_PHONE", joined_content("PHONE"))});
  auto restored = AccountState::from_json(account.to_json());
  ASSERT_TRUE(restored) << restored.error().chain_text();
  EXPECT_EQ(restored->room(kRoom)->call_memberships(kSent), account.room(kRoom)->call_memberships(kSent));
  EXPECT_EQ(restored->room(kRoom)->call_memberships(kSent).size(), 1u);

  AccountState invited("@me:x");
  auto response = sync::parse_response(
      R"({"next_batch": "n", "rooms": {"invite": {"!call:x": {"invite_state": {"events": [{"type":
      "org.matrix.msc3401.call.member", "state_key": "_@bob:x_PHONE", "sender": "@bob:x", "content": )" +
      joined_content("PHONE") + "}]}}}}}");
  ASSERT_TRUE(response) << response.error().chain_text();
  invited.apply(*response);
  EXPECT_TRUE(invited.room(kRoom)->call_memberships(kSent).empty());
}

}  // namespace
}  // namespace zirk::matrix::room
