/*
 * Derives key bytes and runs AES-128-GCM through OpenSSL's EVP interface. The two public
 * derivations share one helper and differ only in how many bytes they ask for. Sealing and opening
 * mirror each other: both check the sizes first, then feed the authenticated data, then the
 * payload, and deal with the tag last. Nothing is kept between calls, since each call creates its
 * own OpenSSL context and a smart pointer frees it on return.
 */
#include "primitives.hpp"

#include <array>
#include <climits>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace zirk::rtc::e2ee::detail {
namespace {

// Both ends must use the same count, because another one yields a different key from the same
// material.
constexpr unsigned pbkdf2_rounds = 100'000;
constexpr std::size_t ratchet_size = 32;

struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

Result<Bytes> derive(ByteView material, const KeyProviderOptions& options, std::size_t size) {
  const bool pbkdf2 = options.key_derivation == KeyDerivation::pbkdf2;
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, pbkdf2 ? "PBKDF2" : "HKDF", nullptr));
  if (!kdf) return Error("the key derivation is not available");
  std::unique_ptr<EVP_KDF_CTX, KdfFree> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) return Error("cannot set up the key derivation");

  // The reference derives with the raw material as the PBKDF2 password or the HKDF input key.
  auto* input = const_cast<std::uint8_t*>(material.data());
  auto* salt = reinterpret_cast<unsigned char*>(const_cast<char*>(options.ratchet_salt.data()));
  // The parameter array below stores pointers, not copies, so the info block, the round count and
  // the mode must stay alive until the derivation has run.
  std::array<unsigned char, 128> hkdf_info{};
  unsigned rounds = pbkdf2_rounds;
  // Mode 1 turns off the SP 800-132 minimums: any password the web client's derivation accepts must work here too.
  int pkcs5_mode = 1;
  // Six entries just fit the longer branch: digest, salt, password, rounds and mode make five,
  // plus the end marker. HKDF fills four and the marker.
  std::array<OSSL_PARAM, 6> params{};
  std::size_t n = 0;
  // A length of zero makes OpenSSL measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, options.ratchet_salt.size());
  if (pbkdf2) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, input, material.size());
    params[n++] = OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &rounds);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5_mode);
  } else {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, input, material.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, hkdf_info.data(), hkdf_info.size());
  }
  params[n] = OSSL_PARAM_construct_end();

  Bytes out(size);
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params.data()) != 1) {
    return Error(pbkdf2 ? "PBKDF2 failed" : "HKDF failed");
  }
  return out;
}

}  // namespace

Result<Bytes> derive_aes_key(ByteView material, const KeyProviderOptions& options) {
  return derive(material, options, aes_key_size);
}

Result<Bytes> ratchet_material(ByteView material, const KeyProviderOptions& options) {
  return derive(material, options, ratchet_size);
}

Status seal(ByteView key, ByteView iv, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out) {
  // The exact size of `out` keeps the tag write in bounds, and the INT_MAX limits keep the casts
  // to int below lossless.
  if (key.size() != aes_key_size || iv.size() != iv_size || out.size() != plaintext.size() + tag_size ||
      plaintext.size() > INT_MAX || aad.size() > INT_MAX) {
    return Error("AES-GCM arguments out of range");
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The order matters: a null output buffer marks the first update as authenticated data, which
  // must precede the plaintext, and the tag can be read only after the final step. For 100 bytes
  // of plaintext, the ciphertext fills out[0] to out[99] and the tag out[100] to out[115].
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(context.get(), out.data() + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tag_size, out.data() + plaintext.size()) != 1) {
    return Error("AES-GCM encryption failed");
  }
  return {};
}

bool open(ByteView key, ByteView iv, ByteView aad, ByteView sealed, std::span<std::uint8_t> out) {
  if (key.size() != aes_key_size || iv.size() != iv_size || sealed.size() < tag_size ||
      out.size() != sealed.size() - tag_size || sealed.size() > INT_MAX || aad.size() > INT_MAX) {
    return false;
  }
  const std::size_t size = sealed.size() - tag_size;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The payload is written to `out` before it is verified. Only the final step compares the tag,
  // so the tag must be set before it, and `out` may be used only when the whole chain is true.
  return context && EVP_DecryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, key.data(), iv.data()) == 1 &&
         EVP_DecryptUpdate(context.get(), nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(context.get(), out.data(), &written, sealed.data(), static_cast<int>(size)) == 1 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tag_size,
                             const_cast<std::uint8_t*>(sealed.data() + size)) == 1 &&
         EVP_DecryptFinal_ex(context.get(), out.data() + written, &final_written) == 1;
}

}  // namespace zirk::rtc::e2ee::detail
