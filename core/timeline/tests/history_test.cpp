/*
 * Exercises read_room_history, which gathers a room's rows into one list. Bob posts, Alice syncs
 * with a small timeline limit so that older events stay on the server, and the read then has to
 * page back for them. The cases cover a complete read, one that runs out of pages, and rooms that
 * hold no messages, are unknown or answer with errors.
 */
#include <gtest/gtest.h>

#include "core/timeline/history.hpp"
#include "timeline_fixture.hpp"

namespace zirk::core::timeline {
namespace {

using testing::bodies;
using testing::messages;

class RoomHistoryTest : public testing::TwoUsers {};

TEST_F(RoomHistoryTest, ReadsTheWholeHistoryOldestFirst) {
  const auto room = shared_room();
  std::vector<std::string> sent;
  for (int i = 0; i < 250; ++i) {
    sent.push_back("message " + std::to_string(i));
    send_text(*bob, room, sent.back());
  }
  // With a limit of three, nearly all of the 250 messages can reach Alice only by paging back.
  sync(*alice, R"({"room":{"timeline":{"limit":3}}})");

  auto history = run(read_room_history(*alice, room));
  ASSERT_TRUE(history) << history.error().chain_text();
  EXPECT_EQ(bodies(*history), sent);
  ASSERT_FALSE(history->empty());
  EXPECT_TRUE(std::holds_alternative<TimelineStartRow>(*history->front()));
}

TEST_F(RoomHistoryTest, AHistoryCutShortIsAnError) {
  const auto room = shared_room();
  // Twenty events more than one page holds, so the single page allowed below cannot reach the
  // start.
  for (int i = 0; i < history_page_events + 20; ++i)
    send_text(*bob, room, "message " + std::to_string(i));
  sync(*alice, R"({"room":{"timeline":{"limit":1}}})");

  auto history = run(read_room_history(*alice, room, 1));
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().chain_text(),
            "history not read completely: the start of the room was not reached within 1 pages");
}

TEST_F(RoomHistoryTest, FailuresAndRoomsWithoutMessages) {
  const auto quiet = shared_room();
  sync(*alice);
  auto only_state = run(read_room_history(*alice, quiet));
  ASSERT_TRUE(only_state) << only_state.error().chain_text();
  EXPECT_TRUE(messages(*only_state).empty());

  auto unknown = run(read_room_history(*alice, "!gone:localhost"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain_text(), "unknown room !gone:localhost");

  // Only GETs below the rooms path fail, so the POST and PUT calls that stage the room still work.
  server.inject_fault({.path_prefix = "/_matrix/client/v3/rooms/", .method = "GET", .count = 3, .status = 500});
  const auto busy = shared_room();
  send_text(*bob, busy, "hello");
  sync(*alice, R"({"room":{"timeline":{"limit":1}}})");
  auto failed = run(read_room_history(*alice, busy));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().http_status, std::nullopt);
}

}  // namespace
}  // namespace zirk::core::timeline
