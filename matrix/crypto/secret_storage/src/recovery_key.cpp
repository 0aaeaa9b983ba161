/*
 * Turns a 32-byte key into grouped base58 text and back. Encoding frames the key with prefix and
 * parity before base58; decoding strips white space, undoes base58, then checks length, prefix and
 * parity in that order. Working buffers that held the key are wiped on the way out, on refusals
 * too.
 */
#include "matrix/crypto/secret_storage/recovery_key.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "base/base58.hpp"

namespace zirk::matrix::crypto {
namespace {

constexpr std::array<std::uint8_t, 2> prefix = {0x8B, 0x01};
// 2 + 32 + 1 = 35 bytes, so the decoder's limit is 70 characters.
constexpr std::size_t encoded_bytes = prefix.size() + recovery_key_bytes + 1;

std::uint8_t parity_of(ByteView bytes) {
  std::uint8_t parity = 0;
  for (std::uint8_t byte : bytes)
    parity ^= byte;
  return parity;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

Result<std::string> encode_recovery_key(ByteView key) {
  if (key.size() != recovery_key_bytes)
    return Error("a recovery key holds " + std::to_string(recovery_key_bytes) + " bytes, not " +
                 std::to_string(key.size()))
        .context("encoding the recovery key");
  Bytes raw(prefix.begin(), prefix.end());
  raw.insert(raw.end(), key.begin(), key.end());
  // The parity is taken before it is appended, so the XOR over all 35 bytes becomes zero, which is
  // what decoding tests.
  raw.push_back(parity_of(raw));
  const std::string packed = base58::encode(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  std::string text;
  for (std::size_t i = 0; i < packed.size(); ++i) {
    // 48 characters become twelve groups with eleven spaces, none at either end.
    if (i > 0 && i % 4 == 0) text += ' ';
    text += packed[i];
  }
  return text;
}

Result<Bytes> decode_recovery_key(std::string_view text) {
  std::string packed;
  std::copy_if(text.begin(), text.end(), std::back_inserter(packed), [](char c) { return !is_space(c); });
  // Base58 decoding is quadratic, so text far longer than any key is refused before it.
  if (packed.size() > 2 * encoded_bytes) {
    OPENSSL_cleanse(packed.data(), packed.size());
    return Error("wrong length: " + std::to_string(packed.size()) + " characters").context("decoding the recovery key");
  }
  auto raw = base58::decode(packed);
  OPENSSL_cleanse(packed.data(), packed.size());
  if (!raw) return std::move(raw).error().context("decoding the recovery key");
  Bytes bytes = std::move(raw).value();
  // Holds `bytes` by reference and wipes it, so each refusal below must go through it.
  auto fail = [&bytes](std::string message) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return Error(std::move(message)).context("decoding the recovery key");
  };
  // The length comes first because the prefix comparison reads two bytes, and empty text decodes
  // to none.
  if (bytes.size() != encoded_bytes) return fail("wrong length: " + std::to_string(bytes.size()) + " bytes");
  if (!std::equal(prefix.begin(), prefix.end(), bytes.begin())) return fail("wrong prefix");
  if (parity_of(bytes) != 0) return fail("parity check failed");
  Bytes key(bytes.begin() + prefix.size(), bytes.end() - 1);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

}  // namespace zirk::matrix::crypto
