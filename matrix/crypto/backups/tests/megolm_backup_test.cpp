/*
 * Checks the backup format against a record made by another implementation, and then against fresh
 * keys that go through encryption, JSON, parsing and decryption. The remaining tests hand in wrong
 * private keys, foreign payloads, malformed records and signatures by other keys. Many of them
 * compare the error text as well as the failure, so rewording a context or reason in the
 * implementation breaks them. Apart from the constant vectors the tests share nothing, and each
 * makes the keys it needs.
 */
#include "matrix/crypto/backups/megolm_backup.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/base64.hpp"
#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/olm/group_session.hpp"
#include "matrix/crypto/olm/signatures.hpp"
#include "matrix/crypto/secret_storage/secret_storage.hpp"

namespace zirk::matrix::crypto {
namespace {

// Throws when the text is not JSON or not an object, so it is meant for literals that are valid
// JSON. Malformed fields inside the object are fine.
boost::json::object object_of(std::string_view text) {
  return boost::json::parse(text).as_object();
}

// Made by matrix-js-sdk (testing/peer/crypto_vectors.mjs): the backup private key kept in secret storage under the
// key 0x01..0x20, and one room key backed up by its Rust crypto to that backup.
constexpr std::string_view js_secret_content = R"({"encrypted": {"key1": {
    "iv": "EBESExQVFhcYGRobHB0eHw==",
    "ciphertext": "btyz9vACMKGibWdaX5EiEIdRrQqC43ty1V46bG+UnYs5gFjwNTp++d1n0g==",
    "mac": "tBUTLDln0aYLQIRZTS+K8M1mBQZBgMPm7uSgHFgUR3w="}}})";
// Unpadded base64: 43 characters for 32 bytes. The tests below repeat this text in their auth_data
// literals.
constexpr std::string_view js_public_key = "fZwkMWU5glwYluV/KBl3Rnk85gy+461H2p0HuF+lXio";
// Not a field of the record below. The test gets it back from the imported session key.
constexpr std::string_view js_session_id = "76FfRWlKih3boHoCPg2XaXe4bNyu7hLOMZgNajxhLXM";
// What decryption must return, character for character.
constexpr std::string_view js_session_key =
    "AQAAAACLCOu/xMaofZXaTwR82mbxl/"
    "ZeuQHhfLG5L30rE51E6E++9OocgGz6W4CzVaKonm1sPHFxegHQXXxV3pSoYI0Bv02nZFNrrAEw9quXX+q7Av2b"
    "D0dqXROF782jdiwHENjvC3PNyplL5plvaGRcJh502acwLGF18vKZzZlU0MV/p++hX0VpSood26B6Aj4Nl2l3uGzcru4SzjGYDWo8YS1z";
constexpr std::string_view js_sender_key = "QVGTL68cPNF+63cKABw9rDkOpZsuLz9Wy3N3jSqw8EQ";
constexpr std::string_view js_sender_ed25519 = "Np9W7vCstxxZOrPf8MJ7LPwVszFRNWWQrSQ4G1wu7Bc";
// The two counts differ, 0 and 1, so a parser that mixed up the fields would be noticed.
constexpr std::string_view js_key_backup_data = R"({"first_message_index": 0, "forwarded_count": 1,
    "is_verified": false, "session_data": {
    "ciphertext": "n6OLo5px75xrXlRAojVhkbI71IqCVTgYOY55GPWzosgw9CpveT76mXlN6fq4K/dYboPXO5QJsRuTG16Aa+xWeLC6N7lGnMoUft4gTm25ik/vMGDGtjRxd+uu2iUXajEc4Cus7/96p+wwc0PL/EGrPZOmLpAWNGxd2iOLHjG5TL49sAv9tuN/c8TVnjZU1h1qix/ALLof6FZUPOEDRa+T3HfLmCOTq3BucuDRAC32XHUwJr699KogUrNmsy2oWT7deqz65GdxuejCsLgQeesChP3Jk0vT6wXYsr4NATwlYRctZtpOYUaa5KET+qO5GB7Qvwy/xOnn6Ol8hVEldQLZrR2e8aw94oKpH/6BKcox5Nx4/+llf+CbPON2EKCNGfSIyke9Z7rzlh4FE7HCHWYzG6OhLRXVRhv4lEKYFrKSeN/55HbxayKIIAUVqkyGHusZ/Ev99jhIRHgg70Nc0SUZ4nbS3eXkRn1kRS9UN3MMOy6uaL6ITJjQ/m4GaB+ceZiKWHJ9BK3cahHUPYXS5ZIw56rSJQtmnqZjT0zzpHulZrgJOG90I5qQwGgtD7QlflV5mhkdrmBiK/6dzdp/RJLJzzQVQy2RO4OWB1F/BDZ/hyYh4erasEXXvCx6FPTvZRQrLUuVPBFoR+cGTEq1Ilting",
    "ephemeral": "xaYRbrLWG9f0zmfrDea7HWqnmRELAkHyKppNHAvm9hU",
    "mac": "ZNHMWY5EMIo"}})";

