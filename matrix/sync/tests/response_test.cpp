/*
 * Feeds literal /sync bodies to `parse_response` and checks both sides of its contract. A
 * structural fault must refuse the whole body with an error that names the place, while a
 * malformed event must vanish without harming its neighbours. The refused bodies run as a
 * parameterized suite over `Malformed` pairs, and the other tests each build one body and inspect
 * the resulting `Response`. Before a result is dereferenced, an ASSERT checks that parsing
 * succeeded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/sync/response.hpp"

namespace zirk::matrix::sync {
namespace {

// Gives every section a value that differs from its default where one is checked, so that a
// section the parser skipped would show. The room under `leave` is the exception: it has an empty
// timeline and mainly proves that the room itself is recorded.
TEST(SyncResponse, ReadsEverySection) {
  const auto response = parse_response(R"({
    "next_batch": "s72595_4483_1934",
    "rooms": {
      "join": {"!a:x": {
        "summary": {"m.heroes": ["@bob:x"], "m.joined_member_count": 2, "m.invited_member_count": 0},
        "state": {"events": [{"type": "m.room.name", "state_key": "", "sender": "@bob:x", "event_id": "$1",
                              "origin_server_ts": 10, "content": {"name": "Lobby"}}]},
        "timeline": {"limited": true, "prev_batch": "t1",
                     "events": [{"type": "m.room.message", "sender": "@bob:x", "event_id": "$2",
                                 "origin_server_ts": 11, "content": {"body": "hi", "msgtype": "m.text"}}]},
        "ephemeral": {"events": [{"type": "m.typing", "content": {"user_ids": []}}]},
        "account_data": {"events": [{"type": "m.tag", "content": {"tags": {"m.favourite": {}}}}]},
        "unread_notifications": {"notification_count": 3, "highlight_count": 1}}},
      "invite": {"!b:x": {"invite_state": {"events": [
        {"type": "m.room.member", "state_key": "@me:x", "sender": "@carol:x", "content": {"membership": "invite"}}]}}},
      "leave": {"!c:x": {"timeline": {"events": []}}}
    },
    "account_data": {"events": [{"type": "m.direct", "content": {"@bob:x": ["!a:x"]}}]},
    "to_device": {"events": [{"type": "m.room_key", "sender": "@bob:x", "content": {}}]},
    "device_lists": {"changed": ["@bob:x"], "left": ["@dave:x"]},
    "device_one_time_keys_count": {"signed_curve25519": 50},
    "device_unused_fallback_key_types": ["signed_curve25519"]
  })");
  ASSERT_TRUE(response) << response.error().chain_text();
  EXPECT_EQ(response->next_batch, "s72595_4483_1934");
  ASSERT_EQ(response->join.count("!a:x"), 1u);
  const JoinedRoom& joined = response->join.at("!a:x");
  EXPECT_EQ(joined.summary.heroes, std::vector<std::string>{"@bob:x"});
  EXPECT_EQ(joined.summary.joined_member_count, 2);
  // Compares an optional with 0, so it passes only when the count is present. A parser that
  // treated zero as absent would fail here.
  EXPECT_EQ(joined.summary.invited_member_count, 0);
  ASSERT_EQ(joined.state.size(), 1u);
  EXPECT_EQ(joined.state[0].type(), "m.room.name");
  // An empty state_key is present and marks a state event. The message further down has none at
  // all, and the two must not be confused.
  EXPECT_EQ(joined.state[0].state_key(), "");
  EXPECT_EQ(joined.state[0].content().at("name"), "Lobby");
  ASSERT_EQ(joined.timeline.events.size(), 1u);
  const Event& message = joined.timeline.events[0];
  EXPECT_EQ(message.event_id(), "$2");
  EXPECT_EQ(message.sender(), "@bob:x");
  EXPECT_EQ(message.origin_server_ts(), 11);
  EXPECT_FALSE(message.state_key());
  // Goes through the raw JSON instead of `content()`, which shows that the complete event was kept
  // and not just the copied fields.
  EXPECT_EQ(message.json().at("content").at("body"), "hi");
  EXPECT_TRUE(joined.timeline.limited);
  EXPECT_EQ(joined.timeline.prev_batch, "t1");
  EXPECT_EQ(joined.ephemeral.size(), 1u);
  EXPECT_EQ(joined.account_data.size(), 1u);
  EXPECT_EQ(joined.unread_notifications.notification_count, 3);
  EXPECT_EQ(joined.unread_notifications.highlight_count, 1);
  ASSERT_EQ(response->invite.at("!b:x").invite_state.size(), 1u);
  EXPECT_EQ(response->invite.at("!b:x").invite_state[0].sender(), "@carol:x");
  EXPECT_TRUE(response->leave.at("!c:x").timeline.events.empty());
  EXPECT_EQ(response->account_data.size(), 1u);
  ASSERT_EQ(response->to_device.size(), 1u);
  EXPECT_EQ(response->to_device[0].sender(), "@bob:x");
  EXPECT_EQ(response->device_lists.changed, std::vector<std::string>{"@bob:x"});
  EXPECT_EQ(response->device_lists.left, std::vector<std::string>{"@dave:x"});
  EXPECT_EQ(response->device_one_time_keys_count.at("signed_curve25519"), 50);
  EXPECT_EQ(response->device_unused_fallback_key_types, std::vector<std::string>{"signed_curve25519"});
}

// Only `next_batch` is required. The fallback key types must be an empty optional here, since an
// empty list would carry a different meaning.
TEST(SyncResponse, MinimalBodyLeavesEverythingEmpty) {
  const auto response = parse_response(R"({"next_batch": "n"})");
  ASSERT_TRUE(response) << response.error().chain_text();
  EXPECT_TRUE(response->join.empty());
  EXPECT_TRUE(response->to_device.empty());
  EXPECT_FALSE(response->device_unused_fallback_key_types);
}

// A body to refuse and a fragment that must occur somewhere in the error text. The fragment is
// usually a field name or path, so the rest of the wording can change freely.
struct Malformed {
  const char* body;
  const char* error;
};

// GoogleTest finds this by argument-dependent lookup and uses it when it prints a parameter.
// Without it, the struct would be shown as raw bytes.
void PrintTo(const Malformed& m, std::ostream* out) {
  *out << m.body;
}

class SyncResponseMalformed : public testing::TestWithParam<Malformed> {};

// `rfind` with position 0 can match only at the start, so this demands the outer context as a
// prefix, while the specific fault may stand anywhere after it.
TEST_P(SyncResponseMalformed, IsRefusedWithTheFaultNamed) {
  const auto response = parse_response(GetParam().body);
  ASSERT_FALSE(response);
  const std::string text = response.error().chain_text();
  EXPECT_EQ(text.rfind("reading a sync response", 0), 0u) << text;
  EXPECT_NE(text.find(GetParam().error), std::string::npos) << text;
}

// The cases go from the outside inwards. An empty body fails in the JSON parser, `[]` is valid
// JSON but not an object, and later bodies break one nested field each. A room given as `1` must
// be reported with its full path, `rooms.join.!a:x`. The count 9007199254740993 is 2^53 + 1, which
// a double cannot hold exactly; it must be refused even though it is positive and fits in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Bodies, SyncResponseMalformed,
    testing::Values(
        Malformed{"", "byte 0"}, Malformed{"[]", "expected an object"}, Malformed{R"({"next_batch": 5})", "next_batch"},
        Malformed{R"({})", "next_batch"}, Malformed{R"({"next_batch": "n", "rooms": []})", "rooms"},
        Malformed{R"({"next_batch": "n", "rooms": {"join": {"!a:x": 1}}})", "rooms.join.!a:x"},
        Malformed{R"({"next_batch": "n", "rooms": {"join": {"!a:x": {"timeline": {"events": {}}}}}})", "events"},
        Malformed{R"({"next_batch": "n", "rooms": {"join": {"!a:x": {"timeline": {"limited": "yes"}}}}})", "limited"},
        Malformed{R"({"next_batch": "n", "rooms": {"join": {"!a:x": {"summary": {"m.heroes": [1]}}}}})", "m.heroes[0]"},
        Malformed{R"({"next_batch": "n", "rooms": {"join": {"!a:x": {"unread_notifications":
                                 {"notification_count": -1}}}}})",
                  "negative"},
        Malformed{R"({"next_batch": "n", "rooms": {"join": {"!a:x": {"unread_notifications":
                     {"highlight_count": 9007199254740993}}}}})",
                  "highlight_count"},
        Malformed{R"({"next_batch": "n", "device_one_time_keys_count": {"x": 1.5}})", "x"},
        Malformed{R"({"next_batch": "n", "device_lists": {"changed": "@a:x"}})", "changed"},
        Malformed{R"({"next_batch": "n", "to_device": []})", "to_device"}));

// Each bad event has a single fault, so each one tests its own check in `Event::from_json`. Of the
// nine timeline entries eight must go: a bare string, one without event_id, one without sender, a
// numeric type, an array as content, the timestamps -5 and 1.5, and a numeric state_key. The good
// event comes last in each list, so the test also shows that reading continues after a failure.
TEST(SyncResponse, DropsMalformedEventsAndKeepsTheRest) {
  const auto response = parse_response(R"({
    "next_batch": "n",
    "rooms": {"join": {"!a:x": {
      "state": {"events": [
        {"type": "m.room.topic", "sender": "@b:x", "event_id": "$s", "origin_server_ts": 1, "content": {}},
        {"type": "m.room.topic", "state_key": "", "sender": "@b:x", "event_id": "$t", "origin_server_ts": 1,
         "content": {"topic": "kept"}}]},
      "timeline": {"events": [
        "not an event",
        {"type": "m.room.message", "sender": "@b:x", "origin_server_ts": 1, "content": {}},
        {"type": "m.room.message", "event_id": "$n", "origin_server_ts": 1, "content": {}},
        {"type": 7, "sender": "@b:x", "event_id": "$y", "origin_server_ts": 1, "content": {}},
        {"type": "m.room.message", "sender": "@b:x", "event_id": "$c", "origin_server_ts": 1, "content": []},
        {"type": "m.room.message", "sender": "@b:x", "event_id": "$ts", "origin_server_ts": -5, "content": {}},
        {"type": "m.room.message", "sender": "@b:x", "event_id": "$f", "origin_server_ts": 1.5, "content": {}},
        {"type": "m.room.member", "sender": "@b:x", "event_id": "$k", "origin_server_ts": 1, "state_key": 3,
         "content": {}},
        {"type": "m.room.message", "sender": "@b:x", "event_id": "$ok", "origin_server_ts": 2,
         "content": {"body": "kept"}}]}}},
      "invite": {"!i:x": {"invite_state": {"events": [
        {"type": "m.room.name", "sender": "@b:x", "content": {"name": "no state key"}},
        {"type": "m.room.name", "state_key": "", "content": {"name": "no sender"}},
        {"type": "m.room.name", "state_key": "", "sender": "@b:x", "content": {"name": "kept"}}]}}}},
    "to_device": {"events": [{"type": "m.room_key", "content": {}},
                             {"type": "m.room_key", "sender": "@b:x", "content": {}}]},
    "account_data": {"events": [{"content": {}}, {"type": "m.direct", "content": {}}]}
  })");
  ASSERT_TRUE(response) << response.error().chain_text();
  const JoinedRoom& joined = response->join.at("!a:x");
  // The dropped event differs from the kept one by its missing state_key, which the state section
  // requires and the timeline does not.
  ASSERT_EQ(joined.state.size(), 1u);
  EXPECT_EQ(joined.state[0].event_id(), "$t");
  ASSERT_EQ(joined.timeline.events.size(), 1u);
  EXPECT_EQ(joined.timeline.events[0].event_id(), "$ok");
  // Invitation events carry no event_id or timestamp here and are still accepted, but one without
  // a state_key and one without a sender are dropped.
  ASSERT_EQ(response->invite.at("!i:x").invite_state.size(), 1u);
  EXPECT_EQ(response->invite.at("!i:x").invite_state[0].content().at("name"), "kept");
  EXPECT_EQ(response->to_device.size(), 1u);
  // Account data needs no sender, so the entry that is dropped is the one without a type.
  EXPECT_EQ(response->account_data.size(), 1u);
}

// The brackets balance, so the body is valid JSON and depth is the only reason to refuse it: 100
// arrays inside four outer levels. Had the parser let it through, the array as `content` would
// merely have dropped the event and the parse would have succeeded.
TEST(SyncResponse, RefusesNestingDeeperThanTheReaderAllows) {
  std::string body = R"({"next_batch": "n", "account_data": {"events": [{"type": "x", "content": )";
  for (int i = 0; i < 100; ++i)
    body += "[";
  for (int i = 0; i < 100; ++i)
    body += "]";
  body += "}]}}";
  EXPECT_FALSE(parse_response(body));
}

}  // namespace
}  // namespace zirk::matrix::sync
