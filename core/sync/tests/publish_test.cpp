/*
 * Pins the order sort_room_summaries gives and tells which publish calls wake a receiver. The
 * fixture holds both ends of a watch channel, and announced() reports a pending change and marks
 * it seen. Tests therefore call it between two publishes, so that a wake-up can be put down to the
 * second one.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/sync/publish.hpp"
#include "core/sync/room_list.hpp"

namespace zirk::core::sync {
namespace {

RoomSummary room(std::string id, std::string name, bool is_space = false) {
  RoomSummary summary;
  summary.room_id = std::move(id);
  summary.name = std::move(name);
  summary.is_space = is_space;
  return summary;
}

std::vector<std::string> ids(const std::vector<RoomSummary>& rooms) {
  std::vector<std::string> out;
  for (const auto& r : rooms)
    out.push_back(r.room_id);
  return out;
}

TEST(SortRoomSummaries, ServersFirstThenLowerCasedNamesStably) {
  struct Case {
    const char* name;
    std::vector<RoomSummary> rooms;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"server before channel", {room("!a", "alpha"), room("!z", "zeta", true)}, {"!z", "!a"}},
      {"case is ignored", {room("!g", "gamma"), room("!b", "Beta"), room("!a", "alpha")}, {"!a", "!b", "!g"}},
      {"equal keys keep their order", {room("!2", "team"), room("!1", "Team")}, {"!2", "!1"}},
      {"prefix first", {room("!o", "devops"), room("!d", "dev")}, {"!d", "!o"}},
      {"empty rooms keep their order", {room("!y", "Empty Room"), room("!x", "Empty Room")}, {"!y", "!x"}},
      // Full lower-casing: U+0130 becomes "i" and a combining dot, which sorts after a plain "i".
      {"full lower-casing", {room("!dot", "\u0130x"), room("!i", "iz")}, {"!i", "!dot"}},
      {"code point order", {room("!e", "\u00e9"), room("!z", "z")}, {"!z", "!e"}},
      {"one room", {room("!a", "a")}, {"!a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const and the sort works in place, so it gets a copy.
    auto rooms = c.rooms;
    sort_room_summaries(rooms);
    EXPECT_EQ(ids(rooms), c.order);
  }
}

class PublishTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  // Must be declared before the two references below, since members are initialized in order and
  // both refer into this pair.
  std::pair<SyncSender, runtime::WatchReceiver<SyncState>> channel = runtime::watch_channel(SyncState{});
  SyncSender& sender = channel.first;
  runtime::WatchReceiver<SyncState>& receiver = channel.second;

  // Whether a wait for a change completes at once (marking the change seen); a wait that would block is cancelled.
  bool announced() {
    bool woke = false;
    boost::asio::cancellation_signal cancel;
    // The lambda itself is handed over, not its awaitable, so co_spawn keeps the captures alive
    // while the coroutine runs. The empty handler swallows the exception a cancelled wait may end
    // with.
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { woke = static_cast<bool>(co_await receiver.changed()); },
        boost::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
    // poll runs only what is ready, so a pending change sets woke while a wait without one stays
    // suspended. A context that ran out of work stays stopped, hence the restart before each use.
    io.restart();
    io.poll();
    cancel.emit(boost::asio::cancellation_type::terminal);
    io.restart();
    // Runs until the cancelled wait has unwound. The coroutine refers to locals of this call, so
    // it must not outlive it.
    io.run();
    return woke;
  }
};

TEST_F(PublishTest, FreshChannelHoldsTheEmptyConnectingState) {
  EXPECT_EQ(*receiver.borrow(), SyncState{});
  EXPECT_TRUE(std::holds_alternative<Connecting>(receiver.borrow()->status));
  // The value a channel starts with does not count as a change.
  EXPECT_FALSE(announced());
}

TEST_F(PublishTest, SyncedAnnouncesOnlyChanges) {
  const std::vector<RoomSummary> rooms = {room("!a", "a"), room("!b", "b")};
  const std::vector<InviteSummary> invites = {InviteSummary{.room_id = "!i", .name = "i"}};
  // Gives a copy of the base list with one thing altered, so each case differs from the baseline
  // in a single respect.
  auto with = [&](auto change) {
    auto changed = rooms;
    change(changed);
    return changed;
  };
  struct Case {
    const char* name;
    std::vector<RoomSummary> rooms;
    std::vector<InviteSummary> invites;
    bool announced;
  };
  const Case cases[] = {
      {"same lists", rooms, invites, false},
      {"unread count", with([](auto& r) { r[0].unread_count = 1; }), invites, true},
      {"last message", with([](auto& r) { r[1].last_message = LastMessage{.body = "hi"}; }), invites, true},
      {"name", with([](auto& r) { r[0].name = "A"; }), invites, true},
      {"swapped", with([](auto& r) { std::swap(r[0], r[1]); }), invites, true},
      {"invite inviter", rooms, {InviteSummary{.room_id = "!i", .name = "i", .inviter = "Bob"}}, true},
      {"invite dropped", rooms, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the state back to the baseline after the previous case. The wake-up it may cause is
    // used up next, so the checks below see the second publish alone.
    publish_synced(sender, rooms, invites);
    (void)announced();
    // The returned flag and the wake-up must agree.
    EXPECT_EQ(publish_synced(sender, c.rooms, c.invites), c.announced);
    EXPECT_EQ(announced(), c.announced);
    EXPECT_EQ(receiver.borrow()->rooms, c.rooms);
    EXPECT_EQ(receiver.borrow()->invites, c.invites);
  }
}

TEST_F(PublishTest, OnlineAfterOfflineIsAnnouncedWithTheSameLists) {
  const std::vector<RoomSummary> rooms = {room("!a", "a")};
  EXPECT_TRUE(publish_synced(sender, rooms, {}));
  publish_offline(sender, Error("connection refused").context("syncing"));
  EXPECT_TRUE(announced());
  EXPECT_EQ(receiver.borrow()->status, SyncStatus(Offline{"syncing: connection refused"}));
  EXPECT_EQ(receiver.borrow()->rooms, rooms);
  // The lists are the same as before; the step from Offline to Online is what counts as the
  // change.
  EXPECT_TRUE(publish_synced(sender, rooms, {}));
  EXPECT_TRUE(announced());
}

TEST_F(PublishTest, OfflineWithTheSameTextIsAnnouncedTwice) {
  publish_offline(sender, Error("down"));
  EXPECT_TRUE(announced());
  // publish_offline does not compare, so even an equal state wakes the receiver.
  publish_offline(sender, Error("down"));
  EXPECT_TRUE(announced());
}

TEST_F(PublishTest, RoomsKeepTheStatus) {
  publish_rooms(sender, {room("!a", "a")}, {});
  EXPECT_TRUE(announced());
  EXPECT_TRUE(std::holds_alternative<Connecting>(receiver.borrow()->status));
  // Unlike publish_synced, publish_rooms wakes the receiver for equal lists too.
  publish_rooms(sender, {room("!a", "a")}, {});
  EXPECT_TRUE(announced());
}

TEST_F(PublishTest, SessionExpiredWakesOnceThenTheChannelCloses) {
  publish_rooms(sender, {room("!a", "a")}, {});
  (void)announced();
  {
    // Moved into this scope so that the sender is destroyed at its end, which closes the channel.
    SyncSender last = std::move(sender);
    publish_session_expired(last);
  }
  // The change made before the sender went is still delivered, once. After that there is nothing
  // more to announce, but the last state, rooms included, can still be read.
  EXPECT_TRUE(announced());
  EXPECT_FALSE(announced());
  EXPECT_TRUE(std::holds_alternative<SessionExpired>(receiver.borrow()->status));
  EXPECT_EQ(receiver.borrow()->rooms.size(), 1u);
}

}  // namespace
}  // namespace zirk::core::sync
