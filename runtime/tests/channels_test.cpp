/*
 * Exercises the watch, broadcast and oneshot channels through their public ends. Single-step cases
 * drive a receive with `block_on`, and prove that nothing arrives by letting a `timeout` of
 * `settle` expire. The threaded cases run receivers on a local io_context while a writer thread
 * sends. There the writer owns the only sender, so its end closes the channel, finishes the
 * receiving coroutines and lets `run()` return.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "block_on.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace zirk::runtime {
namespace {

using boost::asio::awaitable;
using test_support::block_on;

// Long enough for a wake-up that is due to have happened; these waits are expected to time out.
constexpr auto settle = std::chrono::milliseconds(20);

template <class T>
bool timed_out(const Result<T>& result) {
  // Success and failures of another kind both give false, so a closed channel is not taken for a
  // quiet one.
  return !result && result.error().transport == TransportKind::timeout;
}

TEST(Watch, FreshReceiverHasSeenTheInitialValue) {
  auto [sender, receiver] = watch_channel(std::string("initial"));
  EXPECT_EQ(*receiver.borrow(), "initial");
  // Version and position are both 0, so `changed` has to wait.
  EXPECT_TRUE(timed_out(block_on(timeout(settle, receiver.changed()))));

  ASSERT_TRUE(sender.send("second"));
  // The send came before this wait: version 1 against position 0 completes it at once, with no
  // wake-up needed.
  EXPECT_TRUE(block_on(receiver.changed()));
  EXPECT_EQ(*receiver.borrow(), "second");
  // A cancelled wait above left nothing behind: the next one waits again.
  EXPECT_TRUE(timed_out(block_on(timeout(settle, receiver.changed()))));
}

TEST(Watch, SenderOnAnotherThreadWakesAWaitingReceiverWithoutLosingTheLastValue) {
  constexpr int last = 2000;
  auto [sender, receiver] = watch_channel(0);
  boost::asio::io_context main;
  std::vector<int> seen;
  Status end;
  // The coroutine gets its own copy of the receiver, held in the function object that co_spawn
  // keeps while the coroutine runs.
  boost::asio::co_spawn(
      main,
      [&, receiver = receiver]() mutable -> awaitable<void> {
        for (;;) {
          end = co_await receiver.changed();
          if (!end) co_return;
          // Several sends can fall between two turns of this loop. `borrow` then reads the newest
          // value and marks it seen, so `seen` may skip numbers but does not go backwards.
          seen.push_back(*receiver.borrow());
        }
      },
      boost::asio::detached);
  // The sender is moved in, so the channel closes when the thread's function is destroyed. A
  // sender left in the test would keep the loop above waiting and `run()` from returning.
  std::thread writer([sender = std::move(sender)]() mutable {
    for (int i = 1; i <= last; ++i)
      (void)sender.send(i);
  });
  main.run();
  writer.join();
  ASSERT_FALSE(seen.empty());
  // `changed` compares versions before it looks at `closed`, so the last value gets through even
  // when the close is already visible.
  EXPECT_EQ(seen.back(), last);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().chain_text(), "channel closed");
}

TEST(Watch, ClosedAfterTheLastValueIsSeen) {
  auto [sender, receiver] = watch_channel(1);
  // Two senders now; dropping the first leaves a count of 1, so the wait below times out instead
  // of reporting a close.
  auto second_sender = sender;
  { auto gone = std::move(sender); }
  EXPECT_TRUE(timed_out(block_on(timeout(settle, receiver.changed()))));
  ASSERT_TRUE(second_sender.send(2));
  { auto gone = std::move(second_sender); }
  // The channel is closed by now, but version 1 is still ahead of position 0, so the unseen value
  // is reported first.
  EXPECT_TRUE(block_on(receiver.changed()));
  auto status = block_on(receiver.changed());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain_text(), "channel closed");
  // The receiver shares ownership of the state, so the value outlives the senders.
  EXPECT_EQ(*receiver.borrow(), 2);
}

TEST(Watch, ReceiversAreCountedAndClonesStartWhereTheOriginalIs) {
  auto [sender, receiver] = watch_channel(0);
  ASSERT_TRUE(sender.send(1));
  // The clone copies position 0 while the version is 1, so each of the two has the same change
  // still to see.
  auto clone = receiver;
  EXPECT_EQ(sender.receiver_count(), 2u);
  EXPECT_TRUE(block_on(clone.changed()));
  EXPECT_TRUE(block_on(receiver.changed()));
  { auto gone = std::move(clone); }
  { auto gone = std::move(receiver); }
  // Each move leaves an empty receiver that no longer counts, so the count falls from 2 to 0
  // exactly once per receiver.
  EXPECT_TRUE(sender.is_closed());
  auto sent = sender.send(2);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().chain_text(), "no receivers");
}

TEST(Watch, ModificationAnnouncedOnlyWhenItSaysSo) {
  auto [sender, receiver] = watch_channel(std::vector<int>{});
  // The element is stored, but returning false leaves the version at 0 and wakes nobody.
  EXPECT_FALSE(sender.send_modify([](std::vector<int>& v) {
    v.push_back(1);
    return false;
  }));
  EXPECT_TRUE(timed_out(block_on(timeout(settle, receiver.changed()))));
  // An unannounced change is still visible to whoever reads the value.
  EXPECT_EQ(receiver.borrow()->size(), 1u);
  // A modifier returning void always announces, which takes the version to 1.
  sender.send_modify([](std::vector<int>& v) { v.push_back(2); });
  EXPECT_TRUE(block_on(receiver.changed()));
  EXPECT_EQ(*receiver.borrow(), (std::vector<int>{1, 2}));
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedAndGoesOnWithTheOldestKept) {
  auto [sender, receiver] = broadcast_channel<int>(2);
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(sender.send(i));
  // With room for 2, five sends keep 4 and 5; the receiver missed 1, 2 and 3, hence `Lagged{3}`.
  EXPECT_EQ(block_on(receiver.recv()), BroadcastItem<int>(Lagged{3}));
  EXPECT_EQ(block_on(receiver.recv()), BroadcastItem<int>(4));
  EXPECT_EQ(block_on(receiver.recv()), BroadcastItem<int>(5));
}

TEST(Broadcast, TryReceiveGivesWhatReceiveWouldWithoutWaiting) {
  auto [sender, receiver] = broadcast_channel<int>(2);
  // An empty result means nothing yet, unlike `Closed` at the end, which means nothing more will
  // come.
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(sender.send(i));
  // Three sends into room for 2 push out the value 1, so one is reported missed before 2 and 3
  // follow.
  EXPECT_EQ(receiver.try_recv(), BroadcastItem<int>(Lagged{1}));
  EXPECT_EQ(receiver.try_recv(), BroadcastItem<int>(2));
  EXPECT_EQ(receiver.try_recv(), BroadcastItem<int>(3));
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.try_recv(), BroadcastItem<int>(Closed{}));
}

TEST(Broadcast, ClosedOnlyOnceEverySenderIsGoneAndTheBufferDrained) {
  auto [sender, receiver] = broadcast_channel<int>(4);
  auto second_sender = sender;
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(second_sender.send(2));
  { auto gone = std::move(sender); }
  // One sender is left, so the channel is still open while the buffer is read.
  EXPECT_EQ(block_on(receiver.recv()), BroadcastItem<int>(1));
  { auto gone = std::move(second_sender); }
  EXPECT_EQ(block_on(receiver.recv()), BroadcastItem<int>(2));
  EXPECT_EQ(block_on(receiver.recv()), BroadcastItem<int>(Closed{}));
  // `Closed` is not consumed by being received: asking again gives the same answer.
  EXPECT_EQ(block_on(receiver.recv()), BroadcastItem<int>(Closed{}));
}

TEST(Broadcast, SendCountsReceiversAndFailsWithoutAny) {
  auto [sender, receiver] = broadcast_channel<int>(4);
  { auto gone = std::move(receiver); }
  auto sent = sender.send(1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().chain_text(), "no receivers");

  // Having run out of receivers is not final; subscribing makes the channel usable again.
  auto first = sender.subscribe();
  auto second = sender.subscribe();
  auto count = sender.send(2);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  // Subscribed after 2 was sent, so its first item is 3.
  auto late = sender.subscribe();
  ASSERT_TRUE(sender.send(3));
  EXPECT_EQ(block_on(first.recv()), BroadcastItem<int>(2));
  EXPECT_EQ(block_on(second.recv()), BroadcastItem<int>(2));
  EXPECT_EQ(block_on(late.recv()), BroadcastItem<int>(3));
}

TEST(Broadcast, CancelledReceiveConsumesNothing) {
  auto [sender, receiver] = broadcast_channel<int>(4);
  // The expired timeout cancels the receive while it waits; the 7 sent afterwards must still reach
  // the next one.
  auto waited = block_on(timeout(settle, receiver.recv()));
  ASSERT_FALSE(waited);
  ASSERT_TRUE(sender.send(7));
  EXPECT_EQ(block_on(receiver.recv()), BroadcastItem<int>(7));
}

TEST(Broadcast, EveryReceiverGetsEveryValueSentFromAnotherThread) {
  constexpr int count = 500;
  // The capacity equals the number of sends, so a slow receiver cannot lag and each can expect the
  // full sequence.
  auto [sender, first] = broadcast_channel<int>(count);
  // Subscribed before the writer starts; later it could miss the first values.
  auto second = sender.subscribe();
  boost::asio::io_context main;
  std::vector<int> got_first, got_second;
  // The references stay valid because `run()` returns only after both coroutines have ended.
  auto drain = [](BroadcastReceiver<int>& receiver, std::vector<int>& out) -> awaitable<void> {
    for (;;) {
      auto item = co_await receiver.recv();
      if (std::holds_alternative<Closed>(item)) co_return;
      // A `Lagged` item adds nothing here and would show up as a gap in the comparison below.
      if (auto* value = std::get_if<int>(&item)) out.push_back(*value);
    }
  };
  boost::asio::co_spawn(main, drain(first, got_first), boost::asio::detached);
  boost::asio::co_spawn(main, drain(second, got_second), boost::asio::detached);
  std::thread writer([sender = std::move(sender)]() mutable {
    for (int i = 0; i < count; ++i)
      (void)sender.send(i);
  });
  main.run();
  writer.join();
  std::vector<int> expected(count);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got_first, expected);
  EXPECT_EQ(got_second, expected);
}

TEST(Oneshot, DeliversTheValueOrReportsTheSenderGone) {
  auto [sender, receiver] = oneshot_channel<std::string>();
  ASSERT_TRUE(std::move(sender).send("hello"));
  auto got = block_on(receiver.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello");

  auto [unsent, waiting] = oneshot_channel<std::string>();
  // The sender may go before or during the wait in `recv`; both orders must end in "channel
  // closed".
  std::thread dropper([unsent = std::move(unsent)]() mutable { auto gone = std::move(unsent); });
  auto closed = block_on(waiting.recv());
  dropper.join();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().chain_text(), "channel closed");

  auto [orphan, gone] = oneshot_channel<int>();
  { auto dropped = std::move(gone); }
  auto sent = std::move(orphan).send(1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().chain_text(), "receiver dropped");
}

}  // namespace
}  // namespace zirk::runtime
