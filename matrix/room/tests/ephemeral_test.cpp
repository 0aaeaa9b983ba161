#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "base/json.hpp"
#include "matrix/room/account_state.hpp"
#include "matrix/sync/response.hpp"

namespace zirk::matrix::room {
namespace {

constexpr const char* kRoom = "!r:x";

// A sync response whose only content is the given ephemeral events for one joined room.
std::string ephemeral_body(const std::vector<std::string>& events) {
  std::string list;
  for (const std::string& event : events)
    list += (list.empty() ? "" : ",") + event;
  return R"({"next_batch": "n", "rooms": {"join": {")" + std::string(kRoom) + R"(": {"ephemeral": {"events": [)" +
         list + "]}}}}}";
}

void apply_sync(AccountState& account, const std::string& body) {
  auto response = sync::parse_response(body);
  ASSERT_TRUE(response) << response.error().chain_text();
  account.apply(*response);
}

const Room& room_of(const AccountState& account) {
  const Room* room = account.room(kRoom);
  EXPECT_NE(room, nullptr);
  return *room;
}

std::string receipt_event(const std::string& content) {
  return R"({"type": "m.receipt", "content": )" + content + "}";
}

TEST(Receipts, NewestPerUserAndTypeIsKept) {
  struct Case {
    const char* label;
    std::vector<std::string> syncs;  // one m.receipt content per sync
    const char* user;
    ReceiptType type;
    std::optional<Receipt> expected;
  };
  const std::vector<Case> cases = {
      {"public receipt",
       {R"({"$a": {"m.read": {"@bob:x": {"ts": 10}}}})"},
       "@bob:x",
       ReceiptType::read,
       Receipt{"$a", 10}},
      {"a later sync moves it",
       {R"({"$a": {"m.read": {"@bob:x": {"ts": 10}}}})", R"({"$b": {"m.read": {"@bob:x": {"ts": 20}}}})"},
       "@bob:x",
       ReceiptType::read,
       Receipt{"$b", 20}},
      {"newest of one event wins",
       {R"({"$a": {"m.read": {"@bob:x": {"ts": 30}}}, "$b": {"m.read": {"@bob:x": {"ts": 20}}}})"},
       "@bob:x",
       ReceiptType::read,
       Receipt{"$a", 30}},
      {"private kept apart",
       {R"({"$p": {"m.read.private": {"@me:x": {"ts": 5}}}})"},
       "@me:x",
       ReceiptType::read_private,
       Receipt{"$p", 5}},
      {"private is not public",
       {R"({"$p": {"m.read.private": {"@me:x": {"ts": 5}}}})"},
       "@me:x",
       ReceiptType::read,
       std::nullopt},
      {"main thread counts",
       {R"({"$a": {"m.read": {"@bob:x": {"ts": 1, "thread_id": "main"}}}})"},
       "@bob:x",
       ReceiptType::read,
       Receipt{"$a", 1}},
      {"other thread ignored",
       {R"({"$a": {"m.read": {"@bob:x": {"ts": 1, "thread_id": "$root"}}}})"},
       "@bob:x",
       ReceiptType::read,
       std::nullopt},
      {"thread of wrong type ignored",
       {R"({"$a": {"m.read": {"@bob:x": {"ts": 1, "thread_id": 7}}}})"},
       "@bob:x",
       ReceiptType::read,
       std::nullopt},
      {"missing ts kept without time",
       {R"({"$a": {"m.read": {"@bob:x": {}}}})"},
       "@bob:x",
       ReceiptType::read,
       Receipt{"$a", std::nullopt}},
      {"bad ts kept without time",
       {R"({"$a": {"m.read": {"@bob:x": {"ts": -4}}}})"},
       "@bob:x",
       ReceiptType::read,
       Receipt{"$a", std::nullopt}},
      {"fully read marker is not a receipt",
       {R"({"$a": {"m.fully_read": {"@bob:x": {"ts": 1}}}})"},
       "@bob:x",
       ReceiptType::read,
       std::nullopt},
      {"malformed entries dropped, rest kept",
       {R"({"": {"m.read": {"@bob:x": {"ts": 1}}}, "$x": 5, "$y": {"m.read": []}, "$z": {"m.read": {"bob": {}, "@bob:x": 3}},
           "$ok": {"m.read": {"@bob:x": {"ts": 2}}}})"},
       "@bob:x",
       ReceiptType::read,
       Receipt{"$ok", 2}},
  };
  for (const Case& c : cases) {
    AccountState account("@me:x");
    for (const std::string& content : c.syncs)
      apply_sync(account, ephemeral_body({receipt_event(content)}));
    EXPECT_EQ(room_of(account).receipt(c.user, c.type), c.expected) << c.label;
  }
}

TEST(Receipts, ReadPositionIsTheMoreRecentOfPublicAndPrivate) {
  AccountState account("@me:x");
  apply_sync(account, ephemeral_body({receipt_event(R"({"$a": {"m.read": {"@me:x": {"ts": 10}}}})")}));
  EXPECT_EQ(room_of(account).read_position("@me:x"), (Receipt{"$a", 10}));
  apply_sync(account, ephemeral_body({receipt_event(R"({"$b": {"m.read.private": {"@me:x": {"ts": 20}}}})")}));
  EXPECT_EQ(room_of(account).read_position("@me:x"), (Receipt{"$b", 20}));
  apply_sync(account, ephemeral_body({receipt_event(R"({"$c": {"m.read": {"@me:x": {"ts": 30}}}})")}));
  EXPECT_EQ(room_of(account).read_position("@me:x"), (Receipt{"$c", 30}));
  EXPECT_EQ(room_of(account).read_position("@nobody:x"), std::nullopt);
}

TEST(Typing, ReplacedByEachNoticeAndNotStored) {
  struct Case {
    const char* label;
    std::string content;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"sorted and unique", R"({"user_ids": ["@carol:x", "@bob:x", "@carol:x"]})", {"@bob:x", "@carol:x"}},
      {"nobody", R"({"user_ids": []})", {}},
      {"bad entries dropped", R"({"user_ids": ["@bob:x", 4, null, ""]})", {"@bob:x"}},
      {"malformed notice leaves the old list", R"({"user_ids": "@bob:x"})", {"@dave:x"}},
  };
  for (const Case& c : cases) {
    AccountState account("@me:x");
    apply_sync(account, ephemeral_body({R"({"type": "m.typing", "content": {"user_ids": ["@dave:x"]}})"}));
    apply_sync(account, ephemeral_body({R"({"type": "m.typing", "content": )" + c.content + "}"}));
    EXPECT_EQ(room_of(account).typing_user_ids(), c.expected) << c.label;
  }

