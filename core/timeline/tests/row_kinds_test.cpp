/*
 * Stages one room with many kinds of message and state event, then checks the rows Alice's
 * timeline makes of them. The events come from plain client requests or are injected into the
 * server, and one sync follows once all are in place. The timeline is then paged back to the
 * room's start, and messages and state notices are compared as two separate lists. Both
 * comparisons depend on order, so a new event in the staging part needs its expected entry at the
 * matching position.
 */
#include <gtest/gtest.h>

#include "core/timeline/actions.hpp"
#include "core/timeline/timeline.hpp"
#include "timeline_fixture.hpp"

namespace zirk::core::timeline {
namespace {

using matrix::http::Method;
using matrix::http::path_segment;
using testing::messages;

class RowKindsTest : public testing::TwoUsers {
 protected:
  // Escapes the room ID as one path segment but appends the rest as it stands, so callers must
  // escape any variable part of it themselves.
  std::string room_path(const std::string& room, const std::string& rest) {
    return "/rooms/" + path_segment(room) + rest;
  }
  // The counter is shared with the fixture's send(), and the different prefix, "k" against "t",
  // also keeps the transaction IDs of the two apart.
  std::string send_event(matrix::client::Client& client, const std::string& room, const std::string& type,
                         boost::json::object content) {
    auto answer =
        call(client, Method::put, room_path(room, "/send/" + type + "/k" + std::to_string(++txn_)), std::move(content));
    return std::string(answer.at("event_id").as_string());
  }
  // An empty key leaves the path ending in a slash, as in "/state/m.room.name/", which addresses
  // the state event with the empty state key.
  void put_state(matrix::client::Client& client, const std::string& room, const std::string& type,
                 const std::string& key, boost::json::object content) {
    call(client, Method::put, room_path(room, "/state/" + type + "/" + path_segment(key)), std::move(content));
  }
};

TEST_F(RowKindsTest, EveryKindOfEventFromTheServer) {
  ASSERT_TRUE(server.create_user("carol", "carol-password"));
  // Carol's store gets a subdirectory of its own, because each client needs a separate store.
  auto carol = login("carol", alice_dir.path() / "carol");
  const auto room = shared_room();
  const std::string carol_id = "@carol:localhost";

  // This event ID is kept because the fully-read marker is set on it later and must show right
  // after its row.
  const auto first = send_text(*bob, room, "plain words");
  send(*bob, room, {{"msgtype", "m.emote"}, {"body", "waves"}});
  send(*bob, room, {{"msgtype", "m.notice"}, {"body", "a bot speaks"}});
  send(*bob, room, {{"msgtype", "m.key.verification.request"}, {"body", "verify me"}});
  send(*bob, room, {{"msgtype", "m.location"}, {"body", "here"}, {"geo_uri", "geo:1,2"}});
  // Body and filename differ on purpose: the expected row carries the filename, while the sticker
  // below, which has none, is named by its body.
  send(*bob, room,
       {{"msgtype", "m.file"},
        {"body", "report.pdf"},
        {"filename", "annual report.pdf"},
        {"url", "mxc://localhost/report"},
        {"info", {{"mimetype", "application/pdf"}, {"size", 1234}}}});
  send_event(*bob, room, "m.sticker",
             {{"body", "thumbs up"}, {"url", "mxc://localhost/sticker"}, {"info", {{"mimetype", "image/png"}}}});
  send_event(*bob, room, "org.matrix.msc3381.poll.start", {{"body", "poll"}});
  // No client holds a key for this made-up session, so the event has to end as an undecryptable
  // row.
  ASSERT_TRUE(server.inject_event(room, "@bob:localhost", "m.room.encrypted",
                                  {{"algorithm", "m.megolm.v1.aes-sha2"},
                                   {"ciphertext", "AwgAEnAC"},
                                   {"session_id", "unknown-session"},
                                   {"sender_key", "key"},
                                   {"device_id", "BOBDEVICE"}}));

  put_state(*alice, room, "m.room.name", "", {{"name", "Lounge 2"}});
  put_state(*alice, room, "m.room.topic", "", {{"topic", "Cats"}});
  call(*bob, Method::put, "/profile/" + path_segment("@bob:localhost") + "/displayname", {{"displayname", "Bobby"}});
  // The notices depend on Carol's membership before each change, not only on the new one. A leave
  // after an invite reads as declined, a kick after a join as removed, and a kick after an invite
  // as revoked.
  call(*alice, Method::post, room_path(room, "/invite"), {{"user_id", carol_id}});
  call(carol, Method::post, room_path(room, "/leave"));
  call(*alice, Method::post, room_path(room, "/invite"), {{"user_id", carol_id}});
  call(carol, Method::post, "/join/" + path_segment(room));
  call(*alice, Method::post, room_path(room, "/kick"), {{"user_id", carol_id}});
  call(*alice, Method::post, room_path(room, "/invite"), {{"user_id", carol_id}});
  call(*alice, Method::post, room_path(room, "/kick"), {{"user_id", carol_id}});
  // The test server has no ban endpoint: stage the bans as the server would record them.
  ASSERT_TRUE(server.inject_event(room, "@alice:localhost", "m.room.member", {{"membership", "ban"}}, carol_id));
  // The same "leave" membership that a kick produces reads as an unban here, because a ban comes
  // before it.
  ASSERT_TRUE(server.inject_event(room, "@alice:localhost", "m.room.member", {{"membership", "leave"}}, carol_id));
  // Encryption is turned on before the last message, which still goes out as a plain request and
  // so arrives unencrypted in an encrypted room.
  put_state(*alice, room, "m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}});
  send_text(*bob, room, "in the clear");
  call(*alice, Method::post, room_path(room, "/read_markers"), {{"m.fully_read", first}});
  sync(*alice);

  auto opened = run(open_timeline(*alice, room));
  ASSERT_TRUE(opened) << opened.error().chain_text();
  // A page's value turns true once the start of the room is reached; an error ends the test
  // through the assertion.
  for (bool reached = false; !reached;) {
    auto page = run(paginate_back(opened->timeline, 50));
    ASSERT_TRUE(page) << page.error().chain_text();
    reached = *page;
  }
  ASSERT_TRUE(wait_for(opened->rows, [](const TimelineRows& list) {
    return !list.empty() && std::holds_alternative<TimelineStartRow>(*list.front());
  }));
  // Copying the list keeps its rows alive for the raw pointers that messages() returns below.
  const auto rows = *opened->rows.borrow();

  std::vector<MessageKind> kinds;
  for (const auto* row : messages(rows))
    kinds.push_back(row->kind);
  // The expected entries wrap these in pointers of their own, so the comparison could not hold if
  // MediaInfo compared its sources by address.
  const MediaSource file_source{"mxc://localhost/report", std::nullopt};
  const MediaSource sticker_source{"mxc://localhost/sticker", std::nullopt};
  const std::vector<MessageKind> expected_kinds = {
      TextMessage{"plain words"},
      EmoteMessage{"waves"},
      NoticeMessage{"a bot speaks"},
      NoticeMessage{"Requested a verification"},
      UnsupportedMessage{"m.location"},
      MediaInfo{1234, "annual report.pdf", "application/pdf", std::make_shared<const MediaSource>(file_source),
                MediaKind::file},
      MediaInfo{std::nullopt, "thumbs up", "image/png", std::make_shared<const MediaSource>(sticker_source),
                MediaKind::sticker},
      UnsupportedMessage{"poll"},
      UndecryptableMessage{},
      TextMessage{"in the clear"},
  };
  EXPECT_EQ(kinds, expected_kinds);

  std::vector<std::string> notices;
  for (const auto& row : rows)
    if (const auto* notice = std::get_if<StateNoticeRow>(&*row)) notices.push_back(notice->text);
  // Names are those in force at each event: bob joins as "bob" although he is "Bobby" by the time
  // the rows are read.
  const std::vector<std::string> expected_notices = {
      "alice created the room",
      "alice joined",
      "alice renamed the channel to Lounge",
      "bob joined",
      "alice renamed the channel to Lounge 2",
      "alice changed the topic: Cats",
      "bob is now known as Bobby",
      "alice invited carol",
      "carol declined the invite",
      "alice invited carol",
      "carol joined",
      "alice removed carol",
      "alice invited carol",
      "alice revoked the invite for carol",
      "alice banned carol",
      "alice unbanned carol",
      "alice turned on end-to-end encryption",
  };
  EXPECT_EQ(notices, expected_notices);

  // Index 8 is the undecryptable message: plain text is 0, the file 5, the sticker 6, the poll 7,
  // and the clear message comes last at 9.
  const auto all = messages(rows);
  EXPECT_TRUE(all[8]->encrypted);
  EXPECT_FALSE(all[8]->shield.has_value());
  // Once the room is encrypted, what came in the clear, before as after, says so.
  EXPECT_EQ(all.back()->shield, "Not encrypted.");
  EXPECT_EQ(all.front()->shield, "Not encrypted.");
  EXPECT_FALSE(all.back()->encrypted);
  // The start row takes index 0, so the first day divider follows it directly.
  EXPECT_TRUE(std::holds_alternative<DayDividerRow>(*rows[1]));
  auto marker = std::find_if(rows.begin(), rows.end(),
                             [](const SharedRow& row) { return std::holds_alternative<ReadMarkerRow>(*row); });
  ASSERT_NE(marker, rows.end());
  // The row before the marker is read next, which needs the marker not to be the first row.
  ASSERT_NE(marker, rows.begin());
  EXPECT_EQ(row_id(*(marker - 1)), first);
}

}  // namespace
}  // namespace zirk::core::timeline
