/*
 * Checks the key export from both ends: files written by the encrypting side are read back,
 * damaged ones must be refused with the right reason, and one file is assembled byte by byte from
 * the crypto primitives. The damaged and assembled files depend on the payload layout (version at
 * 0, salt at 1, IV at 17, rounds at 33, ciphertext from 37, MAC in the last 32 bytes), so a layout
 * change must be carried over here.
 */
#include "matrix/crypto/key_export/key_export.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "base/base64.hpp"
#include "matrix/crypto/olm/group_session.hpp"
#include "matrix/crypto/secret_storage/aes_hmac.hpp"

namespace zirk::matrix::crypto {
namespace {

// Far below the default of 500,000, to keep key derivation short. The assembled file below spells
// this number out in bytes, so the two must change together.
constexpr std::uint32_t test_rounds = 1000;

// A new Megolm session on each call, so keys made for different rooms also differ in session id
// and session key.
ExportedRoomKey room_key(const std::string& room_id) {
  auto outbound = OutboundGroupSession::create().value();
  auto inbound = InboundGroupSession::create(outbound.session_key().value()).value();
  return ExportedRoomKey{room_id, outbound.session_id().value(),
                         BackedUpRoomKey{.forwarding_curve25519_key_chain = {"chain"},
                                         .sender_key = "sender curve",
                                         .sender_claimed_keys = {{"ed25519", "sender ed"}},
                                         .session_key = inbound.export_at(0).value()}};
}

// The base64 body of an armoured file, and the file made from another body.
std::string body_of(const std::string& file) {
  std::string body;
  // Takes what lies between the first line break and the footer; this relies on the header being
  // the first line, as the encrypting side writes it.
  for (char c : file.substr(file.find('\n') + 1, file.find("-----END") - file.find('\n') - 1))
    if (c != '\n') body.push_back(c);
  return body;
}
// The body stays on one line, however long: the reader strips whitespace and does not care about
// the width.
std::string armoured(const std::string& body) {
  return "-----BEGIN MEGOLM SESSION DATA-----\n" + body + "\n-----END MEGOLM SESSION DATA-----\n";
}

TEST(KeyExport, RoundTripKeepsEveryField) {
  const std::vector<ExportedRoomKey> keys{room_key("!a:x"), room_key("!b:x")};
  auto file = encrypt_key_export(keys, "correct horse", test_rounds);
  ASSERT_TRUE(file) << file.error().chain_text();
  EXPECT_TRUE(file->starts_with("-----BEGIN MEGOLM SESSION DATA-----\n"));
  EXPECT_TRUE(file->ends_with("\n-----END MEGOLM SESSION DATA-----\n"));
  // The field name would show up here if the JSON had been written unencrypted.
  EXPECT_EQ(file->find("session_key"), std::string::npos);

  // Line ends of another system, and text around the armour, do not matter.
  std::string crlf;
  for (char c : *file)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto contents = decrypt_key_export("saved keys:\r\n" + crlf, "correct horse");
  ASSERT_TRUE(contents) << contents.error().chain_text();
  EXPECT_EQ(contents->skipped, 0u);
  ASSERT_EQ(contents->keys.size(), 2u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(contents->keys[i].room_id, keys[i].room_id);
    EXPECT_EQ(contents->keys[i].session_id, keys[i].session_id);
    EXPECT_EQ(contents->keys[i].key.session_key, keys[i].key.session_key);
    EXPECT_EQ(contents->keys[i].key.sender_key, "sender curve");
    EXPECT_EQ(contents->keys[i].key.sender_claimed_keys, keys[i].key.sender_claimed_keys);
    EXPECT_EQ(contents->keys[i].key.forwarding_curve25519_key_chain, keys[i].key.forwarding_curve25519_key_chain);
  }
}

TEST(KeyExport, BadFilesFailAsAWholeWithTheirReason) {
  const auto file = encrypt_key_export({room_key("!a:x")}, "pass", test_rounds).value();
  const std::string body = body_of(file);
  auto payload = base64::decode(body).value();
  auto flipped = payload;
  // The middle byte lies in the ciphertext. In CTR mode a flipped bit changes just the same bit of
  // the plaintext, so without the MAC this could pass unnoticed.
  flipped[payload.size() / 2] ^= 1;
  auto other_version = payload;
  // The version is checked before the MAC, so this reports the version and not damage.
  other_version[0] = 2;
  auto endless = payload;
  // Bytes 33 to 36 are the round count, now 4,294,967,295 and above the limit of 10,000,000. It is
  // refused before any derivation, so the case costs no time.
  for (std::size_t i = 33; i < 37; ++i)
    endless[i] = 0xff;

  struct Case {
    std::string name;
    std::string file;
    std::string passphrase;
    std::string error;
  };
  // The two shortened bodies fail at different checks: 60 bytes are below the minimum of 69, while
  // a payload missing 5 bytes is long enough, but its last 32 bytes are then 5 of ciphertext and
  // 27 of the MAC.
  const Case cases[] = {
      {"wrong passphrase", file, "Pass", "wrong passphrase, or the file is damaged"},
      {"flipped bit", armoured(base64::encode(flipped)), "pass", "wrong passphrase, or the file is damaged"},
      {"end line cut off", file.substr(0, file.size() / 2), "pass", "the file is truncated"},
      {"body cut short", armoured(base64::encode(ByteView(payload).first(60))), "pass", "the file is truncated"},
      {"body cut mid-way", armoured(base64::encode(ByteView(payload).first(payload.size() - 5))), "pass",
       "wrong passphrase, or the file is damaged"},
      {"not base64", armoured(body.substr(0, 10) + "*" + body.substr(11)), "pass", "the file is damaged"},
      {"no armour", body, "pass", "not a key export file"},
      {"other version", armoured(base64::encode(other_version)), "pass", "unsupported key export version 2"},
      {"too many rounds", armoured(base64::encode(endless)), "pass", "PBKDF2 rounds"},
  };
  for (const auto& c : cases) {
    auto contents = decrypt_key_export(c.file, c.passphrase);
    ASSERT_FALSE(contents) << c.name;
    EXPECT_NE(contents.error().chain_text().find(c.error), std::string::npos)
        << c.name << ": " << contents.error().chain_text();
  }
}

// A file written by hand with the same primitives, holding entries we cannot use beside one we can.
TEST(KeyExport, UnusableEntriesAreSkippedAndCounted) {
  const auto good = room_key("!a:x");
  boost::json::array entries{to_json(good)};
  auto other_algorithm = to_json(room_key("!b:x"));
  other_algorithm["algorithm"] = "m.other";
  entries.push_back(other_algorithm);
  auto no_room = to_json(room_key("!c:x"));
  no_room.erase("room_id");
  entries.push_back(no_room);
  // Fails one step earlier than the other two, at the conversion to an object, and must still be
  // counted the same way.
  entries.push_back("not an object");
  const std::string plaintext = boost::json::serialize(entries);

  // Parentheses matter: sixteen bytes of value 7, where braces would give the two bytes 16 and 7.
  const Bytes salt(16, 7);
  const Bytes iv = fresh_ctr_iv();
  std::array<std::uint8_t, 64> keys{};
  ASSERT_TRUE(pbkdf2_hmac_sha512("pass", salt, test_rounds, keys));
  Bytes payload{1};
  payload.insert(payload.end(), salt.begin(), salt.end());
  payload.insert(payload.end(), iv.begin(), iv.end());
  // The round count in big-endian: 0x03e8 is 1000, the value of test_rounds used for the
  // derivation above.
  payload.insert(payload.end(), {0, 0, 0x03, 0xe8});
  auto ciphertext = aes_256_ctr(ByteView(keys).first(32), iv, as_bytes(plaintext)).value();
  payload.insert(payload.end(), ciphertext.begin(), ciphertext.end());
  // Computed once the ciphertext is in place, since it covers the whole payload so far.
  auto mac = hmac_sha256(ByteView(keys).subspan(32), payload).value();
  payload.insert(payload.end(), mac.begin(), mac.end());

  auto contents = decrypt_key_export(armoured(base64::encode(payload)), "pass");
  ASSERT_TRUE(contents) << contents.error().chain_text();
  // The other algorithm, the missing room id and the plain string; the MAC is valid, so none of
  // them fails the file.
  EXPECT_EQ(contents->skipped, 3u);
  ASSERT_EQ(contents->keys.size(), 1u);
  EXPECT_EQ(contents->keys[0].session_id, good.session_id);
}

}  // namespace
}  // namespace zirk::matrix::crypto
