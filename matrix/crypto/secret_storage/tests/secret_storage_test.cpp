/*
 * Tests secret storage against fixed vectors from another implementation and against itself. The
 * vectors pin the wire format: key derivation, MAC, base64 and the passphrase parameters. Round
 * trips go through serialized JSON, as account data does, and altered or malformed input must fail
 * with a particular message. The tests share the fixed constants and helpers below but no mutable
 * state, so their order does not matter.
 */
#include "matrix/crypto/secret_storage/secret_storage.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/base64.hpp"
#include "base/random.hpp"

namespace zirk::matrix::crypto {
namespace {

// `counting_key(1)` is the key behind the vectors; another `first` gives a wrong key of the right
// size.
Bytes counting_key(std::uint8_t first) {
  Bytes key(32);
  std::iota(key.begin(), key.end(), first);
  return key;
}

// Boost.JSON's `parse` throws on bad syntax, so a typo in a test's JSON fails that test instead of
// passing as a refusal.
boost::json::object object_of(std::string_view text) {
  return boost::json::parse(text).as_object();
}

// Vectors made by matrix-js-sdk with the key 0x01..0x20 (testing/peer/crypto_vectors.mjs). Its encoder writes padded
// base64, which must be read too.
constexpr std::string_view js_secret_content = R"({"encrypted": {"key1": {
    "iv": "EBESExQVFhcYGRobHB0eHw==",
    "ciphertext": "btyz9vACMKGibWdaX5EiEIdRrQqC43ty1V46bG+UnYs5gFjwNTp++d1n0g==",
    "mac": "tBUTLDln0aYLQIRZTS+K8M1mBQZBgMPm7uSgHFgUR3w="}}})";
// The secret happens to be base64 text itself. `decrypt_secret` returns it as it stands, 43
// characters for 43 bytes of ciphertext, and does not decode it.
constexpr std::string_view js_secret_plaintext = "ZGJvO0idtimskR0vvUUij4D3iar1sGi3cT7+e8VOrzM";
// Has neither `name` nor `passphrase`, so parsing it also shows that both are optional.
constexpr std::string_view js_key_description = R"({"algorithm": "m.secret_storage.v1.aes-hmac-sha2",
    "iv": "AAECAwQFBgcICQoLDA0ODw==", "mac": "1iVFdn+MVPrmOxoD3UrDFqiS3tud2ozBU6o6zARnuSk="})";

TEST(SecretStorage, DecryptsWhatTheJsSdkEncrypted) {
  const auto content = object_of(js_secret_content);
  auto secret = parse_encrypted_secret(content, "key1");
  ASSERT_TRUE(secret) << secret.error().chain_text();
  // The name must be the one the vector was encrypted under, as it feeds the key derivation.
  auto plaintext = decrypt_secret(counting_key(1), "m.megolm_backup.v1", *secret);
  ASSERT_TRUE(plaintext) << plaintext.error().chain_text();
  EXPECT_EQ(*plaintext, js_secret_plaintext);
}

TEST(SecretStorage, ChecksTheKeyAgainstAJsSdkKeyDescription) {
  const auto content = object_of(js_key_description);
  auto description = parse_secret_storage_key_description(content);
  ASSERT_TRUE(description) << description.error().chain_text();
  EXPECT_TRUE(check_secret_storage_key(*description, counting_key(1)));
  // The wrong key has the right length, so the MAC comparison has to be what refuses it.
  auto wrong = check_secret_storage_key(*description, counting_key(2));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().chain_text(), "checking the secret storage key: the key does not match the key description");
}

