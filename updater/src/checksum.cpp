/*
 * Wraps OpenSSL's SHA-256 and compares a finished digest with the text a manifest gives. An object
 * takes its data through repeated updates and is read out once; an OpenSSL failure is thrown as
 * std::runtime_error.
 */
#include "checksum.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "base/bytes.hpp"
#include "base/unicode.hpp"

namespace zirk::updater {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
}

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) throw std::runtime_error("SHA-256 failed");
}

// Finalizing ends the context, which is not initialized again, so further data needs a new object.
std::string Sha256::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1) throw std::runtime_error("SHA-256 failed");
  std::string hex;
  hex_encode(ByteView(digest.data(), size), hex);
  return hex;
}

bool matches_signed_checksum(std::string_view digest_hex, std::string_view signed_sha256) {
  auto expected = unicode::trim(signed_sha256);
  // The sizes must match before std::equal runs, since it gets no end for the second range.
  if (!expected || expected->size() != digest_hex.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(digest_hex.begin(), digest_hex.end(), expected->begin(),
                    [&](char a, char b) { return lower(a) == lower(b); });
}

}  // namespace zirk::updater