// Fills the key with 1, 2, 3 and so on up to 32, the key under which the secret above was
// encrypted.
Bytes storage_key() {
  Bytes key(32);
  std::iota(key.begin(), key.end(), std::uint8_t{1});
  return key;
}

// Makes a new session on each call, so two samples have different session keys while the other
// fields stay the same. The chain is not empty and `shared_history` is true, so a field lost on
// the way would not be hidden by its default. The backup functions treat the session key as plain
// text and do not look inside.
BackedUpRoomKey sample_room_key() {
  auto outbound = OutboundGroupSession::create();
  return BackedUpRoomKey{{"hPQNcabIABgGnx3/ACv/jmMmiQHoeFfuLB17tzWp6Hw"},
                         "RF3s+E7RkTQTGF2d8Deol0FkQvgII2aJDf3/Jp5mxVU",
                         {{"ed25519", "aj40p+aw64yPIdsxoog8jhPu9i7l7NcFRecuOQblE3Y"}},
                         outbound->session_key().value(),
                         true};
}

// Follows the order of a real restore: open the secret, decode the private key, check it against
// auth_data, parse the record, decrypt it, and import the session. Each step works on the result
// of the one before, hence the ASSERTs.
TEST(MegolmBackup, RestoresAJsSdkBackupWithTheKeyFromSecretStorage) {
  const auto secret_content = object_of(js_secret_content);
  auto secret =
      decrypt_secret(storage_key(), megolm_backup_secret_name, parse_encrypted_secret(secret_content, "key1").value());
  ASSERT_TRUE(secret) << secret.error().chain_text();
  auto private_key = decode_backup_private_key(*secret);
  ASSERT_TRUE(private_key) << private_key.error().chain_text();

  const auto auth_data_json = object_of(R"({"public_key": "fZwkMWU5glwYluV/KBl3Rnk85gy+461H2p0HuF+lXio"})");
  auto auth_data = parse_backup_auth_data(megolm_backup_algorithm, auth_data_json);
  ASSERT_TRUE(auth_data) << auth_data.error().chain_text();
  EXPECT_EQ(auth_data->public_key, js_public_key);
  // Shows that the private key belongs to this backup before anything is decrypted with it.
  ASSERT_TRUE(check_backup_private_key(*private_key, *auth_data));

  const auto data_json = object_of(js_key_backup_data);
  auto data = parse_key_backup_data(data_json);
  ASSERT_TRUE(data) << data.error().chain_text();
  EXPECT_EQ(data->first_message_index, 0);
  EXPECT_EQ(data->forwarded_count, 1);
  EXPECT_FALSE(data->is_verified);
  auto backup_key = PkDecryption::from_private_key(*private_key);
  ASSERT_TRUE(backup_key);
  auto room_key = decrypt_backed_up_room_key(*backup_key, data->session_data);
  ASSERT_TRUE(room_key) << room_key.error().chain_text();
  EXPECT_EQ(room_key->sender_key, js_sender_key);
  EXPECT_EQ(room_key->sender_claimed_keys,
            (std::map<std::string, std::string>{{"ed25519", std::string(js_sender_ed25519)}}));
  // Empty although `forwarded_count` is 1. The count sits in the outer record and the chain in the
  // encrypted part, and the parsers do not compare them.
  EXPECT_TRUE(room_key->forwarding_curve25519_key_chain.empty());
  // Holds both for a payload that says false and for one that leaves the field out.
  EXPECT_FALSE(room_key->shared_history);
  EXPECT_EQ(room_key->session_key, js_session_key);
  // Decryption only checks that the session key is text. Importing it proves that it is usable,
  // and the session ID ties it to the session that was backed up.
  auto session = InboundGroupSession::import(room_key->session_key);
  ASSERT_TRUE(session) << session.error().chain_text();
  EXPECT_EQ(session->session_id().value(), js_session_id);
}

