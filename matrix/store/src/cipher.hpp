#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "matrix/store/store.hpp"

// The store's cryptography on libsodium: Argon2id for the passphrase, BLAKE2b for subkeys and lookup hashes,
// XChaCha20-Poly1305 for values.
namespace zirk::matrix::store::cipher {

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t salt_size = 16;
inline constexpr std::size_t file_id_size = 16;
inline constexpr std::size_t hash_size = 32;

// 32 secret bytes, wiped when they go out of scope. Neither copied nor moved, so no stray copy is left behind.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, key_size> bytes_{};
};

Status init();

bool kdf_params_in_range(const KdfParams& params);

std::string random_bytes(std::size_t size);

// Argon2id of the passphrase into `out`.
Status derive_root_key(std::string_view passphrase, std::string_view salt, const KdfParams& params, SecretKey& out);

// A subkey for one purpose in one store file, so that keys differ between files that share a root key.
void derive_subkey(const SecretKey& root, std::string_view purpose, std::string_view file_id, SecretKey& out);

// The keyed hash under which a piece of data is looked up; `parts` are length-prefixed so that no two different
// sequences of parts hash alike.
std::string keyed_hash(const SecretKey& key, std::initializer_list<std::string_view> parts);

// Length-prefixed concatenation: the unambiguous encoding of associated data and of stored payloads.
void append_part(std::string& out, std::string_view part);

// Nonce followed by the ciphertext and its tag.
std::string seal(const SecretKey& key, std::string_view plaintext, std::string_view associated);
// None when the blob was not sealed with this key and this associated data.
std::optional<std::string> open(const SecretKey& key, std::string_view sealed, std::string_view associated);

}  // namespace zirk::matrix::store::cipher
