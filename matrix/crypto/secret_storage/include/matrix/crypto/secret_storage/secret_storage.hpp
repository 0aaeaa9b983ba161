#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

// Secret storage (`m.secret_storage.v1.aes-hmac-sha2`): secrets kept in account data, encrypted with a 32-byte key
// that the user holds as a recovery key or derives from a passphrase. Pure computation: reading and writing the
// account data is the caller's.
namespace zirk::matrix::crypto {

inline constexpr std::string_view secret_storage_algorithm = "m.secret_storage.v1.aes-hmac-sha2";
inline constexpr std::string_view pbkdf2_algorithm = "m.pbkdf2";

// The `passphrase` of a key description: how to derive the key from what the user types (PBKDF2-HMAC-SHA-512).
struct Pbkdf2Passphrase {
  std::string salt;
  std::int64_t iterations = 0;
  std::int64_t bits = 256;
};

// The content of an `m.secret_storage.key.<key id>` account data event. `iv` and `mac` are the key check: the MAC
// of 32 zero bytes encrypted with the key; a description without them accepts any key.
struct SecretStorageKeyDescription {
  std::optional<std::string> name;
  std::optional<Pbkdf2Passphrase> passphrase;
  std::optional<Bytes> iv;
  std::optional<Bytes> mac;
};

// Refuses other algorithms, an `iv` without a `mac` (or the reverse) and unusable passphrase parameters.
Result<SecretStorageKeyDescription> parse_secret_storage_key_description(const json::ObjectRef& content);

// The description of a new key, with a key check under a fresh IV.
Result<boost::json::object> describe_secret_storage_key(ByteView key, std::optional<std::string_view> name);

// Succeeds when `key` passes the description's key check, or when the description has none.
Status check_secret_storage_key(const SecretStorageKeyDescription& description, ByteView key);

// The key a passphrase gives under the description's parameters. The caller wipes it when done.
Result<Bytes> derive_secret_storage_key(std::string_view passphrase, const Pbkdf2Passphrase& parameters);

// One secret encrypted with one key: an entry of the secret's `encrypted` map.
struct EncryptedSecret {
  Bytes iv;
  Bytes ciphertext;
  Bytes mac;
};

// Reads `encrypted.<key_id>` of a secret's account data content.
Result<EncryptedSecret> parse_encrypted_secret(const json::ObjectRef& content, std::string_view key_id);
// The account data content of a secret encrypted with one key, in unpadded base64.
boost::json::object encrypted_secret_content(std::string_view key_id, const EncryptedSecret& secret);

// `name` is the secret's account data type, e.g. "m.megolm_backup.v1"; it binds the ciphertext to that name.
Result<EncryptedSecret> encrypt_secret(ByteView key, std::string_view name, std::string_view secret);
// Checks the MAC before decrypting anything. The caller wipes the secret when done.
Result<std::string> decrypt_secret(ByteView key, std::string_view name, const EncryptedSecret& secret);

}  // namespace zirk::matrix::crypto