TEST(SecretStorage, NewKeyDescriptionChecksItsKeyOnly) {
  const Bytes key = random::bytes(32);
  auto written = describe_secret_storage_key(key, "Recovery key");
  ASSERT_TRUE(written) << written.error().chain_text();
  EXPECT_EQ(written->at("name").as_string(), "Recovery key");
  // Parses what was just written, so the writer's field names and unpadded base64 must suit the
  // reader.
  auto description = parse_secret_storage_key_description(*written);
  ASSERT_TRUE(description) << description.error().chain_text();
  EXPECT_EQ(description->name, "Recovery key");
  // Byte 8 holds bit 63 of the counter block, which a fresh IV keeps clear.
  EXPECT_EQ((*description->iv)[8] & 0x80, 0);
  EXPECT_TRUE(check_secret_storage_key(*description, key));
  EXPECT_FALSE(check_secret_storage_key(*description, random::bytes(32)));

  // Without a key check every key is taken.
  auto unchecked =
      parse_secret_storage_key_description(object_of(R"({"algorithm": "m.secret_storage.v1.aes-hmac-sha2"})"));
  ASSERT_TRUE(unchecked) << unchecked.error().chain_text();
  EXPECT_TRUE(check_secret_storage_key(*unchecked, random::bytes(32)));
}

TEST(SecretStorage, EncryptedSecretsRoundTripThroughAccountData) {
  const Bytes key = random::bytes(32);
  // Lengths of 0, 1 and 43 bytes, none a multiple of the AES block except zero. The empty secret
  // has an empty `ciphertext` field, which must still be written, read back and covered by the
  // MAC.
  for (std::string_view plaintext : {std::string_view(""), std::string_view("a"), js_secret_plaintext}) {
    auto encrypted = encrypt_secret(key, "m.cross_signing.master", plaintext);
    ASSERT_TRUE(encrypted) << encrypted.error().chain_text();
    EXPECT_EQ(encrypted->iv.size(), 16u);
    EXPECT_EQ(encrypted->iv[8] & 0x80, 0);
    const auto content = encrypted_secret_content("abc", *encrypted);
    // Going through text shows that the content survives serialization, not just a pass from one
    // object to another.
    const auto reread = object_of(boost::json::serialize(content));
    auto parsed = parse_encrypted_secret(reread, "abc");
    ASSERT_TRUE(parsed) << parsed.error().chain_text();
    auto decrypted = decrypt_secret(key, "m.cross_signing.master", *parsed);
    ASSERT_TRUE(decrypted) << decrypted.error().chain_text();
    EXPECT_EQ(*decrypted, plaintext);
  }
}

// Each case changes one thing about a secret that decrypts correctly, and must stop at the MAC
// check.
TEST(SecretStorage, AlteredSecretsWrongKeysAndWrongNamesAreRefused) {
  const auto content = object_of(js_secret_content);
  const EncryptedSecret original = parse_encrypted_secret(content, "key1").value();
  struct Case {
    std::string name;
    EncryptedSecret secret;
    Bytes key;
    std::string secret_name;
  };
  EncryptedSecret flipped_ciphertext = original;
  // One flipped bit keeps all sizes valid, so the MAC is all that can notice it.
  flipped_ciphertext.ciphertext[3] ^= 0x01;
  EncryptedSecret flipped_mac = original;
  // Changes the last of the 32 bytes, which a comparison that ended early would miss.
  flipped_mac.mac[31] ^= 0x80;
  EncryptedSecret short_mac = original;
  // The parser would refuse a 31-byte MAC. Set directly in the struct it reaches `decrypt_secret`,
  // where a matching beginning must not be enough.
  short_mac.mac.pop_back();
  EncryptedSecret truncated = original;
  truncated.ciphertext.pop_back();
  EncryptedSecret other_iv = original;
  // Set aside from the table because it has the opposite outcome: the MAC still matches and
  // decryption succeeds.
  other_iv.iv[0] ^= 0x01;
  // The wrong name keeps key and data intact; it fails because HKDF gives another MAC key for it.
  const Case cases[] = {
      {"flipped ciphertext bit", flipped_ciphertext, counting_key(1), "m.megolm_backup.v1"},
      {"flipped MAC bit", flipped_mac, counting_key(1), "m.megolm_backup.v1"},
      {"short MAC", short_mac, counting_key(1), "m.megolm_backup.v1"},
      {"truncated ciphertext", truncated, counting_key(1), "m.megolm_backup.v1"},
      {"wrong key", original, counting_key(2), "m.megolm_backup.v1"},
      {"wrong secret name", original, counting_key(1), "m.cross_signing.master"},
  };
  for (const Case& c : cases) {
    auto decrypted = decrypt_secret(c.key, c.secret_name, c.secret);
    ASSERT_FALSE(decrypted) << c.name;
    // The message is checked as well, so a refusal for some other reason, such as a bad size, does
    // not count.
    EXPECT_NE(decrypted.error().chain_text().find("bad MAC"), std::string::npos) << c.name;
  }
  // The IV is not covered by the MAC, as the algorithm defines it; a changed IV decrypts to other bytes.
  auto garbled = decrypt_secret(counting_key(1), "m.megolm_backup.v1", other_iv);
  // Success is expected here, so this test will fail if the MAC is ever made to cover the IV.
  ASSERT_TRUE(garbled);
  EXPECT_NE(*garbled, js_secret_plaintext);
}

