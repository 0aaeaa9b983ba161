/*
 * Turns hex Ed25519 seeds into signatures and public keys for the tests, with OpenSSL doing the
 * cryptography. Signing and public key export both rebuild the key from its seed on each call, so
 * no key state is shared. OpenSSL failures become std::runtime_error.
 */
#include "signing.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include "base/base64.hpp"

namespace zirk::updater::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key private_key(std::string_view seed_hex) {
  const Bytes seed = from_hex(seed_hex);
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  if (!key) throw std::runtime_error("bad Ed25519 seed");
  return key;
}

}  // namespace

// Two digits make one byte, so "ef03" gives 0xef, 0x03. Comparing i + 1 with the size keeps empty
// input from wrapping an unsigned subtraction.
Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

Bytes sign(std::string_view message, std::string_view seed_hex) {
  Key key = private_key(seed_hex);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes signature(64);
  std::size_t size = signature.size();
  // The digest argument stays null because Ed25519 does its own hashing; it also needs the whole
  // message in this one-shot call, not in incremental updates.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return signature;
}

std::string signature_text(std::string_view message, std::string_view seed_hex) {
  return base64::encode(sign(message, seed_hex));
}

std::string public_key_text(std::string_view seed_hex) {
  Key key = private_key(seed_hex);
  Bytes public_key(32);
  std::size_t size = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &size) != 1) throw std::runtime_error("no public key");
  return base64::encode(public_key);
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[32];
  unsigned int size = sizeof digest;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256");
  std::string hex;
  for (unsigned char byte : digest) {
    // High nibble first: 0x3c appends '3', then 'c'.
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 15];
  }
  return hex;
}

}  // namespace zirk::updater::testing
