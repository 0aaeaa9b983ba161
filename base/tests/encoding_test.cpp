/*
 * Checks the base64 and base58 codecs and the byte helpers against fixed vectors. Most tests walk
 * a table, comparing exact output or the exact error text, so a reworded message in the codecs
 * fails here. Valid vectors are run in both directions, and refused ones pin the offset at which
 * decoding gives up.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/base58.hpp"
#include "base/base64.hpp"
#include "base/bytes.hpp"

namespace zirk {
namespace {

Bytes bytes_of(std::string_view text) {
  const ByteView view = as_bytes(text);
  return Bytes(view.begin(), view.end());
}

TEST(Base64Test, EncodesTheRfc4648VectorsInEachForm) {
  struct Case {
    std::string input, padded, unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(as_bytes(c.input)), c.padded);
    EXPECT_EQ(base64::encode_unpadded(as_bytes(c.input)), c.unpadded);
    // The URL form shares the unpadded column because none of these vectors contains a character
    // on which the two alphabets differ.
    EXPECT_EQ(base64::encode_url(as_bytes(c.input)), c.unpadded);
    // Peers send either form.
    EXPECT_EQ(*base64::decode(c.padded), bytes_of(c.input));
    EXPECT_EQ(*base64::decode(c.unpadded), bytes_of(c.input));
    EXPECT_EQ(*base64::decode_url(c.padded), bytes_of(c.input));
  }
}

TEST(Base64Test, AlphabetsDifferOnlyInTheirLastTwoCharacters) {
  // In groups of six bits these bytes read 62, 63, 62, 63, so the output consists of just the two
  // characters that differ. Each decoder must refuse the other's alphabet.
  const Bytes bytes = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64::encode(bytes), "+/+/");
  EXPECT_EQ(base64::encode_url(bytes), "-_-_");
  EXPECT_EQ(*base64::decode("+/+/"), bytes);
  EXPECT_EQ(*base64::decode_url("-_-_"), bytes);
  EXPECT_FALSE(base64::decode("-_-_"));
  EXPECT_FALSE(base64::decode_url("+/+/"));
}

TEST(Base64Test, RefusesMalformedText) {
  // A length of 1 or 5 leaves one character over, whose six bits can't fill a byte. Padding that
  // doesn't complete a group of four gets the padding message, as in "Zg===". When the length is a
  // multiple of four, as in "Zm9v====", the first surplus "=" is reported as an invalid character.
  // In "Zh" the second character is 33, binary 100001: two bits finish the byte and the remaining
  // 0001 must be zero, as they are in "Zg".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Z", "base64 text of impossible length 1"},
      {"Zm9vY", "base64 text of impossible length 5"},
      {"Zg=", "base64 padding does not end a four-character group"},
      {"Zg===", "base64 padding does not end a four-character group"},
      {"Zm9v====", "invalid base64 character at offset 4"},
      {"Zm9v=", "base64 padding does not end a four-character group"},
      {"Z===", "invalid base64 character at offset 1"},
      {"Zm9\n", "invalid base64 character at offset 3"},
      {"Zm 9", "invalid base64 character at offset 2"},
      {"Zg==Zg==", "invalid base64 character at offset 2"},
      {"Zh", "base64 text has non-zero bits after its last byte"},
      {"Zh==", "base64 text has non-zero bits after its last byte"},
      {"Zm9=", "base64 text has non-zero bits after its last byte"},
      {"Zm\xc3\xa9", "invalid base64 character at offset 2"},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = base64::decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().chain_text(), message) << text;
  }
}

TEST(Base58Test, RoundTripsWithLeadingZeros) {
  // Each leading zero byte becomes one "1", so {0, 0, 1} gives "112", where the "2" stands for the
  // value 1. The byte 0x61 is 97 = 1 * 58 + 39, which gives "2g".
  const std::pair<Bytes, std::string> cases[] = {
      {{}, ""},
      {{0x00}, "1"},
      {{0x00, 0x00, 0x01}, "112"},
      {{0x61}, "2g"},
      {bytes_of("hello world"), "StV1DL6CwTryKyV"},
      {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
      {{0xff, 0xff, 0xff, 0xff}, "7YXq9G"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base58::encode(bytes), text);
    EXPECT_EQ(*base58::decode(text), bytes) << text;
  }
}

TEST(Base58Test, RefusesCharactersOutsideTheAlphabet) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"0", "invalid base58 character at offset 0"},       {"2gO", "invalid base58 character at offset 2"},
      {"11I", "invalid base58 character at offset 2"},     {"l1", "invalid base58 character at offset 0"},
      {"Stv1 DL", "invalid base58 character at offset 4"}, {"2g\xc3\xa9", "invalid base58 character at offset 2"},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = base58::decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().chain_text(), message);
  }
}

// Covers the result alone, not the timing. Inputs of different length are allowed and compare as
// unequal, even when one is a prefix of the other.
TEST(BytesTest, ConstantTimeCompareMatchesEquality) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (auto [a, b, equal] : {Case{"", "", true}, Case{"mac", "mac", true}, Case{"mac", "maC", false},
                             Case{"mac", "ma", false}, Case{"", "x", false}})
    EXPECT_EQ(equal_in_constant_time(as_bytes(a), as_bytes(b)), equal) << a << " vs " << b;
}

TEST(BytesTest, HexAppendsTwoLowerCaseDigitsPerByteHighNibbleFirst) {
  // The prefix shows that hex_encode appends and doesn't overwrite.
  std::string out = "kept:";
  const std::uint8_t bytes[] = {0x00, 0x01, 0x0f, 0xa0, 0xff};
  hex_encode(bytes, out);
  EXPECT_EQ(out, "kept:00010fa0ff");
}

TEST(BytesTest, WipeZeroesTheSecretInPlace) {
  std::string text = "a passphrase";
  Bytes key = bytes_of("a private key");
  wipe(text);
  wipe(key);
  // Wiping keeps the length, so both buffers must still hold as many bytes as before, now zero.
  EXPECT_EQ(text, std::string(12, '\0'));
  EXPECT_EQ(key, Bytes(13, 0));
}

}  // namespace
}  // namespace zirk