// Made by matrix-js-sdk's deriveRecoveryKeyFromPassphrase.
TEST(SecretStorage, PassphraseDerivesTheJsSdkKey) {
  // With neither `iv` nor `mac` there is no key check, so the derived key is compared with the
  // expected value directly. `bits` is left out to exercise its default.
  const auto content = object_of(R"({"algorithm": "m.secret_storage.v1.aes-hmac-sha2", "name": "m.default",
      "passphrase": {"algorithm": "m.pbkdf2", "salt": "MmMsAlty", "iterations": 1000}})");
  auto description = parse_secret_storage_key_description(content);
  ASSERT_TRUE(description) << description.error().chain_text();
  ASSERT_TRUE(description->passphrase);
  EXPECT_EQ(description->passphrase->bits, 256);
  auto key = derive_secret_storage_key("correct horse battery staple", *description->passphrase);
  ASSERT_TRUE(key) << key.error().chain_text();
  // 43 unpadded base64 characters stand for 32 bytes, so this also fixes the length of the derived
  // key.
  EXPECT_EQ(base64::encode_unpadded(*key), "IyGZgzKgBBA+UmWS2TwIrc6Owrag+f/gCrT5t1fTIK8");
  // One more letter still derives a key without error: derivation cannot tell a wrong passphrase,
  // which is left to the key check where there is one.
  auto other = derive_secret_storage_key("correct horse battery stapler", *description->passphrase);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *key);
}

TEST(SecretStorage, MalformedKeyDescriptionsAreRefused) {
  struct Case {
    std::string_view json;
    std::string_view reason;
  };
  // A case reaches its check only if the fields read before it are valid. In the one with `iv` as
  // a number, the `mac` of "x" is never decoded, as `iv` is read first. 4000000000 iterations fit
  // the 64-bit field and so must fail on the range, not on the type.
  const Case cases[] = {
      {R"({"algorithm": "m.secret_storage.v2.other"})", "unsupported algorithm \"m.secret_storage.v2.other\""},
      {R"({"name": "no algorithm"})", "`algorithm`"},
      {R"({"algorithm": "m.secret_storage.v1.aes-hmac-sha2", "iv": "AAECAwQFBgcICQoLDA0ODw"})",
       "an `iv` without a `mac`"},
      {R"({"algorithm": "m.secret_storage.v1.aes-hmac-sha2", "mac": "AAECAwQFBgcICQoLDA0ODw"})",
       "a `mac` without an `iv`"},
      {R"({"algorithm": "m.secret_storage.v1.aes-hmac-sha2", "iv": "AAEC",
           "mac": "1iVFdn+MVPrmOxoD3UrDFqiS3tud2ozBU6o6zARnuSk"})",
       "field `iv`: expected 16 bytes, got 3"},
      {R"({"algorithm": "m.secret_storage.v1.aes-hmac-sha2", "iv": "AAECAwQFBgcICQoLDA0ODw",
           "mac": "not base64!"})",
       "field `mac`"},
      {R"({"algorithm": "m.secret_storage.v1.aes-hmac-sha2", "iv": 5, "mac": "x"})", "field `iv`"},
      {R"({"algorithm": "m.secret_storage.v1.aes-hmac-sha2", "name": 7})", "field `name`"},
      {R"({"algorithm": "m.secret_storage.v1.aes-hmac-sha2", "passphrase": "m.pbkdf2"})", "field `passphrase`"},
      {R"({"algorithm": "m.secret_storage.v1.aes-hmac-sha2",
           "passphrase": {"algorithm": "m.scrypt", "salt": "s", "iterations": 1}})",
       "unsupported passphrase algorithm \"m.scrypt\""},
      {R"({"algorithm": "m.secret_storage.v1.aes-hmac-sha2",
           "passphrase": {"algorithm": "m.pbkdf2", "iterations": 1000}})",
       "field `passphrase.salt`"},
      {R"({"algorithm": "m.secret_storage.v1.aes-hmac-sha2",
           "passphrase": {"algorithm": "m.pbkdf2", "salt": "s", "iterations": 0}})",
       "field `passphrase.iterations`: 0 is outside"},
      {R"({"algorithm": "m.secret_storage.v1.aes-hmac-sha2",
           "passphrase": {"algorithm": "m.pbkdf2", "salt": "s", "iterations": 4000000000}})",
       "field `passphrase.iterations`: 4000000000 is outside"},
      {R"({"algorithm": "m.secret_storage.v1.aes-hmac-sha2",
           "passphrase": {"algorithm": "m.pbkdf2", "salt": "s", "iterations": 10, "bits": 255}})",
       "field `passphrase.bits`: 255 is not a whole number of bytes"},
  };
  for (const Case& c : cases) {
    const auto content = object_of(c.json);
    auto description = parse_secret_storage_key_description(content);
    ASSERT_FALSE(description) << c.json;
    const std::string chain = description.error().chain_text();
    EXPECT_EQ(chain.rfind("reading a secret storage key description: ", 0), 0u) << chain;
    // Just part of the message is matched, so the table names the field and the gist of the
    // reason, while nested fields show their full path, such as `passphrase.salt`.
    EXPECT_NE(chain.find(c.reason), std::string::npos) << chain;
  }
}

