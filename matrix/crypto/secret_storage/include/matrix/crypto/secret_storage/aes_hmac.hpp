#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

// The primitives of Matrix's passphrase- and key-based encryption (secret storage, key export files): AES-256-CTR
// with an HMAC-SHA-256, keys from PBKDF2-HMAC-SHA-512.
namespace zirk::matrix::crypto {

inline constexpr std::size_t aes_key_bytes = 32;
inline constexpr std::size_t ctr_iv_bytes = 16;
inline constexpr std::size_t hmac_sha256_bytes = 32;

// `key` is 32 bytes, `iv` 16; encrypting and decrypting are the same operation.
Result<Bytes> aes_256_ctr(ByteView key, ByteView iv, ByteView input);
// `key` is 32 bytes.
Result<std::array<std::uint8_t, hmac_sha256_bytes>> hmac_sha256(ByteView key, ByteView data);
// A random IV with bit 63 clear: implementations of AES-CTR that count in the low 64 bits only and those that count
// in all 128 agree as long as the low half cannot overflow.
Bytes fresh_ctr_iv();
// Fills `out` with the key `passphrase` gives. The caller wipes it when done.
Status pbkdf2_hmac_sha512(std::string_view passphrase, ByteView salt, std::uint32_t iterations,
                          std::span<std::uint8_t> out);

}  // namespace zirk::matrix::crypto
