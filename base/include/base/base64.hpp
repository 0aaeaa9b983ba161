#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

// Base64 as Matrix uses it. Matrix writes the standard alphabet without padding by default; peers send padded or
// unpadded text, so decoding takes both but is otherwise strict: no other characters, no white space, no lengths
// that cannot come from an encoder and no non-zero bits after the last byte.
namespace zirk::base64 {

// Standard alphabet with "=" padding.
std::string encode(ByteView bytes);
// Standard alphabet without padding: the Matrix default (keys, signatures, hashes).
std::string encode_unpadded(ByteView bytes);
// URL-safe alphabet ("-" and "_") without padding.
std::string encode_url(ByteView bytes);

// Standard alphabet, padded or unpadded.
Result<Bytes> decode(std::string_view text);
// URL-safe alphabet, padded or unpadded.
Result<Bytes> decode_url(std::string_view text);

}  // namespace zirk::base64