// Compares each field of the room key with the original after encryption, upload format and
// decryption.
TEST(MegolmBackup, RoomKeysRoundTripThroughTheBackupFormat) {
  auto backup_key = PkDecryption::generate();
  ASSERT_TRUE(backup_key);
  const BackedUpRoomKey original = sample_room_key();
  auto encrypted = encrypt_backed_up_room_key(backup_key->public_key(), original);
  ASSERT_TRUE(encrypted) << encrypted.error().chain_text();
  // The values 3, 2 and true differ from each other and from the defaults, so a swapped or dropped
  // field shows up below.
  const KeyBackupData uploaded{3, 2, true, *encrypted};
  // Goes through JSON text and not just the object, as an upload and a download would, so the
  // numbers are parsed anew.
  const auto downloaded = object_of(boost::json::serialize(to_json(uploaded)));
  auto data = parse_key_backup_data(downloaded);
  ASSERT_TRUE(data) << data.error().chain_text();
  EXPECT_EQ(data->first_message_index, 3);
  EXPECT_EQ(data->forwarded_count, 2);
  EXPECT_TRUE(data->is_verified);
  auto room_key = decrypt_backed_up_room_key(*backup_key, data->session_data);
  ASSERT_TRUE(room_key) << room_key.error().chain_text();
  EXPECT_EQ(room_key->forwarding_curve25519_key_chain, original.forwarding_curve25519_key_chain);
  EXPECT_EQ(room_key->sender_key, original.sender_key);
  EXPECT_EQ(room_key->sender_claimed_keys, original.sender_claimed_keys);
  EXPECT_EQ(room_key->session_key, original.session_key);
  EXPECT_TRUE(room_key->shared_history);
}

// Covers three ways to hold a wrong key: one that does not fit auth_data, one used for decryption
// all the same, and a secret that is no key at all.
TEST(MegolmBackup, AWrongPrivateKeyIsDetected) {
  auto backup_key = PkDecryption::generate();
  auto other_key = PkDecryption::generate();
  ASSERT_TRUE(backup_key && other_key);
  const BackupAuthData auth_data{backup_key->public_key()};
  // The matching key must pass first, otherwise the mismatch below would prove nothing.
  EXPECT_TRUE(check_backup_private_key(backup_key->private_key().value(), auth_data));
  auto mismatch = check_backup_private_key(other_key->private_key().value(), auth_data);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().chain_text(),
            "checking the backup private key: the key does not match the backup's public key");

  // The message is encrypted to `backup_key` but opened with `other_key`.
  auto encrypted = encrypt_backed_up_room_key(backup_key->public_key(), sample_room_key());
  ASSERT_TRUE(encrypted);
  auto decrypted = decrypt_backed_up_room_key(*other_key, *encrypted);
  ASSERT_FALSE(decrypted);
  // `rfind` with position 0 tests for a prefix. Only the context is compared, because the reason
  // after it comes from the decryption layer.
  EXPECT_EQ(decrypted.error().chain_text().rfind("decrypting a backed-up room key: ", 0), 0u)
      << decrypted.error().chain_text();

  struct Case {
    std::string_view secret;
    std::string_view reason;
  };
  // "AAAA" is valid base64 but too short, so the length check refuses it. The other text already
  // fails in the decoder, so only the context is expected there.
  for (const Case& c :
       {Case{"AAAA", "expected 32 bytes, got 3"}, Case{"not base64!", "reading the backup private key"}}) {
    auto key = decode_backup_private_key(c.secret);
    ASSERT_FALSE(key) << c.secret;
    EXPECT_NE(key.error().chain_text().find(c.reason), std::string::npos) << key.error().chain_text();
  }
}

