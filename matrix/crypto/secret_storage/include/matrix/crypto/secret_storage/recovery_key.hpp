#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

// The recovery key: a 32-byte secret storage key written for people, as Matrix's cryptographic key representation
// (two prefix bytes 0x8B 0x01, the key, a parity byte that XORs all of them to zero, in base58, a space after every
// four characters).
namespace zirk::matrix::crypto {

inline constexpr std::size_t recovery_key_bytes = 32;

// `key` must hold exactly `recovery_key_bytes` bytes.
Result<std::string> encode_recovery_key(ByteView key);

// White space anywhere is ignored, as people copy keys in groups and over lines. The caller wipes the key when done.
Result<Bytes> decode_recovery_key(std::string_view text);

}  // namespace zirk::matrix::crypto
