#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace zirk::updater {

// SHA-256 over data given in pieces.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  // The digest as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Whether a digest equals the manifest's "sha256" text: white space around that text and letter case do not count.
bool matches_signed_checksum(std::string_view digest_hex, std::string_view signed_sha256);

}  // namespace zirk::updater
