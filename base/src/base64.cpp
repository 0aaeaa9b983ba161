/*
 * Encodes bytes as base64 text and decodes it again, with the standard or the URL alphabet. The
 * encoders share one loop that takes three bytes at a time and differ only in alphabet and
 * padding. The decoders share another that looks characters up in a reverse table built at compile
 * time, accepts text with or without padding, and returns an error for anything malformed.
 */
#include "base/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace zirk::base64 {
namespace {

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(ByteView bytes, std::string_view alphabet, bool pad) {
  std::string text;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters. Without padding up
  // to two of them stay unused.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes from the top. "Man" is 0x4d616e,
    // giving 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    text += alphabet[(group >> 6) & 63];
    text += alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over fills the first character and two bits of the second, whose other four bits
  // are zero: "M" becomes "TQ==".
  if (rest == 1) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    if (pad) text += "==";
  } else if (rest == 2) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    text += alphabet[(group >> 6) & 63];
    if (pad) text += '=';
  }
  return text;
}

constexpr std::uint8_t invalid = 0xff;

constexpr std::array<std::uint8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  // Zero is a real index, the one for 'A', so unused entries need a value outside 0 to 63.
  table.fill(invalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto standard_reverse = reverse(standard_alphabet);
constexpr auto url_reverse = reverse(url_alphabet);

Result<Bytes> decode_with(std::string_view text, const std::array<std::uint8_t, 256>& table) {
  std::string_view data = text;
  if (!data.empty() && data.back() == '=') {
    // Padding is all or nothing: it must bring the text to a whole number of four-character groups.
    if (text.size() % 4 != 0) return Error("base64 padding does not end a four-character group");
    data.remove_suffix(1);
    if (!data.empty() && data.back() == '=') data.remove_suffix(1);
    if (data.size() % 4 == 0) return Error("base64 padding where no characters are missing");
  }
  // A single leftover character holds 6 bits, too few for a byte.
  if (data.size() % 4 == 1) return Error(fmt::format("base64 text of impossible length {}", data.size()));
  Bytes bytes;
  bytes.reserve(data.size() * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint8_t value = table[static_cast<unsigned char>(data[i])];
    if (value == invalid) return Error(fmt::format("invalid base64 character at offset {}", i));
    bits = (bits << 6) | value;
    bit_count += 6;
    // For "TQ", 19 and 16 make 1232 in 12 bits; shifting right by 4 gives 77, 'M', and the mask
    // keeps the low 4 bits.
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  // "TR" would also decode to 'M' but leaves a 1 behind, so it is refused.
  if (bits != 0) return Error("base64 text has non-zero bits after its last byte");
  return bytes;
}

}  // namespace

std::string encode(ByteView bytes) {
  return encode_with(bytes, standard_alphabet, true);
}
std::string encode_unpadded(ByteView bytes) {
  return encode_with(bytes, standard_alphabet, false);
}
std::string encode_url(ByteView bytes) {
  return encode_with(bytes, url_alphabet, false);
}

Result<Bytes> decode(std::string_view text) {
  return decode_with(text, standard_reverse);
}
Result<Bytes> decode_url(std::string_view text) {
  return decode_with(text, url_reverse);
}

}  // namespace zirk::base64
