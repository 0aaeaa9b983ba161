/*
 * Compares byte strings with libsodium so that timing does not show where they differ, overwrites
 * strings and buffers with zeros, and appends bytes as lowercase hex.
 */
#include "base/bytes.hpp"

#include <sodium.h>

namespace zirk {

bool equal_in_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::string& secret) {
  sodium_memzero(secret.data(), secret.size());
}

void wipe(Bytes& secret) {
  sodium_memzero(secret.data(), secret.size());
}

void hex_encode(ByteView bytes, std::string& out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (const std::uint8_t byte : bytes) {
    // The high half goes first: 0xa5 appends "a5".
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
}

}  // namespace zirk