TEST(SecretStorage, MalformedEncryptedSecretsAreRefused) {
  struct Case {
    std::string_view json;
    std::string_view reason;
  };
  // Fields are read in the order `iv`, `ciphertext`, `mac`, so each case keeps those before its
  // bad one valid. The short IV is 20 base64 characters, which make 15 bytes. In the last case the
  // empty `ciphertext` is accepted, and the 3-byte MAC is what fails.
  const Case cases[] = {
      {R"({})", "`encrypted`"},
      {R"({"encrypted": {"other": {}}})", "`encrypted.key1`"},
      {R"({"encrypted": {"key1": {"iv": "AAECAwQFBgcICQoLDA0ODw", "mac": "1iVFdn+MVPrmOxoD3UrDFqiS3tud2ozBU6o6zARnuSk"}}})",
       "`encrypted.key1.ciphertext`"},
      {R"({"encrypted": {"key1": {"iv": "AAECAwQFBgcICQoLDA0ODw", "ciphertext": "a b",
           "mac": "1iVFdn+MVPrmOxoD3UrDFqiS3tud2ozBU6o6zARnuSk"}}})",
       "`encrypted.key1.ciphertext`"},
      {R"({"encrypted": {"key1": {"iv": "AAECAwQFBgcICQoLDA0O", "ciphertext": "",
           "mac": "1iVFdn+MVPrmOxoD3UrDFqiS3tud2ozBU6o6zARnuSk"}}})",
       "`encrypted.key1.iv`: expected 16 bytes"},
      {R"({"encrypted": {"key1": {"iv": "AAECAwQFBgcICQoLDA0ODw", "ciphertext": "", "mac": "AAAA"}}})",
       "`encrypted.key1.mac`: expected 32 bytes"},
  };
  for (const Case& c : cases) {
    const auto content = object_of(c.json);
    // The key id stays "key1" throughout, so the case that has just an "other" entry tests a
    // secret not encrypted with the wanted key.
    auto secret = parse_encrypted_secret(content, "key1");
    ASSERT_FALSE(secret) << c.json;
    EXPECT_NE(secret.error().chain_text().find(c.reason), std::string::npos) << secret.error().chain_text();
  }
}

}  // namespace
}  // namespace zirk::matrix::crypto
