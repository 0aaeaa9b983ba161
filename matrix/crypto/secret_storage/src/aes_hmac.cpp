/*
 * Wraps OpenSSL calls so that callers deal in byte views and get failures back as `Result` or
 * `Status`. The functions share no state and need no order among themselves; the code that
 * encrypts calls them in turn. Sizes are checked where OpenSSL takes an `int` or assumes a fixed
 * length.
 */
#include "matrix/crypto/secret_storage/aes_hmac.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>
#include <memory>

#include "base/random.hpp"

namespace zirk::matrix::crypto {

Result<Bytes> aes_256_ctr(ByteView key, ByteView iv, ByteView input) {
  if (key.size() != aes_key_bytes || iv.size() != ctr_iv_bytes) return Error("AES-256-CTR: wrong key or IV size");
  // `EVP_EncryptUpdate` takes its length as an `int`, so a longer input could not be passed whole.
  if (input.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return Error("AES-256-CTR: input too large");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes output(input.size());
  int length = 0;
  // CTR output is as long as the input and needs no padding, so there is no final step. Empty
  // input skips the update and gives empty output.
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1 ||
      (!input.empty() &&
       EVP_EncryptUpdate(context.get(), output.data(), &length, input.data(), static_cast<int>(input.size())) != 1))
    return Error("AES-256-CTR failed");
  return output;
}

Result<std::array<std::uint8_t, hmac_sha256_bytes>> hmac_sha256(ByteView key, ByteView data) {
  std::array<std::uint8_t, hmac_sha256_bytes> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &length) ==
          nullptr ||
      length != mac.size())
    return Error("HMAC-SHA-256 failed");
  return mac;
}

Bytes fresh_ctr_iv() {
  Bytes iv = random::bytes(ctr_iv_bytes);
  // Byte 8 leads the big-endian low half, so 0xff becomes 0x7f and at least 2^63 blocks fit before
  // a carry.
  iv[8] &= 0x7f;
  return iv;
}

Status pbkdf2_hmac_sha512(std::string_view passphrase, ByteView salt, std::uint32_t iterations,
                          std::span<std::uint8_t> out) {
  if (iterations < 1 || iterations > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
    return Error("PBKDF2: unusable iteration count");
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha512(),
                        static_cast<int>(out.size()), out.data()) != 1)
    return Error("PBKDF2-HMAC-SHA-512 failed");
  return {};
}

}  // namespace zirk::matrix::crypto
