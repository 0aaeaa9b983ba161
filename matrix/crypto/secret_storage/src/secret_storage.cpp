/*
 * Builds secret storage from the AES, HMAC and PBKDF2 primitives. A storage key goes through HKDF
 * together with a secret's name to give one AES key and one MAC key; the plaintext is encrypted,
 * and the MAC is taken over the ciphertext. The key check runs the same path over zero bytes with
 * an empty name, so describing a key and checking it must stay in step. The parsers turn account
 * data JSON into structs and refuse bad sizes and ranges before any cryptography runs.
 */
#include "matrix/crypto/secret_storage/secret_storage.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <memory>
#include <utility>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/try.hpp"
#include "matrix/crypto/secret_storage/aes_hmac.hpp"

namespace zirk::matrix::crypto {
namespace {

constexpr std::size_t iv_bytes = ctr_iv_bytes;
constexpr std::size_t mac_bytes = hmac_sha256_bytes;
// Enough for any passphrase set up by a real client (they use a few hundred thousand), small enough that a hostile
// description cannot keep the device busy for long.
constexpr std::int64_t max_pbkdf2_iterations = 10'000'000;
// 512 bits is a 64-byte key, the longest a description may ask for.
constexpr std::int64_t max_pbkdf2_bits = 512;

// The AES and HMAC keys one secret name gets from the storage key; wiped when dropped.
struct DerivedKeys {
  // One HKDF output split in two: bytes 0 to 31 for AES, 32 to 63 for the MAC.
  std::array<std::uint8_t, 64> bytes{};
  ~DerivedKeys() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  // Both views point into `bytes`, so they must not outlive this object.
  ByteView aes_key() const { return ByteView(bytes).first(32); }
  ByteView mac_key() const { return ByteView(bytes).subspan(32); }
};

// Runs HKDF-SHA-256 with the storage key as input and the name as `info`, so each name gets its
// own pair of keys. It fills the caller's object, whose destructor wipes the result even when a
// later step fails.
Status derive_keys(ByteView key, std::string_view name, DerivedKeys& keys) {
  if (key.empty()) return Error("the key is empty");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                      EVP_PKEY_CTX_free);
  // The salt is fixed, so key and name alone decide the result, and decryption can repeat it with
  // nothing further stored.
  const std::array<std::uint8_t, 32> salt{};
  // Goes in as the room available and comes back as the bytes written, which is why it is compared
  // again after deriving.
  std::size_t length = keys.bytes.size();
  const auto* info = reinterpret_cast<const unsigned char*>(name.data());
  // The order matters: init first, then the parameters, then the derivation; the first failure
  // stops the chain. An empty name, as the key check uses, adds no `info`.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(context.get(), salt.data(), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), key.data(), static_cast<int>(key.size())) != 1 ||
      (!name.empty() && EVP_PKEY_CTX_add1_hkdf_info(context.get(), info, static_cast<int>(name.size())) != 1) ||
      EVP_PKEY_derive(context.get(), keys.bytes.data(), &length) != 1 || length != keys.bytes.size())
    return Error("HKDF-SHA-256 failed");
  return {};
}

// The IV is a parameter so that the key check can be repeated under the stored IV, while new
// secrets pass a fresh one.
Result<EncryptedSecret> encrypt_with_iv(ByteView key, std::string_view name, ByteView plaintext, Bytes iv) {
  if (iv.size() != iv_bytes) return Error("the IV is not 16 bytes");
  DerivedKeys keys;
  ZIRK_TRY(derive_keys(key, name, keys));
  auto ciphertext = ZIRK_TRY(aes_256_ctr(keys.aes_key(), iv, plaintext));
  // The MAC covers the ciphertext, so `decrypt_secret` can verify it without decrypting. The IV is
  // left out, and adding it here would make existing MACs fail.
  auto mac = ZIRK_TRY(hmac_sha256(keys.mac_key(), ciphertext));
  return EncryptedSecret{std::move(iv), std::move(ciphertext), Bytes(mac.begin(), mac.end())};
}

// Without a `size` any length passes, even zero, as a ciphertext needs. With one, the decoded
// length must match exactly: "AAEC" gives 3 bytes and is refused where 16 are expected.
Result<Bytes> get_base64(const json::ObjectRef& object, std::string_view key, std::optional<std::size_t> size) {
  auto text = ZIRK_TRY(json::get_string(object, key));
  auto bytes = base64::decode(text);
  if (!bytes) return std::move(bytes).error().context("field `" + object.path_of(key) + "`");
  if (size && bytes->size() != *size)
    return Error("field `" + object.path_of(key) + "`: expected " + std::to_string(*size) + " bytes, got " +
                 std::to_string(bytes->size()));
  return bytes;
}