// libolm's MAC covers no ciphertext, so a changed ciphertext can only show up as bad padding or as a payload that
// is not a room key; either way it must end in an error.
TEST(MegolmBackup, AlteredOrForeignPayloadsAreRefused) {
  auto backup_key = PkDecryption::generate();
  ASSERT_TRUE(backup_key);
  // Encrypts each payload to the right public key, so decryption itself works and the refusal has
  // to come from the checks on the plaintext.
  auto encryption = PkEncryption::create(backup_key->public_key());
  ASSERT_TRUE(encryption);
  // In order: an array in place of the object, another algorithm, a number in the chain, a number
  // as a claimed key, no `session_key`, a string for `shared_history`, and text that is not JSON.
  // The objects have one defect each, so no other check can hide the one under test.
  const std::string not_room_keys[] = {
      R"([1, 2])",
      R"({"algorithm": "m.olm.v1.curve25519-aes-sha2", "forwarding_curve25519_key_chain": [], "sender_key": "k",
          "sender_claimed_keys": {}, "session_key": "s"})",
      R"({"algorithm": "m.megolm.v1.aes-sha2", "forwarding_curve25519_key_chain": [7], "sender_key": "k",
          "sender_claimed_keys": {}, "session_key": "s"})",
      R"({"algorithm": "m.megolm.v1.aes-sha2", "forwarding_curve25519_key_chain": [], "sender_key": "k",
          "sender_claimed_keys": {"ed25519": 1}, "session_key": "s"})",
      R"({"algorithm": "m.megolm.v1.aes-sha2", "forwarding_curve25519_key_chain": [], "sender_key": "k",
          "sender_claimed_keys": {}})",
      R"({"algorithm": "m.megolm.v1.aes-sha2", "forwarding_curve25519_key_chain": [], "sender_key": "k",
          "sender_claimed_keys": {}, "session_key": "s", "shared_history": "yes"})",
      R"(not json)",
  };
  for (const std::string& payload : not_room_keys) {
    auto decrypted = decrypt_backed_up_room_key(*backup_key, encryption->encrypt(payload).value());
    ASSERT_FALSE(decrypted) << payload;
    EXPECT_EQ(decrypted.error().chain_text().rfind("decrypting a backed-up room key: ", 0), 0u)
        << decrypted.error().chain_text();
  }

  PkMessage altered = encrypt_backed_up_room_key(backup_key->public_key(), sample_room_key()).value();
  // Swapping 'A' for 'B', or anything else for 'A', always changes the character and keeps the
  // base64 valid. Character 10 carries bits of bytes 7 and 8, which lie in the first 16-byte AES
  // block, so the start of the JSON is garbled.
  altered.ciphertext[10] = altered.ciphertext[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(decrypt_backed_up_room_key(*backup_key, altered));
}

TEST(MegolmBackup, MalformedBackupRecordsAreRefused) {
  struct Case {
    std::string_view json;
    std::string_view reason;
  };
  // Each record has a single defect: a missing count, a negative one, one too large for 64 bits, a
  // string for a boolean, a missing nested field, and an array for an object. The reason holds the
  // path the error must name, such as `session_data.ephemeral` for the nested field.
  const Case cases[] = {
      {R"({"forwarded_count": 0, "is_verified": false, "session_data": {"ciphertext": "a", "mac": "b", "ephemeral": "c"}})",
       "`first_message_index`"},
      {R"({"first_message_index": -1, "forwarded_count": 0, "is_verified": false,
           "session_data": {"ciphertext": "a", "mac": "b", "ephemeral": "c"}})",
       "`first_message_index`: negative"},
      {R"({"first_message_index": 0, "forwarded_count": 1e300, "is_verified": false,
           "session_data": {"ciphertext": "a", "mac": "b", "ephemeral": "c"}})",
       "`forwarded_count`"},
      {R"({"first_message_index": 0, "forwarded_count": 0, "is_verified": "no",
           "session_data": {"ciphertext": "a", "mac": "b", "ephemeral": "c"}})",
       "`is_verified`"},
      {R"({"first_message_index": 0, "forwarded_count": 0, "is_verified": false,
           "session_data": {"ciphertext": "a", "mac": "b"}})",
       "`session_data.ephemeral`"},
      {R"({"first_message_index": 0, "forwarded_count": 0, "is_verified": false, "session_data": []})",
       "`session_data`"},
  };
  for (const Case& c : cases) {
    const auto object = object_of(c.json);
    auto data = parse_key_backup_data(object);
    ASSERT_FALSE(data) << c.json;
    EXPECT_NE(data.error().chain_text().find(c.reason), std::string::npos) << data.error().chain_text();
  }

  const auto auth_data = object_of(R"({"public_key": "fZwkMWU5glwYluV/KBl3Rnk85gy+461H2p0HuF+lXio"})");
  // The auth_data is valid here, so only the algorithm can be the cause.
  auto other = parse_backup_auth_data("org.example.backup.v2", auth_data);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().chain_text(),
            "reading the backup's auth_data: unsupported backup algorithm \"org.example.backup.v2\"");
  // The reverse case: the algorithm is right, but the public key is a number.
  EXPECT_FALSE(parse_backup_auth_data(megolm_backup_algorithm, object_of(R"({"public_key": 5})")));
}

