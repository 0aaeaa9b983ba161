/*
 * Checks the lengths and characters of random values and that repeated calls differ.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/random.hpp"

namespace zirk::random {
namespace {

TEST(RandomTest, GivesRequestedSizesAndDistinctValues) {
  EXPECT_TRUE(bytes(0).empty());
  EXPECT_EQ(bytes(32).size(), 32u);
  EXPECT_NE(bytes(32), bytes(32));

  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = alphanumeric(24);
    ASSERT_EQ(id.size(), 24u);
    for (char c : id)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    ids.insert(id);
  }
  // The set swallows a repeated id, so only 100 distinct ids can give this size.
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace zirk::random
