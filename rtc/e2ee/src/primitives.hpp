#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "rtc/e2ee/key_provider.hpp"

// The OpenSSL primitives of the frame format, kept behind this internal interface.
namespace zirk::rtc::e2ee::detail {

inline constexpr std::size_t aes_key_size = 16;
inline constexpr std::size_t iv_size = 12;
inline constexpr std::size_t tag_size = 16;

// The AES-128 key of a slot: PBKDF2-HMAC-SHA-256 (100,000 rounds) or HKDF-SHA-256 (info: 128 zero bytes) of the
// material, salted with the ratchet salt.
Result<Bytes> derive_aes_key(ByteView material, const KeyProviderOptions& options);

// The next material of the ratchet: the same derivation, 32 bytes long.
Result<Bytes> ratchet_material(ByteView material, const KeyProviderOptions& options);

// AES-128-GCM with a 16-byte tag. `out` is plaintext.size() + tag_size bytes: the ciphertext, then the tag.
Status seal(ByteView key, ByteView iv, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out);

// The reverse of seal: `sealed` is ciphertext and tag, `out` sealed.size() - tag_size bytes. False when the tag
// does not match (or the input is malformed); `out` is then garbage.
bool open(ByteView key, ByteView iv, ByteView aad, ByteView sealed, std::span<std::uint8_t> out);

}  // namespace zirk::rtc::e2ee::detail
