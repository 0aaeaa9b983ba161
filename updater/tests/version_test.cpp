/*
 * Checks version parsing and ordering through parse_version and the <=> operator: one full parse,
 * a list of malformed texts, and a ranked list compared pairwise.
 */
#include "updater/version.hpp"

#include <gtest/gtest.h>

namespace zirk::updater {
namespace {

TEST(VersionTest, ParsesEveryPart) {
  // The leading zeros in "007" are allowed because this is build metadata; a numeric pre-release
  // identifier such as "01" is refused below.
  auto version = parse_version("10.20.30-rc.1.x-y+build.007");
  ASSERT_TRUE(version) << version.error().chain_text();
  EXPECT_EQ(version->major, 10u);
  EXPECT_EQ(version->minor, 20u);
  EXPECT_EQ(version->patch, 30u);
  EXPECT_EQ(version->pre_release, "rc.1.x-y");
  EXPECT_EQ(version->build, "build.007");
}

TEST(VersionTest, RefusesWhatSemanticVersioningDoesNotAllow) {
  // The last entry's major number is 2^64, one more than an unsigned 64-bit integer can hold.
  for (const char* text :
       {"v0.1.2", "0.1", "0.1.2.3", " 0.1.2", "0.1.2 ", "01.1.2", "0.01.2", "0.1.02", "0.1.2-", "0.1.2+", "0.1.2-rc..1",
        "0.1.2-01", "0.1.2-rc_1", "0.1.2+build!", "0..2", "", "-1.0.0", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_version(text));
  }
}

// Each version ranks strictly above the one before it.
TEST(VersionTest, OrdersByPrecedenceThenBuildMetadata) {
  // Numeric identifiers compare by value, so beta.2 precedes beta.11. Semantic Versioning ignores
  // build metadata in precedence; here it breaks ties, so 0.1.2 ranks below 0.1.2+7.
  const char* ascending[] = {"0.1.2-rc.1", "0.1.2",        "0.1.2+7",       "0.1.2+7.1",     "0.1.2+alpha",
                             "0.1.3",      "0.2.0",        "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
                             "2.0.0",      "10.0.0"};
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
      const auto a = parse_version(ascending[i]);
      const auto b = parse_version(ascending[j]);
      ASSERT_TRUE(a && b);
      // Index order is the expected result, covering both directions and equality when i == j.
      EXPECT_EQ(*a <=> *b, i <=> j);
    }
  }
}

}  // namespace
}  // namespace zirk::updater