// A signature counts only when user, key ID, public key and signed content all fit. Each refusal
// below changes one of these or takes the signing key out of the trusted set.
TEST(MegolmBackup, AuthDataCountsOnlyValidSignaturesByTrustedKeys) {
  auto account = Account::create();
  auto stranger = Account::create();
  ASSERT_TRUE(account && stranger);
  const std::string device_key = account->identity_keys()->ed25519;
  const std::string stranger_key = stranger->identity_keys()->ed25519;
  boost::json::object auth_data = object_of(R"({"public_key": "fZwkMWU5glwYluV/KBl3Rnk85gy+461H2p0HuF+lXio"})");
  // Adds the signature to `auth_data` itself, under alice's user ID and the key ID
  // "ed25519:DEVICE".
  ASSERT_TRUE(sign_json(*account, "@alice:example.org", "DEVICE", auth_data));

  // One trusted key that signed is enough. The other one, which has no signature in the object,
  // does no harm.
  EXPECT_TRUE(verify_backup_auth_data(auth_data, "@alice:example.org",
                                      {{"ed25519:OTHER", stranger_key}, {"ed25519:DEVICE", device_key}}));
  auto untrusted = verify_backup_auth_data(auth_data, "@alice:example.org", {{"ed25519:OTHER", stranger_key}});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().chain_text(), "verifying the backup's auth_data: no valid signature by a trusted key");
  EXPECT_FALSE(verify_backup_auth_data(auth_data, "@alice:example.org", {}));
  // The key is the right one, but the signature is filed under alice, so none is found for this
  // user.
  EXPECT_FALSE(verify_backup_auth_data(auth_data, "@mallory:example.org", {{"ed25519:DEVICE", device_key}}));
  // A trusted key ID whose key is not the one that signed.
  EXPECT_FALSE(verify_backup_auth_data(auth_data, "@alice:example.org", {{"ed25519:DEVICE", stranger_key}}));

  // The copy keeps the old signature, which was made over the old public key and so no longer
  // fits.
  boost::json::object swapped = auth_data;
  swapped["public_key"] = "hPQNcabIABgGnx3/ACv/jmMmiQHoeFfuLB17tzWp6Hw";
  EXPECT_FALSE(verify_backup_auth_data(swapped, "@alice:example.org", {{"ed25519:DEVICE", device_key}}));
}

TEST(MegolmBackup, BackupVersionsCompareAsNumbersWhenTheyAreNumbers) {
  struct Case {
    std::string_view a;
    std::string_view b;
    std::strong_ordering expected;
  };
  // "007" equals "7" because leading zeros are dropped. The twenty-digit pair differs in the last
  // digit only, and its larger value is one more than an unsigned 64-bit integer can hold. "10a"
  // and the empty text are not numbers, so those pairs compare as text: "2" follows "10a", and ""
  // comes before "1".
  const Case cases[] = {
      {"1", "1", std::strong_ordering::equal},
      {"9", "10", std::strong_ordering::less},
      {"10", "9", std::strong_ordering::greater},
      {"007", "7", std::strong_ordering::equal},
      {"18446744073709551616", "18446744073709551615", std::strong_ordering::greater},
      {"abc", "abd", std::strong_ordering::less},
      {"2", "10a", std::strong_ordering::greater},
      {"", "1", std::strong_ordering::less},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(compare_backup_versions(c.a, c.b) == c.expected) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace zirk::matrix::crypto
