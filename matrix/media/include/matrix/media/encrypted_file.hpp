#pragma once

#include <array>
#include <cstdint>

#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "matrix/media/mxc.hpp"

namespace zirk::matrix::media {

// What decrypts one encrypted attachment and proves its ciphertext unchanged: an AES-256 key, the 128-bit initial
// counter block and the SHA-256 of the ciphertext. A key and counter block are never used for two files.
struct AttachmentSecrets {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> iv{};
  std::array<std::uint8_t, 32> sha256{};

  friend bool operator==(const AttachmentSecrets&, const AttachmentSecrets&) = default;
};

// The `file` and `thumbnail_file` objects of a media message in an encrypted room (version "v2" of encrypted
// attachments): where the ciphertext lies and how to decrypt it.
struct EncryptedFile {
  MxcUri url;
  AttachmentSecrets secrets;

  friend bool operator==(const EncryptedFile&, const EncryptedFile&) = default;
};

// Reads an EncryptedFile from a message, refusing anything that does not describe a v2 AES-256-CTR attachment
// exactly: `v` "v2"; `key` a JWK with `kty` "oct", `alg` "A256CTR", `key_ops` naming "decrypt", `ext` true and `k`
// 32 bytes of URL-safe base64; `iv` 16 bytes of base64; `hashes.sha256` 32 bytes of base64; `url` an mxc URI.
// Other hashes are ignored. Errors name the field's path.
Result<EncryptedFile> parse_encrypted_file(const json::ObjectRef& object);

// The JSON form that peers read: unpadded base64, the key as a JWK with key_ops ["encrypt", "decrypt"].
boost::json::object to_json(const EncryptedFile& file);

}  // namespace zirk::matrix::media
