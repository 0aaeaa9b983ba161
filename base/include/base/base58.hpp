#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

// Base58 with the Bitcoin alphabet, the encoding of Matrix recovery keys. Each leading zero byte is written as "1".
namespace zirk::base58 {

std::string encode(ByteView bytes);

// Rejects every character outside the alphabet (including white space: callers strip what users type).
Result<Bytes> decode(std::string_view text);

}  // namespace zirk::base58
