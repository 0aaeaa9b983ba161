/*
 * Turns a passphrase and salt into a root key, splits that into separate keys per purpose and
 * file, and uses such keys to hash or encrypt values. init has to succeed first, since it readies
 * libsodium. Hashed input goes through append_part, so its encoding is part of the stored format:
 * changing it would make existing subkeys and hashes unmatchable.
 */
#include "cipher.hpp"

#include <sodium.h>

#include <cstdint>

namespace zirk::matrix::store::cipher {

namespace {

// Recorded parameters above these would let a damaged or hostile store file demand unbounded memory or time.
constexpr std::uint64_t max_opslimit = 16;
constexpr std::size_t max_memlimit = std::size_t{1} << 30;

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

SecretKey::~SecretKey() {
  // sodium_memzero is not optimised away, as a plain memset of a dying object may be.
  sodium_memzero(bytes_.data(), bytes_.size());
}

Status init() {
  // A repeated call returns 1, which is no error, so only negative results count as failure.
  if (sodium_init() < 0) return Error("libsodium failed to initialise");
  return {};
}

bool kdf_params_in_range(const KdfParams& params) {
  return params.opslimit >= crypto_pwhash_OPSLIMIT_MIN && params.opslimit <= max_opslimit &&
         params.memlimit >= crypto_pwhash_MEMLIMIT_MIN && params.memlimit <= max_memlimit;
}

std::string random_bytes(std::size_t size) {
  std::string out(size, '\0');
  randombytes_buf(out.data(), out.size());
  return out;
}

Status derive_root_key(std::string_view passphrase, std::string_view salt, const KdfParams& params, SecretKey& out) {
  // crypto_pwhash reads a fixed number of salt bytes and is not told the view's length, so a
  // shorter salt would be read past its end.
  if (salt.size() != crypto_pwhash_SALTBYTES) return Error("store key salt has the wrong length");
  if (!kdf_params_in_range(params)) return Error("store key parameters are out of range");
  if (crypto_pwhash(out.data(), key_size, passphrase.data(), passphrase.size(), bytes(salt), params.opslimit,
                    params.memlimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Error("deriving the store key ran out of memory");
  }
  return {};
}

void derive_subkey(const SecretKey& root, std::string_view purpose, std::string_view file_id, SecretKey& out) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, root.data(), key_size, key_size);
  std::string input;
  append_part(input, purpose);
  append_part(input, file_id);
  crypto_generichash_update(&state, bytes(input), input.size());
  crypto_generichash_final(&state, out.data(), key_size);
  // The hash state was initialised from the root key, so it is wiped as well.
  sodium_memzero(&state, sizeof state);
}

std::string keyed_hash(const SecretKey& key, std::initializer_list<std::string_view> parts) {
  std::string input;
  for (auto part : parts)
    append_part(input, part);
  std::string out(hash_size, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(), bytes(input), input.size(), key.data(),
                     key_size);
  return out;
}

void append_part(std::string& out, std::string_view part) {
  auto size = static_cast<std::uint64_t>(part.size());
  // Writes the length as eight bytes, lowest first: a 5-byte part gets 05 and seven zero bytes.
  // Thus the parts "ab", "c" and "a", "bc" encode differently although their text joins alike.
  for (int shift = 0; shift < 64; shift += 8)
    out.push_back(static_cast<char>((size >> shift) & 0xff));
  out.append(part);
}

std::string seal(const SecretKey& key, std::string_view plaintext, std::string_view associated) {
  constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  std::string out(nonce_size + plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // A fresh random nonce per call makes equal plaintexts seal differently, so sealed values cannot
  // serve for lookup; keyed_hash is repeatable and can.
  randombytes_buf(nonce, nonce_size);
  unsigned long long sealed_size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + nonce_size, &sealed_size, bytes(plaintext), plaintext.size(),
                                             bytes(associated), associated.size(), nullptr, nonce, key.data());
  out.resize(nonce_size + sealed_size);
  return out;
}

std::optional<std::string> open(const SecretKey& key, std::string_view sealed, std::string_view associated) {
  constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  // Nonce and tag take 24 + 16 = 40 bytes, so a shorter blob is refused before the subtraction
  // below could wrap around. A 50-byte blob leaves 10 bytes of plaintext.
  if (sealed.size() < nonce_size + tag_size) return std::nullopt;
  std::string out(sealed.size() - nonce_size - tag_size, '\0');
  unsigned long long opened_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.data()), &opened_size, nullptr, bytes(sealed.substr(nonce_size)),
          sealed.size() - nonce_size, bytes(associated), associated.size(), bytes(sealed), key.data()) != 0) {
    return std::nullopt;
  }
  out.resize(opened_size);
  return out;
}

}  // namespace zirk::matrix::store::cipher
