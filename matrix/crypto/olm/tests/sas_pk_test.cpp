/*
 * Checks two libolm helpers: short authentication strings for device verification, and the
 * public-key encryption of the key backup. Two SAS objects swap public keys and must then derive
 * equal bytes and MACs from equal inputs; deriving bytes before the swap is an error. On the
 * backup side, PkEncryption needs only the public key, and whoever holds the private key can
 * decrypt, also after restoring it from its raw bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "matrix/crypto/olm/pk.hpp"
#include "matrix/crypto/olm/sas.hpp"

namespace zirk::matrix::crypto {
namespace {

Sas make_sas() {
  auto sas = Sas::create();
  // Only EXPECT works here, because the function returns a value.
  EXPECT_TRUE(sas) << sas.error().chain_text();
  return std::move(sas).value();
}

TEST(SasTest, BothSidesDeriveTheSameBytesAndMacs) {
  Sas alice = make_sas();
  Sas bob = make_sas();
  auto alice_key = alice.public_key();
  auto bob_key = bob.public_key();
  ASSERT_TRUE(alice_key);
  ASSERT_TRUE(bob_key);
  EXPECT_EQ(alice_key->size(), 43u);

  // Both sides must pass this string byte for byte, so it names the parties in one fixed order and
  // not as "mine" and "theirs".
  const std::string info =
      "MATRIX_KEY_VERIFICATION_SAS|@alice:x|ALICE|" + *alice_key + "|@bob:x|BOB|" + *bob_key + "|transaction";
  auto early = alice.generate_bytes(info, 6);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().chain_text(), "deriving SAS bytes: OLM_SAS_THEIR_KEY_NOT_SET");

  // Each side takes the other's public key; the shared secret behind the bytes and MACs comes from
  // this exchange.
  ASSERT_TRUE(alice.set_their_key(*bob_key));
  ASSERT_TRUE(bob.set_their_key(*alice_key));
  auto alice_bytes = alice.generate_bytes(info, 6);
  auto bob_bytes = bob.generate_bytes(info, 6);
  ASSERT_TRUE(alice_bytes);
  ASSERT_TRUE(bob_bytes);
  EXPECT_EQ(alice_bytes->size(), 6u);
  EXPECT_EQ(*alice_bytes, *bob_bytes);
  // One more character in the info string gives different bytes from the same secret.
  EXPECT_NE(*alice.generate_bytes(info + "x", 6), *alice_bytes);

  auto alice_mac = alice.calculate_mac("ed25519 key", "MATRIX_KEY_VERIFICATION_MAC...");
  auto bob_mac = bob.calculate_mac("ed25519 key", "MATRIX_KEY_VERIFICATION_MAC...");
  ASSERT_TRUE(alice_mac);
  ASSERT_TRUE(bob_mac);
  EXPECT_EQ(*alice_mac, *bob_mac);
  // Unpadded standard base64 of a 32-byte HMAC-SHA-256.
  EXPECT_EQ(alice_mac->size(), 43u);
  // The alphabet leaves out '=', '-' and '_', so padded or url-safe output fails here.
  EXPECT_EQ(alice_mac->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos);
  EXPECT_NE(*alice.calculate_mac("another key", "MATRIX_KEY_VERIFICATION_MAC..."), *alice_mac);
}

TEST(SasTest, MalformedTheirKeyFails) {
  Sas sas = make_sas();
  // Empty, too short, and made of characters outside the base64 alphabet.
  for (const char* bad : {"", "short", "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"}) {
    auto status = sas.set_their_key(bad);
    ASSERT_FALSE(status) << bad;
    EXPECT_EQ(status.error().chain().front(), "setting the other device's SAS key");
  }
}

TEST(PkTest, EncryptDecryptRoundTrip) {
  auto decryption = PkDecryption::generate();
  ASSERT_TRUE(decryption) << decryption.error().chain_text();
  auto encryption = PkEncryption::create(decryption->public_key());
  ASSERT_TRUE(encryption) << encryption.error().chain_text();
  const std::string session_data = R"({"algorithm":"m.megolm.v1.aes-sha2","session_key":"AgAAAA"})";
  auto message = encryption->encrypt(session_data);
  ASSERT_TRUE(message);
  EXPECT_EQ(*decryption->decrypt(*message), session_data);

  // The same private key, as secret storage gives it back, decrypts too.
  auto restored = PkDecryption::from_private_key(*decryption->private_key());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->public_key(), decryption->public_key());
  EXPECT_EQ(*restored->decrypt(*message), session_data);

  auto other = PkDecryption::generate();
  // The MAC key is derived from the shared secret, so another private key fails at the MAC and
  // yields no plaintext.
  auto wrong_key = other->decrypt(*message);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().chain_text(), "decrypting from the key backup: BAD_MESSAGE_MAC");
}

TEST(PkTest, MalformedInputFails) {
  auto decryption = PkDecryption::generate();
  ASSERT_TRUE(decryption);
  auto message = PkEncryption::create(decryption->public_key())->encrypt("payload").value();

  // Each variant spoils one field of its own copy: a key of 42 characters, a MAC that is too long,
  // and ciphertext that isn't base64.
  PkMessage short_key = message;
  short_key.ephemeral_key.pop_back();
  PkMessage long_mac = message;
  long_mac.mac += std::string(100, 'A');
  PkMessage bad_ciphertext = message;
  bad_ciphertext.ciphertext = "!!!!";
  for (const auto& bad : {short_key, long_mac, bad_ciphertext}) {
    auto result = decryption->decrypt(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain().front(), "decrypting from the key backup");
  }
  EXPECT_FALSE(PkEncryption::create("too short"));
  // A Curve25519 private key is 32 bytes, so 31 are refused.
  EXPECT_FALSE(PkDecryption::from_private_key(Bytes(31, 1)));
  // The original message still decrypts after the refusals.
  EXPECT_EQ(*decryption->decrypt(message), "payload");
}

}  // namespace
}  // namespace zirk::matrix::crypto