Result<Pbkdf2Passphrase> parse_passphrase(const json::ObjectRef& object) {
  auto algorithm = ZIRK_TRY(json::get_string(object, "algorithm"));
  if (algorithm != pbkdf2_algorithm)
    return Error("unsupported passphrase algorithm \"" + std::string(algorithm) + "\"");
  Pbkdf2Passphrase passphrase;
  auto salt = ZIRK_TRY(json::get_string(object, "salt"));
  passphrase.salt = std::string(salt);
  auto iterations = ZIRK_TRY(json::get_int64(object, "iterations"));
  // The upper bound also keeps the later cast to 32 bits exact: 4000000000 would fit a `uint32_t`
  // but is refused here.
  if (iterations < 1 || iterations > max_pbkdf2_iterations)
    return Error("field `" + object.path_of("iterations") + "`: " + std::to_string(iterations) + " is outside 1 to " +
                 std::to_string(max_pbkdf2_iterations));
  passphrase.iterations = iterations;
  auto bits = ZIRK_TRY(json::get_optional_int64(object, "bits"));
  // Without `bits` the struct's default of 256 stands, which gives a 32-byte key.
  if (bits) {
    // 255 fails as it leaves 7 after division by 8; 8 and 512 are the smallest and largest values
    // that pass.
    if (*bits < 8 || *bits > max_pbkdf2_bits || *bits % 8 != 0)
      return Error("field `" + object.path_of("bits") + "`: " + std::to_string(*bits) +
                   " is not a whole number of bytes up to " + std::to_string(max_pbkdf2_bits) + " bits");
    passphrase.bits = *bits;
  }
  return passphrase;
}

}  // namespace

Result<SecretStorageKeyDescription> parse_secret_storage_key_description(const json::ObjectRef& content) {
  constexpr std::string_view context = "reading a secret storage key description";
  // The algorithm is settled first, since the other fields are read as this one algorithm defines
  // them.
  auto algorithm = ZIRK_TRY_CONTEXT(std::string(context), json::get_string(content, "algorithm"));
  if (algorithm != secret_storage_algorithm)
    return Error("unsupported algorithm \"" + std::string(algorithm) + "\"").context(std::string(context));
  SecretStorageKeyDescription description;
  auto name = ZIRK_TRY_CONTEXT(std::string(context), json::get_optional_string(content, "name"));
  if (name) description.name = std::string(*name);
  auto passphrase = ZIRK_TRY_CONTEXT(std::string(context), json::get_optional_object(content, "passphrase"));
  if (passphrase) {
    auto parsed = ZIRK_TRY_CONTEXT(std::string(context), parse_passphrase(*passphrase));
    description.passphrase = std::move(parsed);
  }
  // A JSON null counts as absent, so a description with both fields null has no key check, and one
  // with a single null is refused.
  const bool has_iv = content.object().contains("iv") && !content.object().at("iv").is_null();
  const bool has_mac = content.object().contains("mac") && !content.object().at("mac").is_null();
  if (has_iv != has_mac)
    return Error(has_iv ? "an `iv` without a `mac`" : "a `mac` without an `iv`").context(std::string(context));
  if (has_iv) {
    auto iv = ZIRK_TRY_CONTEXT(std::string(context), get_base64(content, "iv", iv_bytes));
    auto mac = ZIRK_TRY_CONTEXT(std::string(context), get_base64(content, "mac", mac_bytes));
    // Both are stored after both have parsed, so a parsed description has either the two of them
    // or neither.
    description.iv = std::move(iv);
    description.mac = std::move(mac);
  }
  return description;
}

Result<boost::json::object> describe_secret_storage_key(ByteView key, std::optional<std::string_view> name) {
  const std::array<std::uint8_t, 32> zeros{};
  // The ciphertext in `check` is dropped: whoever holds the key can compute it again from the
  // zeros and the IV.
  auto check = ZIRK_TRY_CONTEXT("describing a secret storage key", encrypt_with_iv(key, "", zeros, fresh_ctr_iv()));
  boost::json::object description;
  description["algorithm"] = secret_storage_algorithm;
  if (name) description["name"] = *name;
  description["iv"] = base64::encode_unpadded(check.iv);
  description["mac"] = base64::encode_unpadded(check.mac);
  return description;
}

