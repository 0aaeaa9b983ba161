#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

// The short authentication strings that two people compare during SAS verification (`m.sas.v1`): seven emoji or
// three four-digit numbers, both derived from bytes both devices compute from their shared secret.
namespace zirk::matrix::crypto {

struct SasEmoji {
  // The emoji itself, as UTF-8 (with its variation selector where the Matrix table has one).
  std::string_view symbol;
  // Its English name from the Matrix table, shown next to it.
  std::string_view description;
};

// How many bytes each method needs from the shared secret.
inline constexpr std::size_t sas_emoji_bytes = 6;
inline constexpr std::size_t sas_decimal_bytes = 5;

// The 64 emoji of the Matrix SAS table, in table order: the index is the 6-bit group that selects it.
const std::array<SasEmoji, 64>& sas_emoji_table();

// The seven emoji for the first 42 bits of `bytes`, taken as 6-bit groups, most significant bit first. Needs at
// least `sas_emoji_bytes` bytes.
Result<std::array<SasEmoji, 7>> sas_emoji(ByteView bytes);

// The three numbers, 1000 to 9191, for the first 39 bits of `bytes` taken as 13-bit groups. Needs at least
// `sas_decimal_bytes` bytes.
Result<std::array<std::uint16_t, 3>> sas_decimals(ByteView bytes);

}  // namespace zirk::matrix::crypto
