#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace zirk::updater::testing {

// The key pair the tests sign manifests with; the updater under test trusts `test_public_key`.
inline constexpr std::string_view test_seed_hex = "ef03176f8c3961ea38d9a79d9793f2bf58b02d4c3f31eddfbdb030d2897a62e6";
inline constexpr std::string_view test_public_key = "klfMkrhq+oPTkQu66LCv6rqU+uUJdKLoJSJexELe+XY=";
// A second signer the updater does not trust.
inline constexpr std::string_view other_seed_hex = "7b7216b521e80ed0ecb57d65c0af90600dc73fcaf2ab239bde6c6142285e5a09";

Bytes from_hex(std::string_view hex);

// The Ed25519 signature over `message` by the key with this 32-byte seed.
Bytes sign(std::string_view message, std::string_view seed_hex = test_seed_hex);
// The signature as a ".sig" document holds it: padded standard base64.
std::string signature_text(std::string_view message, std::string_view seed_hex = test_seed_hex);
// The public key of a seed, as the build setting holds it.
std::string public_key_text(std::string_view seed_hex);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace zirk::updater::testing
