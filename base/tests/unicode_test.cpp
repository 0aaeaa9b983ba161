#include <gtest/gtest.h>

#include <string>

#include "base/unicode.hpp"

namespace zirk::unicode {
namespace {

// Ill-formed UTF-8 of every kind, with the offset of the first bad byte.
const std::pair<std::string_view, std::size_t> invalid_cases[] = {
    {"\xff", 0},
    {"ab\x80", 2},            // lone continuation byte
    {"a\xc3", 1},             // truncated sequence
    {"\xc0\xaf", 0},          // overlong "/"
    {"ok\xe0\x80\xaf", 2},    // overlong three-byte form
    {"\xed\xa0\x80", 0},      // UTF-16 surrogate
    {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
    {"caf\xc3\xa9\xc3(", 5},  // valid then broken
};

TEST(UnicodeTest, InvalidUtf8IsAnErrorInEveryHelper) {
  for (const auto& [text, offset] : invalid_cases) {
    const std::string expected = "invalid UTF-8 at byte " + std::to_string(offset);
    EXPECT_EQ(valid_utf8_prefix(text), offset);
    EXPECT_EQ(validate_utf8(text).error().chain_text(), expected);
    EXPECT_EQ(trim(text).error().chain_text(), expected);
    EXPECT_EQ(to_lower(text).error().chain_text(), "lower-casing text: " + expected);
    EXPECT_EQ(grapheme_count(text).error().chain_text(), "splitting into graphemes: " + expected);
    EXPECT_FALSE(first_graphemes(text, 1));
  }
  EXPECT_TRUE(validate_utf8("plain, caf\xc3\xa9, \xf0\x9f\x98\x80, \xef\xbf\xbf"));
}

TEST(UnicodeTest, LossyConversionReplacesEachMaximalIllFormedSubpart) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::pair<std::string_view, std::string> cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", fffd},
      {"a\xc3", "a" + fffd},
      {"\xe2\x82x", fffd + "x"},  // a truncated three-byte sequence is one subpart
      {"\xc0\xaf", fffd + fffd},  // overlong: neither byte can start a valid sequence
      {"\xed\xa0\x80", fffd + fffd + fffd},
      {"\xf0\x9f\x98", fffd},
      {"ok\x80\x80!", "ok" + fffd + fffd + "!"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(to_utf8_lossy(text), expected);
}

TEST(UnicodeTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  hello \t\n", "hello"},
      {"\xc2\xa0\xe3\x80\x80name\xe2\x80\xa8", "name"},  // no-break space, ideographic space, line separator
      {"a  b", "a  b"},
      {"\xe2\x80\x8bzero\xe2\x80\x8b", "\xe2\x80\x8bzero\xe2\x80\x8b"},  // zero-width space is not White_Space
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases)
    EXPECT_EQ(*trim(text), trimmed) << text;
}

TEST(UnicodeTest, LowerCasesFullyInTheRootLocale) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Hello WORLD", "hello world"},
      {"\xc3\x84PFEL", "\xc3\xa4pfel"},         // ÄPFEL
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},  // İ lower-cases to i + combining dot, not Turkish i
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ: final sigma
      {"@Alice:Example.ORG", "@alice:example.org"},
  };
  for (const auto& [text, lower] : cases)
    EXPECT_EQ(*to_lower(text), lower) << text;
}

TEST(UnicodeTest, CountsAndCutsWholeGraphemeClusters) {
  const std::string family =
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";  // 👨‍👩‍👧
  const std::string flag = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";                     // 🇩🇪
  const std::string e_acute = "e\xcc\x81";                                         // e + U+0301
  const std::string text = family + flag + e_acute + "x";
  EXPECT_EQ(*grapheme_count(text), 4u);
  EXPECT_EQ(*grapheme_count(""), 0u);
  EXPECT_EQ(*grapheme_count("\r\n"), 1u);
  EXPECT_EQ(*first_graphemes(text, 0), "");
  EXPECT_EQ(*first_graphemes(text, 1), family);
  EXPECT_EQ(*first_graphemes(text, 3), family + flag + e_acute);
  EXPECT_EQ(*first_graphemes(text, 10), text);
}

}  // namespace
}  // namespace zirk::unicode
