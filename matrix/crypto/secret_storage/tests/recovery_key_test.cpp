/*
 * Tests the recovery key codec from three sides: a fixed vector from another implementation, round
 * trips of random keys, and malformed input matched to its error text. `framed` builds the
 * malformed keys independently of the encoder, so a mistake shared by encoder and decoder does not
 * hide. Errors are compared through `chain_text()`, which joins the context and the reason.
 */
#include "matrix/crypto/secret_storage/recovery_key.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "base/base58.hpp"
#include "base/random.hpp"

namespace zirk::matrix::crypto {
namespace {

// `counting_key(1)` is the bytes 1 to 32, the input of the fixed vector below.
Bytes counting_key(std::uint8_t first) {
  Bytes key(recovery_key_bytes);
  std::iota(key.begin(), key.end(), first);
  return key;
}

// A key with the given prefix and length whose parity byte is right unless `parity_delta` spoils it.
std::string framed(Bytes prefix, std::size_t key_length, std::uint8_t parity_delta = 0) {
  Bytes raw = std::move(prefix);
  for (std::size_t i = 0; i < key_length; ++i)
    raw.push_back(static_cast<std::uint8_t>(i * 7));
  std::uint8_t parity = 0;
  for (std::uint8_t byte : raw)
    parity ^= byte;
  // A delta of 0 leaves the XOR over all bytes at zero; 0x01 makes it 0x01, which fails just the
  // parity check.
  raw.push_back(parity ^ parity_delta);
  return base58::encode(raw);
}

// Made by matrix-js-sdk's encodeRecoveryKey (testing/peer/crypto_vectors.mjs).
TEST(RecoveryKey, MatchesTheJsSdk) {
  const std::string expected = "EsT1 H3Wm yHnZ VYce KwM9 c6Gk nX71 3FkR Yz9x vary hjQh 5m7X";
  auto encoded = encode_recovery_key(counting_key(1));
  ASSERT_TRUE(encoded) << encoded.error().chain_text();
  EXPECT_EQ(*encoded, expected);
  // Decodes the fixed text instead of `encoded`, so each direction is held to the vector by
  // itself.
  auto decoded = decode_recovery_key(expected);
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  EXPECT_EQ(*decoded, counting_key(1));
}

TEST(RecoveryKey, RoundTripsAndIgnoresWhiteSpace) {
  for (int round = 0; round < 20; ++round) {
    const Bytes key = random::bytes(recovery_key_bytes);
    auto encoded = encode_recovery_key(key);
    ASSERT_TRUE(encoded) << encoded.error().chain_text();
    // Groups of four separated by single spaces.
    for (std::size_t i = 4; i < encoded->size(); i += 5)
      EXPECT_EQ((*encoded)[i], ' ') << *encoded;
    // Replaces each space with four white space characters, including a line break and a tab, as
    // in a key pasted over several lines.
    std::string retyped;
    for (char c : *encoded)
      retyped += c == ' ' ? std::string("\n  \t") : std::string(1, c);
    // Three forms must give the same key: as encoded, regrouped, and with white space at both
    // ends.
    for (const std::string& text : {*encoded, retyped, " " + *encoded + "\n"}) {
      auto decoded = decode_recovery_key(text);
      ASSERT_TRUE(decoded) << decoded.error().chain_text();
      EXPECT_EQ(*decoded, key);
    }
  }
}

TEST(RecoveryKey, EncodingRefusesOtherKeySizes) {
  auto encoded = encode_recovery_key(Bytes(31));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().chain_text(), "encoding the recovery key: a recovery key holds 32 bytes, not 31");
}

TEST(RecoveryKey, MalformedKeysAreRefusedWithTheirReason) {
  const std::string valid = framed({0x8B, 0x01}, 32);
  // Shows that `framed` makes an acceptable key, so the refusals below come from what each case
  // changes.
  ASSERT_TRUE(decode_recovery_key(valid));
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  };
  // Lengths count the whole frame: a 31-byte key gives 2 + 31 + 1 = 34, and no prefix gives 0 + 32
  // + 1 = 33. The wrong prefixes carry a matching parity, so the prefix check alone can catch
  // them. The last case must report characters, not bytes, which shows that it was refused before
  // base58 decoding.
  const Case cases[] = {
      {"bad first prefix byte", framed({0x8C, 0x01}, 32), "wrong prefix"},
      {"bad second prefix byte", framed({0x8B, 0x02}, 32), "wrong prefix"},
      {"bad parity", framed({0x8B, 0x01}, 32, 0x01), "parity check failed"},
      {"key one byte short", framed({0x8B, 0x01}, 31), "wrong length: 34 bytes"},
      {"key one byte long", framed({0x8B, 0x01}, 33), "wrong length: 36 bytes"},
      {"no prefix", framed({}, 32), "wrong length: 33 bytes"},
      {"zero is not base58", "EsT1 H3Wm yHnZ VYce KwM9 c6Gk nX71 3FkR Yz9x vary hjQh 5m70", "base58"},
      {"l is not base58", "EsT1 H3Wm yHnZ VYce KwM9 c6Gk nX71 3FkR Yz9x vary hjQh 5m7l", "base58"},
      {"punctuation", "EsT1-H3Wm-yHnZ-VYce-KwM9-c6Gk-nX71-3FkR-Yz9x-vary-hjQh-5m7X", "base58"},
      {"empty", "", "wrong length: 0 bytes"},
      {"only spaces", "   \n ", "wrong length: 0 bytes"},
      {"far too long", std::string(10'000, 'z'), "wrong length: 10000 characters"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_recovery_key(c.text);
    ASSERT_FALSE(decoded) << c.name;
    const std::string chain = decoded.error().chain_text();
    // `rfind` with position 0 can match at the start only, so this requires the context to come
    // first in the message.
    EXPECT_EQ(chain.rfind("decoding the recovery key: ", 0), 0u) << c.name << ": " << chain;
    EXPECT_NE(chain.find(c.reason), std::string::npos) << c.name << ": " << chain;
  }
}

}  // namespace
}  // namespace zirk::matrix::crypto