  AccountState account("@me:x");
  apply_sync(account, ephemeral_body({R"({"type": "m.typing", "content": {"user_ids": ["@bob:x"]}})"}));
  // A sync without a typing notice leaves the list as it was.
  apply_sync(account, ephemeral_body({}));
  EXPECT_EQ(room_of(account).typing_user_ids(), std::vector<std::string>{"@bob:x"});
  auto restored = AccountState::from_json(account.to_json());
  ASSERT_TRUE(restored) << restored.error().chain_text();
  EXPECT_TRUE(restored->room(kRoom)->typing_user_ids().empty());
}

TEST(Receipts, SurviveARestartAndDamageIsRefused) {
  AccountState account("@me:x");
  apply_sync(
      account,
      ephemeral_body({receipt_event(
          R"({"$a": {"m.read": {"@bob:x": {"ts": 10}, "@me:x": {}}, "m.read.private": {"@me:x": {"ts": 12}}}})")}));
  const auto text = boost::json::serialize(account.to_json());
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  auto restored = AccountState::from_json(*parsed);
  ASSERT_TRUE(restored) << restored.error().chain_text();
  const Room& room = *restored->room(kRoom);
  EXPECT_EQ(room.receipt("@bob:x", ReceiptType::read), (Receipt{"$a", 10}));
  EXPECT_EQ(room.receipt("@me:x", ReceiptType::read), (Receipt{"$a", std::nullopt}));
  EXPECT_EQ(room.read_position("@me:x"), (Receipt{"$a", 12}));
  EXPECT_EQ(boost::json::serialize(restored->to_json()), text);

  // A room stored before receipts were kept reads as one without receipts.
  auto room_json = room_of(account).to_json();
  room_json.as_object().erase("receipts");
  auto old = Room::from_json(room_json);
  ASSERT_TRUE(old) << old.error().chain_text();
  EXPECT_EQ(old->receipt("@bob:x", ReceiptType::read), std::nullopt);

  for (const char* damage : {R"([{"user_id": "@bob:x", "type": "m.seen", "event_id": "$a", "ts": 1}])",
                             R"([{"user_id": "@bob:x", "type": "m.read", "ts": 1}])",
                             R"([{"user_id": "@bob:x", "type": "m.read", "event_id": "$a", "ts": -1}])",
                             R"([{"user_id": "@bob:x", "type": "m.read", "event_id": "$a", "ts": null},
                                 {"user_id": "@bob:x", "type": "m.read", "event_id": "$b", "ts": null}])",
                             R"({"@bob:x": "$a"})"}) {
    auto damaged = room_of(account).to_json();
    damaged.as_object()["receipts"] = *json::parse(damage);
    auto refused = Room::from_json(damaged);
    ASSERT_FALSE(refused) << damage;
    EXPECT_NE(refused.error().chain_text().find("reading stored room !r:x"), std::string::npos)
        << refused.error().chain_text();
  }
}

TEST(Receipts, InvitationStartsWithoutReceipts) {
  AccountState account("@me:x");
  apply_sync(account, ephemeral_body({receipt_event(R"({"$a": {"m.read": {"@bob:x": {"ts": 10}}}})"),
                                      R"({"type": "m.typing", "content": {"user_ids": ["@bob:x"]}})"}));
  apply_sync(account, R"({"next_batch": "n2", "rooms": {"leave": {"!r:x": {}}}})");
  EXPECT_TRUE(room_of(account).typing_user_ids().empty());
  EXPECT_EQ(room_of(account).receipt("@bob:x", ReceiptType::read), (Receipt{"$a", 10}));
  apply_sync(account, R"({"next_batch": "n3", "rooms": {"invite": {"!r:x": {"invite_state": {"events": []}}}}})");
  EXPECT_EQ(room_of(account).receipt("@bob:x", ReceiptType::read), std::nullopt);
}

}  // namespace
}  // namespace zirk::matrix::room