// Repeats the encryption of `describe_secret_storage_key` under the stored IV and compares the
// MACs. Success without `iv` or `mac` therefore says nothing about the key.
Status check_secret_storage_key(const SecretStorageKeyDescription& description, ByteView key) {
  constexpr std::string_view context = "checking the secret storage key";
  if (!description.iv || !description.mac) return {};
  const std::array<std::uint8_t, 32> zeros{};
  auto check = ZIRK_TRY_CONTEXT(std::string(context), encrypt_with_iv(key, "", zeros, *description.iv));
  // A constant-time comparison does not show through its duration how many leading bytes agree.
  if (!equal_in_constant_time(check.mac, *description.mac))
    return Error("the key does not match the key description").context(std::string(context));
  return {};
}

Result<Bytes> derive_secret_storage_key(std::string_view passphrase, const Pbkdf2Passphrase& parameters) {
  constexpr std::string_view context = "deriving the secret storage key from the passphrase";
  // The limits of `parse_passphrase` are tested again because the struct can also be filled by
  // hand; its default of 0 iterations is refused here.
  if (parameters.iterations < 1 || parameters.iterations > max_pbkdf2_iterations || parameters.bits < 8 ||
      parameters.bits > max_pbkdf2_bits || parameters.bits % 8 != 0)
    return Error("unusable PBKDF2 parameters").context(std::string(context));
  // The buffer's size tells PBKDF2 how much to produce: 256 bits make 32 bytes.
  Bytes key(static_cast<std::size_t>(parameters.bits / 8));
  if (auto derived = pbkdf2_hmac_sha512(passphrase, as_bytes(parameters.salt),
                                        static_cast<std::uint32_t>(parameters.iterations), key);
      !derived)
    return std::move(derived).error().context(std::string(context));
  return key;
}

// Reads the entry for `key_id` and ignores those for other keys. Lengths of `iv` and `mac` are
// checked here, but the MAC itself is not verified until `decrypt_secret`.
Result<EncryptedSecret> parse_encrypted_secret(const json::ObjectRef& content, std::string_view key_id) {
  const std::string context = "reading a secret encrypted with key " + std::string(key_id);
  auto encrypted = ZIRK_TRY_CONTEXT(context, json::get_object(content, "encrypted"));
  auto entry = ZIRK_TRY_CONTEXT(context, json::get_object(encrypted, key_id));
  EncryptedSecret secret;
  auto iv = ZIRK_TRY_CONTEXT(context, get_base64(entry, "iv", iv_bytes));
  auto ciphertext = ZIRK_TRY_CONTEXT(context, get_base64(entry, "ciphertext", std::nullopt));
  auto mac = ZIRK_TRY_CONTEXT(context, get_base64(entry, "mac", mac_bytes));
  return EncryptedSecret{std::move(iv), std::move(ciphertext), std::move(mac)};
}

// The inverse of `parse_encrypted_secret`. The result holds this one key's entry, so entries under
// other keys are not carried over.
boost::json::object encrypted_secret_content(std::string_view key_id, const EncryptedSecret& secret) {
  boost::json::object entry;
  entry["iv"] = base64::encode_unpadded(secret.iv);
  entry["ciphertext"] = base64::encode_unpadded(secret.ciphertext);
  entry["mac"] = base64::encode_unpadded(secret.mac);
  boost::json::object encrypted;
  encrypted[key_id] = std::move(entry);
  boost::json::object content;
  content["encrypted"] = std::move(encrypted);
  return content;
}

Result<EncryptedSecret> encrypt_secret(ByteView key, std::string_view name, std::string_view secret) {
  // A fresh IV for each call matters because the derived keys repeat for the same key and name,
  // and CTR with a repeated key and IV would reuse its keystream.
  return encrypt_with_iv(key, name, as_bytes(secret), fresh_ctr_iv())
      .context("encrypting the secret " + std::string(name));
}

Result<std::string> decrypt_secret(ByteView key, std::string_view name, const EncryptedSecret& secret) {
  const std::string context = "decrypting the secret " + std::string(name);
  if (secret.iv.size() != iv_bytes) return Error("the IV is not 16 bytes").context(context);
  DerivedKeys keys;
  // The name takes part through the derived keys, so a secret stored under another name fails the
  // MAC check just as a wrong key does.
  ZIRK_TRY_CONTEXT(context, derive_keys(key, name, keys));
  auto mac = ZIRK_TRY_CONTEXT(context, hmac_sha256(keys.mac_key(), secret.ciphertext));
  if (!equal_in_constant_time(mac, secret.mac))
    return Error("bad MAC: wrong key, or the secret was altered").context(context);
  auto plaintext = ZIRK_TRY_CONTEXT(context, aes_256_ctr(keys.aes_key(), secret.iv, secret.ciphertext));
  std::string text(plaintext.begin(), plaintext.end());
  // The intermediate copy is wiped once the string holds the text, which leaves the returned
  // string for the caller to wipe.
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  return text;
}

}  // namespace zirk::matrix::crypto
