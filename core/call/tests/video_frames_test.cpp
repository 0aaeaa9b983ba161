/*
 * Exercises the frame store through its public calls: numbering per key, shared data, removal,
 * refused sizes, and a writer and a reader running at once. `planes` builds a buffer of exactly
 * the size the store demands, so a test that wants a refusal has to pass other dimensions or no
 * data.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/call/video_frames.hpp"

namespace zirk::core {
namespace {

std::shared_ptr<const std::string> planes(std::uint32_t width, std::uint32_t height, char fill = 'x') {
  return std::make_shared<const std::string>(i420_size(width, height), fill);
}

TEST(VideoFrames, PlaneSizesRoundChromaUp) {
  // Each chroma plane of a 5 x 3 frame is 3 x 2 = 6 bytes. In the last check a chroma side is
  // 0x80000000, which a 32-bit width + 1 would have turned into 0.
  EXPECT_EQ(i420_size(5, 3), 15u + 6 + 6);
  EXPECT_EQ(i420_size(4, 2), 8u + 2 + 2);
  EXPECT_EQ(i420_size(1, 1), 3u);
  EXPECT_EQ(i420_size(0xFFFFFFFF, 0xFFFFFFFF), 0xFFFFFFFFull * 0xFFFFFFFF + 2 * 0x80000000ull * 0x80000000);
}

TEST(VideoFrames, NewestFramePerKeyNumberedFromOne) {
  VideoFrameStore store;
  EXPECT_FALSE(store.latest("@a:x").has_value());
  EXPECT_EQ(store.store("@a:x", 5, 3, planes(5, 3, 'a')).value(), 1u);
  // This key begins with the camera's key but must be counted on its own.
  EXPECT_EQ(store.store("@a:x#screen", 2, 2, planes(2, 2)).value(), 1u);
  auto second = planes(5, 3, 'b');
  EXPECT_EQ(store.store("@a:x", 5, 3, second).value(), 2u);

  auto frame = store.latest("@a:x");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->seq, 2u);
  EXPECT_EQ(frame->width, 5u);
  EXPECT_EQ(frame->height, 3u);
  EXPECT_EQ(frame->data.get(), second.get()) << "the data is shared, not copied";
  EXPECT_EQ(store.latest("@a:x#screen")->seq, 1u);
}

TEST(VideoFrames, RemovedKeyStartsCountingAgainOthersGoOn) {
  VideoFrameStore store;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store.store("k", 2, 2, planes(2, 2)).has_value());
    ASSERT_TRUE(store.store("other", 2, 2, planes(2, 2)).has_value());
  }
  store.remove("k");
  // Removing a key that was never stored has no effect.
  store.remove("unknown");
  EXPECT_FALSE(store.latest("k").has_value());
  EXPECT_FALSE(store.latest("unknown").has_value());
  EXPECT_EQ(store.latest("other")->seq, 3u);

  EXPECT_EQ(store.store("k", 2, 2, planes(2, 2)).value(), 1u);
  EXPECT_EQ(store.store("k", 2, 2, planes(2, 2)).value(), 2u);
  EXPECT_EQ(store.latest("k")->seq, 2u);
  EXPECT_EQ(store.store("other", 2, 2, planes(2, 2)).value(), 4u);
}

TEST(VideoFrames, FramesThatDoNotMatchTheirSizeAreRefused) {
  VideoFrameStore store;
  // An empty buffer is exactly `i420_size(0, 2)`, so only the separate check for zero dimensions
  // can refuse it.
  EXPECT_FALSE(store.store("k", 0, 2, std::make_shared<const std::string>()).has_value());
  // The buffer holds 10 + 2 * 3 * 1 = 16 bytes where 27 are needed.
  EXPECT_FALSE(store.store("k", 5, 3, planes(5, 2)).has_value());
  EXPECT_FALSE(store.store("k", 5, 3, nullptr).has_value());
  EXPECT_FALSE(store.latest("k").has_value());
}

TEST(VideoFrames, WritersAndReadersOnOtherThreads) {
  VideoFrameStore store;
  std::thread writer([&] {
    for (int i = 0; i < 500; ++i)
      ASSERT_TRUE(store.store("k", 2, 2, planes(2, 2)).has_value());
  });
  std::uint64_t last = 0;
  for (int i = 0; i < 500; ++i) {
    // The reader may run before the first store and find nothing. It may also see a number twice
    // or skip some, but never see one go down.
    if (auto frame = store.latest("k")) {
      EXPECT_GE(frame->seq, last);
      EXPECT_EQ(frame->data->size(), 6u);
      last = frame->seq;
    }
  }
  writer.join();
  // Only after the join is the writer's last frame certain to be stored.
  EXPECT_EQ(store.latest("k")->seq, 500u);
}

}  // namespace
}  // namespace zirk::core
