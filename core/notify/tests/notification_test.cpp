/*
 * Checks how message bodies are shortened and which events in a sync become notification records.
 * The fixture connects a handler on alice's client to a broadcast channel, and the tests act
 * mostly as bob. Events reach the handler only when alice syncs, so each test sends first, then
 * syncs, then drains the channel and compares the records. A shared flag, false at the start,
 * keeps the handler silent until a test sets it.
 */
#include <gtest/gtest.h>

#include "../../timeline/tests/timeline_fixture.hpp"
#include "core/notify/notification_handler.hpp"

namespace zirk::core::notify {
namespace {

using matrix::http::Method;
using matrix::http::path_segment;

// The limit is 160 scalar values, not bytes: 161 emoji take 644 bytes and are cut to 160 emoji,
// 640 bytes, plus the ellipsis. In the mixed case 1 + 159 + 3 makes 163 values, so the cut falls
// right after the last emoji and drops "xyz" whole.
TEST(TruncateBody, CutsAtScalarValuesNeverInsideOne) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // outside the Basic Multilingual Plane: one scalar value
  auto times = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += unit;
    return out;
  };
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"exactly 160", times("a", 160), times("a", 160)},
      {"161 becomes 160 and an ellipsis", times("a", 161), times("a", 160) + "…"},
      {"emoji count as one each", times(emoji, 161), times(emoji, 160) + "…"},
      {"160 emoji stay whole", times(emoji, 160), times(emoji, 160)},
      {"mixed widths", "é" + times(emoji, 159) + "xyz", "é" + times(emoji, 159) + "…"},
      {"line breaks kept", "a\nb  ", "a\nb  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_body(c.body), c.expected);
  }
}

class NotificationTest : public core::timeline::testing::TwoUsers {
 protected:
  // The base set-up comes first because the handler is installed on the client that alice points
  // to. The receiver is kept before any sync can run, so no record is sent while nobody listens.
  void SetUp() override {
    TwoUsers::SetUp();
    auto [sender, receiver] = runtime::broadcast_channel<MessageNotification>(64);
    received.emplace(std::move(receiver));
    install_notification_handler(*alice, std::move(sender), first_sync_done);
  }

  // Takes what is already queued without waiting, so it must follow the sync whose records are
  // wanted. It stops at an empty channel or at the first item that is not a record.
  std::vector<MessageNotification> drain() {
    std::vector<MessageNotification> out;
    while (auto item = received->try_recv()) {
      if (auto* record = std::get_if<MessageNotification>(&*item))
        out.push_back(std::move(*record));
      else
        break;
    }
    return out;
  }

  // Shared with the handler, so a test can change it after the handler is installed.
  std::shared_ptr<std::atomic<bool>> first_sync_done = std::make_shared<std::atomic<bool>>(false);
  std::optional<runtime::BroadcastReceiver<MessageNotification>> received;
};

TEST_F(NotificationTest, SilentUntilTheFirstSyncThenOtherUsersMessages) {
  const auto room = shared_room({{"preset", "public_chat"}, {"name", "Lounge"}});
  send_text(*bob, room, "missed while away");
  sync(*alice);
  // The message was synced while the flag was false. It is dropped rather than postponed: the
  // count of four further down would be five if it came back.
  EXPECT_TRUE(drain().empty());
  first_sync_done->store(true);

  send_text(*bob, room, "hello alice");
  send(*bob, room, {{"msgtype", "m.image"}, {"body", "cat.png"}, {"url", "mxc://localhost/cat"}});
  send(*bob, room, {{"msgtype", "m.file"}, {"body", "report.pdf"}, {"url", "mxc://localhost/report"}});
  // A text message without a body, and the next one whose body is a number, must give no record
  // and must not stop the events after them.
  send(*bob, room, {{"msgtype", "m.text"}});
  send(*bob, room, {{"msgtype", "m.text"}, {"body", 42}});
  send_text(*alice, room, "my own words");
  // Alice's client has no encryption: the event reaches the handler as it came.
  inject_undecryptable(room);
  call(*bob, Method::put, "/rooms/" + path_segment(room) + "/send/m.reaction/r1",
       {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$x"}, {"key", "+1"}}}});
  sync(*alice);

  const auto records = drain();
  // Eight events were sent since the flag was set. The two malformed texts, alice's own message
  // and the reaction drop out, which leaves four.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], (MessageNotification{room, "Lounge", "bob", "hello alice", false, true}));
  EXPECT_EQ(records[1].body, "sent an image");
  EXPECT_EQ(records[2].body, "sent a file");
  EXPECT_EQ(records[3].body, "sent an encrypted message");
}

TEST_F(NotificationTest, FollowsPushRulesAndDirectMessages) {
  first_sync_done->store(true);
  // Three members: the default rules notify without a sound.
  ASSERT_TRUE(server.create_user("carol", "carol-password"));
  auto carol = login("carol", alice_dir.path() / "carol");
  const auto group = shared_room({{"preset", "public_chat"}, {"name", "Group"}});
  call(carol, Method::post, "/join/" + path_segment(group));
  const auto muted = shared_room({{"preset", "public_chat"}, {"name", "Muted"}});
  const auto direct = shared_room(
      {{"preset", "trusted_private_chat"}, {"is_direct", true}, {"invite", boost::json::array{"@bob:localhost"}}});
  call(*alice, Method::put, "/user/" + path_segment("@alice:localhost") + "/account_data/m.direct",
       {{"@bob:localhost", boost::json::array{boost::json::value(direct)}}});
  boost::json::object mute_rule{
      {"rule_id", muted}, {"default", false}, {"enabled", true}, {"actions", boost::json::array{}}};
  // The rule's ID is the room's ID and its action list is empty, which silences that room alone;
  // the other two rooms must still notify.
  call(*alice, Method::put, "/user/" + path_segment("@alice:localhost") + "/account_data/m.push_rules",
       {{"global", {{"room", boost::json::array{mute_rule}}}}});
  sync(*alice);
  // Throws away whatever the set-up produced, so the count below covers only what bob does next.
  drain();

  // The new name arrives in the same sync as the messages, and the record must already carry
  // "Bobby".
  call(*bob, Method::put, "/profile/" + path_segment("@bob:localhost") + "/displayname", {{"displayname", "Bobby"}});
  send_text(*bob, group, "to the group");
  send_text(*bob, muted, "into the void");
  send_text(*bob, direct, "just us");
  // An invitation never notifies, whatever the rules say.
  auto invite_room = call(*bob, Method::post, "/createRoom", {{"invite", boost::json::array{"@alice:localhost"}}});
  (void)invite_room;
  sync(*alice);

  // A sync response lists its rooms in no order of sending.
  auto records = drain();
  ASSERT_EQ(records.size(), 2u);
  // Exactly two records are certain here, so one swap is enough to put the group's record first.
  if (records[0].room_id != group) std::swap(records[0], records[1]);
  EXPECT_EQ(records[0], (MessageNotification{group, "Group", "Bobby", "to the group", false, false}));
  EXPECT_EQ(records[1].room_id, direct);
  EXPECT_EQ(records[1].body, "just us");
  EXPECT_TRUE(records[1].is_direct);
  EXPECT_TRUE(records[1].play_sound);
}

}  // namespace
}  // namespace zirk::core::notify
