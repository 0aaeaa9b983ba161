/*
 * Pins the SAS codes to fixed bytes and results, so that a change in table order, bit order or
 * offsets shows up as a failure. The derivation tests run tables of cases through the public
 * functions: all bits clear, all bits set, mixed groups, and input that differs only in unused
 * bits. The last test covers input one byte too short and the full error text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "matrix/crypto/verification/sas_codes.hpp"

namespace zirk::matrix::crypto {
namespace {

// Reduces a result to its names in order, which makes a failed comparison readable.
std::vector<std::string> descriptions(const std::array<SasEmoji, 7>& emoji) {
  std::vector<std::string> names;
  for (const SasEmoji& e : emoji)
    names.emplace_back(e.description);
  return names;
}

TEST(SasEmojiTest, TableFollowsTheMatrixOrder) {
  const auto& table = sas_emoji_table();
  struct Entry {
    std::size_t index;
    const char* symbol;
    const char* description;
  };
  // Samples both ends of the table and places between them, so a row inserted or lost shifts at
  // least one sampled index. Rows 21 and 53 also cover symbols with a variation selector.
  for (const Entry& entry :
       {Entry{0, "\U0001F436", "Dog"}, Entry{1, "\U0001F431", "Cat"}, Entry{21, "\u2601\uFE0F", "Cloud"},
        Entry{36, "\U0001F44D", "Thumbs Up"}, Entry{41, "\U0001F4A1", "Light Bulb"},
        Entry{53, "\u2708\uFE0F", "Aeroplane"}, Entry{62, "\U0001F4C1", "Folder"}, Entry{63, "\U0001F4CC", "Pin"}}) {
    EXPECT_EQ(table[entry.index].symbol, entry.symbol) << entry.index;
    EXPECT_EQ(table[entry.index].description, entry.description) << entry.index;
  }
  // A repeated symbol or name collapses in its set and brings the size below 64.
  std::set<std::string_view> symbols, names;
  for (const SasEmoji& e : table) {
    symbols.insert(e.symbol);
    names.insert(e.description);
  }
  EXPECT_EQ(symbols.size(), 64u);
  EXPECT_EQ(names.size(), 64u);
}

TEST(SasEmojiTest, SevenSixBitGroupsFromTheTop) {
  struct Case {
    Bytes bytes;
    std::vector<std::string> names;
  };
  // The all-zero and all-one inputs reach the first and last row. The two final cases differ in
  // their sixth byte, 0x80 and 0xBF, whose top two bits are equal; only those two belong to the
  // seventh group.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 0}, {"Dog", "Dog", "Dog", "Dog", "Dog", "Dog", "Dog"}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {"Pin", "Pin", "Pin", "Pin", "Pin", "Pin", "Pin"}},
      // Groups 1, 2, 3, 4, 5, 6, 7.
      {{0x04, 0x20, 0xC4, 0x14, 0x61, 0xC0}, {"Cat", "Lion", "Horse", "Unicorn", "Pig", "Elephant", "Rabbit"}},
      // Groups 63, 0, 36, 41, 21, 29, 62; the last six bits and any further bytes play no part.
      {{0xFC, 0x09, 0x29, 0x55, 0xDF, 0x80}, {"Pin", "Dog", "Thumbs Up", "Light Bulb", "Cloud", "Heart", "Folder"}},
      {{0xFC, 0x09, 0x29, 0x55, 0xDF, 0xBF, 0x12},
       {"Pin", "Dog", "Thumbs Up", "Light Bulb", "Cloud", "Heart", "Folder"}},
  };
  for (const Case& c : cases) {
    auto emoji = sas_emoji(c.bytes);
    // Stops the test on an error, since the next line reads the value.
    ASSERT_TRUE(emoji) << emoji.error().chain_text();
    EXPECT_EQ(descriptions(*emoji), c.names);
  }
  // The loop compares names only, so this checks that the symbol comes along with its name.
  EXPECT_EQ((*sas_emoji(Bytes{0x04, 0x20, 0xC4, 0x14, 0x61, 0xC0}))[0].symbol, "\U0001F431");
}

TEST(SasDecimalsTest, ThirteenBitGroupsPlusAThousand) {
  struct Case {
    Bytes bytes;
    std::array<std::uint16_t, 3> numbers;
  };
  // For 0x9A and 0xC4 the first number is 154 * 32 + 24 = 4952, plus 1000 gives 5952. In the last
  // case 0x34 replaces 0x35, and both give 26 once the lowest bit is shifted out.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0}, {1000, 1000, 1000}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {9191, 9191, 9191}},
      // (B0 << 5 | B1 >> 3), ((B1 & 7) << 10 | B2 << 2 | B3 >> 6), ((B3 & 0x3F) << 7 | B4 >> 1), each + 1000.
      {{0x9A, 0xC4, 0xE1, 0x7B, 0x35}, {5952, 5997, 8578}},
      // The last bit and any further bytes play no part.
      {{0x9A, 0xC4, 0xE1, 0x7B, 0x34, 0xFF}, {5952, 5997, 8578}},
  };
  for (const Case& c : cases) {
    auto numbers = sas_decimals(c.bytes);
    ASSERT_TRUE(numbers) << numbers.error().chain_text();
    EXPECT_EQ(*numbers, c.numbers);
  }
}

TEST(SasCodesTest, TooFewBytesAreAnError) {
  // Each input is one byte below the minimum, the closest length that must fail.
  auto emoji = sas_emoji(Bytes(5, 0));
  ASSERT_FALSE(emoji);
  // The chained text puts the context before the cause, so this also pins which derivation is
  // named.
  EXPECT_EQ(emoji.error().chain_text(), "deriving the SAS emoji: need 6 SAS bytes, got 5");
  auto numbers = sas_decimals(Bytes(4, 0));
  ASSERT_FALSE(numbers);
  EXPECT_EQ(numbers.error().chain_text(), "deriving the SAS decimals: need 5 SAS bytes, got 4");
}

}  // namespace
}  // namespace zirk::matrix::crypto
