#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zirk {

// Raw bytes (keys, hashes, decoded payloads), kept apart from text so that one is never mistaken for the other.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, for encoding it.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether two byte strings are equal, in time that depends on their lengths only, so that a secret (a MAC, a token)
// cannot be guessed byte by byte.
bool equal_in_constant_time(ByteView a, ByteView b);

// Overwrites a secret held in memory (a key, a passphrase, a decrypted payload) once it has served, in a way the
// compiler cannot leave out.
void wipe(std::string& secret);
void wipe(Bytes& secret);

// Appends each byte as two lower-case hexadecimal digits, high nibble first.
void hex_encode(ByteView bytes, std::string& out);

}  // namespace zirk
