#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "matrix/room/account_state.hpp"
#include "matrix/sync/response.hpp"

namespace zirk::matrix::room {

void PrintTo(const UnreadCounts& counts, std::ostream* out) {
  *out << "{messages " << counts.messages << ", notifications " << counts.notifications << ", mentions "
       << counts.mentions << "}";
}

namespace {

constexpr const char* kRoom = "!r:x";
constexpr const char* kMe = "@me:x";
constexpr const char* kBob = "@bob:x";
constexpr const char* kAdmin = "@admin:x";

boost::json::object event(const std::string& id, const std::string& sender, const std::string& type,
                          boost::json::object content) {
  return {{"event_id", id}, {"sender", sender}, {"type", type}, {"origin_server_ts", 1000}, {"content", content}};
}

boost::json::object state(const std::string& id, const std::string& sender, const std::string& type,
                          const std::string& state_key, boost::json::object content) {
  boost::json::object built = event(id, sender, type, std::move(content));
  built["state_key"] = state_key;
  return built;
}

boost::json::object text(const std::string& id, const std::string& sender, const std::string& body,
                         boost::json::object extra = {}) {
  boost::json::object content{{"msgtype", "m.text"}, {"body", body}};
  for (auto& [key, value] : extra)
    content[key] = value;
  return event(id, sender, "m.room.message", std::move(content));
}

boost::json::object encrypted(const std::string& id, const std::string& sender) {
  return event(id, sender, "m.room.encrypted",
               {{"algorithm", "m.megolm.v1.aes-sha2"},
                {"ciphertext", "AwgA"},
                {"session_id", "s1"},
                {"sender_key", "k"},
                {"device_id", "D"}});
}

// `clear` as a decryptor gives it: the outer event with the sender's type and content.
boost::json::value decrypted(const std::string& id, const std::string& sender, const boost::json::object& clear) {
  boost::json::object event = encrypted(id, sender);
  event["type"] = clear.at("type");
  event["content"] = clear.at("content");
  return event;
}

boost::json::object receipt(const std::string& event_id, const std::string& type = "m.read",
                            const std::string& user = kMe, boost::json::object data = {{"ts", 5}}) {
  return {{"type", "m.receipt"}, {"content", {{event_id, {{type, {{user, data}}}}}}}};
}

// One step of a room's life: a sync with timeline events and ephemeral events (the clear form of the encrypted
// events it could decrypt given), or events decrypted after their sync.
struct Step {
  std::vector<boost::json::object> timeline;
  std::vector<boost::json::object> ephemeral;
  std::map<std::string, boost::json::value> clear;
  bool decrypted_later = false;
};

Step sync_of(std::vector<boost::json::object> timeline, std::vector<boost::json::object> ephemeral = {}) {
  return Step{std::move(timeline), std::move(ephemeral), {}, false};
}

Step later(std::map<std::string, boost::json::value> clear) {
  return Step{{}, {}, std::move(clear), true};
}

std::string body_of(const Step& step, int batch) {
  boost::json::array timeline(step.timeline.begin(), step.timeline.end());
  boost::json::array ephemeral(step.ephemeral.begin(), step.ephemeral.end());
  boost::json::object room{{"timeline", {{"events", timeline}}}, {"ephemeral", {{"events", ephemeral}}}};
  return boost::json::serialize(
      boost::json::object{{"next_batch", "n" + std::to_string(batch)}, {"rooms", {{"join", {{kRoom, room}}}}}});
}

ClearEvents clear_of(const Step& step) {
  ClearEvents clear;
  for (const auto& [id, event] : step.clear)
    clear.emplace(id, &event);
  return clear;
}

void apply(AccountState& account, const Step& step, int batch) {
  if (step.decrypted_later) {
    account.count_decrypted(kRoom, clear_of(step));
    return;
  }
  auto response = sync::parse_response(body_of(step, batch));
  ASSERT_TRUE(response) << response.error().chain_text();
  account.apply(*response, clear_of(step));
}

// A room of three: me ("Mina"), bob and an admin who may notify the whole room; the account's push rules are the
// server defaults.
AccountState joined_account() {
  AccountState account(kMe);
  Step setup = sync_of({
      state("$create", kAdmin, "m.room.create", "", {{"creator", kAdmin}}),
      state("$power", kAdmin, "m.room.power_levels", "", {{"users", {{kAdmin, 100}}}, {"users_default", 0}}),
      state("$m1", kAdmin, "m.room.member", kAdmin, {{"membership", "join"}}),
      state("$m2", kBob, "m.room.member", kBob, {{"membership", "join"}}),
      state("$m3", kMe, "m.room.member", kMe, {{"membership", "join"}, {"displayname", "Mina"}}),
  });
  apply(account, setup, 0);
  return account;
}

UnreadCounts counts_after(const std::vector<Step>& steps) {
  AccountState account = joined_account();
  int batch = 0;
  for (const Step& step : steps)
    apply(account, step, ++batch);
  return account.room(kRoom)->unread_counts();
}

boost::json::object mentions(std::vector<std::string> users, bool room = false) {
  boost::json::array ids(users.begin(), users.end());
  boost::json::object mentions{{"user_ids", ids}};
  if (room) mentions["room"] = true;
  return {{"m.mentions", mentions}};
}

TEST(UnreadCounts, FollowEventsReceiptsAndPushRules) {
  struct Case {
    const char* label;
    std::vector<Step> steps;
    UnreadCounts expected;
  };
  const boost::json::object lunch_ping = text("$a", kAdmin, "@room lunch");
  const std::vector<Case> cases = {
      {"nothing yet", {}, {0, 0, 0}},
      {"messages from others", {sync_of({text("$a", kBob, "hi"), text("$b", kBob, "there")})}, {2, 2, 0}},
      {"our own message reads everything before it",
       {sync_of({text("$a", kBob, "hi"), text("$b", kMe, "hello"), text("$c", kBob, "how are you")})},
       {1, 1, 0}},
      {"our own state event does too",
       {sync_of({text("$a", kBob, "hi"), state("$t", kMe, "m.room.topic", "", {{"topic", "t"}})})},
       {0, 0, 0}},
      {"an event delivered again counts once and reads nothing again",
       {sync_of({text("$a", kBob, "1"), text("$b", kMe, "2"), text("$c", kBob, "3")}),
        sync_of({text("$b", kMe, "2"), text("$c", kBob, "3")})},
       {1, 1, 0}},
      {"a receipt moves the read position forward",
       {sync_of({text("$a", kBob, "1"), text("$b", kBob, "2"), text("$c", kBob, "3")}, {receipt("$b")})},
       {1, 1, 0}},
      {"a receipt in the next sync",
       {sync_of({text("$a", kBob, "1"), text("$b", kBob, "2")}), sync_of({}, {receipt("$a")})},
       {1, 1, 0}},
      {"a receipt never moves it backwards",
       {sync_of({text("$a", kBob, "1"), text("$b", kBob, "2")}, {receipt("$b")}),
        sync_of({text("$c", kBob, "3")}, {receipt("$a")})},
       {1, 1, 0}},
      {"the private receipt ahead of the public one counts",
       {sync_of({text("$a", kBob, "1"), text("$b", kBob, "2"), text("$c", kBob, "3")},
                {receipt("$a"), receipt("$c", "m.read.private")})},
       {0, 0, 0}},
      {"the public receipt ahead of the private one counts",
       {sync_of({text("$a", kBob, "1"), text("$b", kBob, "2"), text("$c", kBob, "3")},
                {receipt("$b"), receipt("$a", "m.read.private")})},
       {1, 1, 0}},
      {"another user's receipt says nothing about ours",
       {sync_of({text("$a", kBob, "1"), text("$b", kBob, "2")}, {receipt("$b", "m.read", kBob)})},
       {2, 2, 0}},
      {"a receipt inside a thread says nothing about the room",
       {sync_of({text("$a", kBob, "1")}, {receipt("$a", "m.read", kMe, {{"ts", 5}, {"thread_id", "$root"}})})},
       {1, 1, 0}},
      {"a receipt for the main timeline counts",
       {sync_of({text("$a", kBob, "1")}, {receipt("$a", "m.read", kMe, {{"ts", 5}, {"thread_id", "main"}})})},
       {0, 0, 0}},
      {"a receipt for an event not seen yet applies when it arrives",
       {sync_of({text("$a", kBob, "1")}, {receipt("$b")}), sync_of({text("$b", kBob, "2"), text("$c", kBob, "3")})},
       {1, 1, 0}},
      {"a receipt for an event we never get changes nothing",
       {sync_of({text("$a", kBob, "1"), text("$b", kBob, "2")}, {receipt("$elsewhere")})},
       {2, 2, 0}},
      {"a mention by user ID", {sync_of({text("$a", kBob, "look", mentions({kMe}))})}, {1, 1, 1}},
      {"a mention of someone else", {sync_of({text("$a", kBob, "look", mentions({kAdmin}))})}, {1, 1, 0}},
      {"a mention by display name in a message without intentional mentions",
       {sync_of({text("$a", kBob, "ask Mina about it")})},
       {1, 1, 1}},
      {"the display name in a message with intentional mentions is no mention",
       {sync_of({text("$a", kBob, "ask Mina about it", mentions({}))})},
       {1, 1, 0}},
      {"@room from someone allowed to notify the room", {sync_of({lunch_ping})}, {1, 1, 1}},
      {"@room from someone who is not", {sync_of({text("$a", kBob, "@room lunch")})}, {1, 1, 0}},
      {"an intentional room mention from someone allowed",
       {sync_of({text("$a", kAdmin, "lunch", mentions({}, true))})},
       {1, 1, 1}},
      {"an edit counts for nothing, even with a mention",
       {sync_of({text("$a", kBob, "hi"),
                 text("$b", kBob, "* hi Mina",
                      {{"m.new_content", {{"msgtype", "m.text"}, {"body", "hi Mina"}}},
                       {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$a"}}}})})},
       {1, 1, 0}},
      {"a redacted unread message no longer counts",
       {sync_of({text("$a", kBob, "oops Mina"), text("$b", kBob, "hi"),
                 event("$r", kBob, "m.room.redaction", {{"redacts", "$a"}})})},
       {1, 1, 0}},
      {"a redaction in an older room version names its target outside the content",
       {sync_of({text("$a", kBob, "oops")}), sync_of({[] {
          boost::json::object redaction = event("$r", kBob, "m.room.redaction", {});
          redaction["redacts"] = "$a";
          return redaction;
        }()})},
       {0, 0, 0}},
      {"redacting a message already read leaves the rest",
       {sync_of({text("$a", kBob, "1"), text("$b", kBob, "2")}, {receipt("$a")}),
        sync_of({event("$r", kBob, "m.room.redaction", {{"redacts", "$a"}})})},
       {1, 1, 0}},
      {"a message that arrives redacted", {sync_of({[] {
         boost::json::object redacted = event("$a", kBob, "m.room.message", {});
         redacted["unsigned"] = {{"redacted_because", {{"type", "m.room.redaction"}}}};
         return redacted;
       }()})},
       {0, 0, 0}},
      {"a notice is unread but does not notify",
       {sync_of({event("$a", kBob, "m.room.message", {{"msgtype", "m.notice"}, {"body", "build ok"}})})},
       {1, 0, 0}},
      {"a sticker is a message", {sync_of({event("$a", kBob, "m.sticker", {{"body", "cat"}, {"url", "mxc://x/y"}})})},
       {1, 0, 0}},
      {"reactions and state changes are no messages",
       {sync_of({event("$a", kBob, "m.reaction",
                       {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$x"}, {"key", "+1"}}}}),
                 state("$t", kBob, "m.room.topic", "", {{"topic", "new"}})})},
       {0, 0, 0}},
      {"a tombstone notifies and highlights without being a message",
       {sync_of({state("$t", kAdmin, "m.room.tombstone", "", {{"body", "moved"}, {"replacement_room", "!n:x"}})})},
       {0, 1, 1}},
      {"an encrypted mention decrypted in its sync",
       {[] {
         Step step = sync_of({encrypted("$e", kBob)});
         step.clear.emplace("$e", decrypted("$e", kBob, text("$e", kBob, "hi", mentions({kMe}))));
         return step;
       }()},
       {1, 1, 1}},
      {"an encrypted event waits for its decryption", {sync_of({encrypted("$e", kBob)})}, {0, 0, 0}},
      {"an encrypted mention counts once decrypted",
       {sync_of({encrypted("$e", kBob)}), later({{"$e", decrypted("$e", kBob, text("$e", kBob, "hi Mina"))}})},
       {1, 1, 1}},
      {"an encrypted reaction decrypted later is no message",
       {sync_of({encrypted("$e", kBob)}),
        later({{"$e", decrypted("$e", kBob,
                                event("$e", kBob, "m.reaction",
                                      {{"m.relates_to",
                                        {{"rel_type", "m.annotation"}, {"event_id", "$x"}, {"key", "+1"}}}}))}})},
       {0, 0, 0}},
      {"an encrypted event read before it decrypts never counts",
       {sync_of({encrypted("$e", kBob), text("$b", kBob, "2")}, {receipt("$b")}),
        later({{"$e", decrypted("$e", kBob, text("$e", kBob, "hi Mina"))}})},
       {0, 0, 0}},
      {"an event decrypted twice counts once",
       {sync_of({encrypted("$e", kBob)}), later({{"$e", decrypted("$e", kBob, text("$e", kBob, "hi"))}}),
        later({{"$e", decrypted("$e", kBob, text("$e", kBob, "hi"))}})},
       {1, 1, 0}},
      {"our own encrypted message reads everything before it, undecrypted",
       {sync_of({text("$a", kBob, "hi"), encrypted("$e", kMe)})},
       {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(counts_after(c.steps), c.expected);
  }
}

std::vector<boost::json::object> numbered_messages(int from, int to) {
  std::vector<boost::json::object> events;
  for (int i = from; i <= to; ++i)
    events.push_back(text("$" + std::to_string(i), kBob, "message " + std::to_string(i)));
  return events;
}

TEST(UnreadCounts, OnlyTheNewestEventsKeepTheirPlace) {
  const int count = static_cast<int>(UnreadTracker::window_size) + 44;
  AccountState account = joined_account();
  apply(account, sync_of(numbered_messages(1, count)), 1);
  EXPECT_EQ(account.room(kRoom)->unread_count(), static_cast<std::uint64_t>(count));
  // Too old to place: the counts stay as they are rather than guess.
  apply(account, sync_of({}, {receipt("$20")}), 2);
  EXPECT_EQ(account.room(kRoom)->unread_count(), static_cast<std::uint64_t>(count));
  apply(account, sync_of({}, {receipt("$" + std::to_string(count - 10))}), 3);
  EXPECT_EQ(account.room(kRoom)->unread_counts(), (UnreadCounts{10, 10, 0}));
}

TEST(UnreadCounts, SurviveARestart) {
  AccountState account = joined_account();
  apply(account,
        sync_of({text("$a", kBob, "hi Mina"), encrypted("$e", kBob), text("$b", kBob, "2")}, {receipt("$later")}), 1);
  ASSERT_EQ(account.room(kRoom)->unread_counts(), (UnreadCounts{2, 2, 1}));
  ASSERT_EQ(account.room(kRoom)->awaiting_decryption().size(), 1u);

  auto restored = AccountState::from_json(account.to_json());
  ASSERT_TRUE(restored) << restored.error().chain_text();
  EXPECT_EQ(boost::json::serialize(restored->to_json()), boost::json::serialize(account.to_json()));
  const Room& room = *restored->room(kRoom);
  EXPECT_EQ(room.unread_counts(), (UnreadCounts{2, 2, 1}));
  ASSERT_EQ(room.awaiting_decryption().size(), 1u);
  EXPECT_EQ(room.awaiting_decryption()[0]->at("event_id"), "$e");

  // What was waiting goes on after the restart: the decryption, and the receipt for an event still to come.
  apply(*restored, later({{"$e", decrypted("$e", kBob, text("$e", kBob, "again", mentions({kMe})))}}), 2);
  EXPECT_EQ(restored->room(kRoom)->unread_counts(), (UnreadCounts{3, 3, 2}));
  apply(*restored, sync_of({text("$later", kBob, "3"), text("$c", kBob, "4")}), 3);
  EXPECT_EQ(restored->room(kRoom)->unread_counts(), (UnreadCounts{1, 1, 0}));
}

TEST(UnreadCounts, DamagedStoredCountsAreRefused) {
  AccountState account = joined_account();
  apply(account, sync_of({text("$a", kBob, "hi")}), 1);
  for (const auto& [field, value] : std::vector<std::pair<std::string, boost::json::value>>{
           {"messages", -1},
           {"read_seq", "x"},
           {"marks", "9"},
           {"encrypted", boost::json::array{boost::json::object{{"event_id", "$nowhere"}}}}}) {
    SCOPED_TRACE(field);
    boost::json::value stored = account.to_json();
    stored.at("rooms").at(0).at("unread").as_object()[field] = value;
    auto restored = AccountState::from_json(stored);
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().chain_text().find("unread"), std::string::npos) << restored.error().chain_text();
  }
}

TEST(UnreadCounts, AreTheClientsOwnAndEndWithTheMembership) {
  AccountState account = joined_account();
  auto response = sync::parse_response(
      R"({"next_batch": "n1", "rooms": {"join": {"!r:x": {
        "timeline": {"events": [{"event_id": "$a", "sender": "@bob:x", "type": "m.room.message",
                                 "origin_server_ts": 1, "content": {"msgtype": "m.text", "body": "hi"}}]},
        "unread_notifications": {"notification_count": 7, "highlight_count": 3}}}}})");
  ASSERT_TRUE(response) << response.error().chain_text();
  account.apply(*response);
  const Room& room = *account.room(kRoom);
  EXPECT_EQ(room.unread_counts(), (UnreadCounts{1, 1, 0}));
  EXPECT_EQ(room.server_notification_count(), 7);
  EXPECT_EQ(room.server_highlight_count(), 3);

  auto left = sync::parse_response(R"({"next_batch": "n2", "rooms": {"leave": {"!r:x": {}}}})");
  ASSERT_TRUE(left);
  account.apply(*left);
  EXPECT_EQ(account.room(kRoom)->unread_counts(), (UnreadCounts{}));
}

}  // namespace
}  // namespace zirk::matrix::room
