/*
 * Converts between bytes and base58 text by treating the input as one big number and changing its
 * base by repeated multiply-and-add. Digits are held least significant first, so a carry grows the
 * number at the back, and are reversed on output. Leading zeros do not alter a number's value, so
 * both directions count them separately and put them back in front.
 */
#include "base/base58.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace zirk::base58 {
namespace {

constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// Cannot clash with a digit, since those run from 0 to 57.
constexpr std::uint8_t invalid = 0xff;

constexpr std::array<std::uint8_t, 256> reverse_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto reverse = reverse_table();

}  // namespace

std::string encode(ByteView bytes) {
  const auto zeros =
      static_cast<std::size_t>(std::find_if(bytes.begin(), bytes.end(), [](auto b) { return b; }) - bytes.begin());
  // Base-58 digits of the number, least significant first.
  std::vector<std::uint8_t> digits;
  // One byte needs log 256 / log 58, about 1.366 digits, so 138/100 plus one avoids reallocation.
  digits.reserve(bytes.size() * 138 / 100 + 1);
  // Each step computes number * 256 + byte. For 01 00, the digits go from [1] to [24, 4], as 256 =
  // 4 * 58 + 24, which reads "5R".
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = bytes[i];
    for (auto& digit : digits) {
      carry += std::uint32_t{digit} << 8;
      digit = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    for (; carry != 0; carry /= 58)
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
  }
  std::string text(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it)
    text += alphabet[*it];
  return text;
}

Result<Bytes> decode(std::string_view text) {
  const std::size_t ones =
      text.find_first_not_of('1') == std::string_view::npos ? text.size() : text.find_first_not_of('1');
  // Bytes of the number, least significant first.
  Bytes number;
  number.reserve(text.size() * 733 / 1000 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    // The cast keeps a negative char from indexing outside the table.
    const std::uint8_t value = reverse[static_cast<unsigned char>(text[i])];
    if (value == invalid) return Error(fmt::format("invalid base58 character at offset {}", i));
    // The reverse step, number * 58 + value: "5R" gives [4], then 4 * 58 + 24 = 256, stored as [0,
    // 1].
    std::uint32_t carry = value;
    for (auto& byte : number) {
      carry += std::uint32_t{byte} * 58;
      byte = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    for (; carry != 0; carry >>= 8)
      number.push_back(static_cast<std::uint8_t>(carry & 0xff));
  }
  Bytes bytes(ones, 0);
  bytes.insert(bytes.end(), number.rbegin(), number.rend());
  return bytes;
}

}  // namespace zirk::base58
