/*
 * Checks Ed25519 signatures over plain strings and over Matrix JSON objects, made by an account or
 * by a standalone signing key. sign_json adds its signature to the object under `signatures`, by
 * user and then key id, and verify_json_signature looks it up there and checks it against a public
 * key given by the caller. `signatures` and `unsigned` stay outside the signed content, while a
 * change to any other field must break the signature.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <utility>

#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/olm/pk_signing.hpp"
#include "matrix/crypto/olm/signatures.hpp"

namespace zirk::matrix::crypto {
namespace {

namespace bj = boost::json;

// An account with a device_keys object that it signs on construction. The object already holds a
// signature by another key of the same user, which shows whether signing keeps existing entries.
// The account must stay first, as the public key below is read from it.
struct Signed {
  Account account = Account::create().value();
  std::string ed25519 = account.identity_keys()->ed25519;
  bj::object device_keys = bj::parse(R"({
    "user_id": "@alice:example.org",
    "device_id": "ALICEDEV",
    "algorithms": ["m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"],
    "keys": {"curve25519:ALICEDEV": "abc", "ed25519:ALICEDEV": "def"},
    "unsigned": {"device_display_name": "Alice's laptop"},
    "signatures": {"@alice:example.org": {"ed25519:OTHER": "kept"}}
  })")
                               .as_object();

  Signed() { EXPECT_TRUE(sign_json(account, "@alice:example.org", "ALICEDEV", device_keys)); }
};

TEST(Ed25519Test, VerifiesAccountSignatures) {
  Account account = Account::create().value();
  const std::string key = account.identity_keys()->ed25519;
  auto signature = account.sign("message");
  ASSERT_TRUE(signature);
  EXPECT_TRUE(verify_ed25519(key, "message", *signature));

  auto other = Account::create()->identity_keys()->ed25519;
  // The first two cases are well formed but don't belong together: one letter of the message
  // differs, or the key is another account's. In the rest the signature or the key is malformed;
  // "AAAA" is 3 bytes where Ed25519 needs 64.
  const struct {
    std::string key, message, signature;
  } bad[] = {{key, "messagE", *signature}, {other, "message", *signature}, {key, "message", "AAAA"},
             {key, "message", ""},         {"", "message", *signature},    {"not base64!", "message", *signature}};
  for (const auto& c : bad) {
    auto status = verify_ed25519(c.key, c.message, c.signature);
    ASSERT_FALSE(status) << c.key << " " << c.message << " " << c.signature;
    EXPECT_EQ(status.error().chain().front(), "checking an Ed25519 signature");
  }
}

TEST(SignedJsonTest, SignThenVerifyKeepsOtherSignatures) {
  Signed s;
  const auto& by_alice = s.device_keys.at("signatures").at("@alice:example.org").as_object();
  EXPECT_EQ(by_alice.at("ed25519:OTHER").as_string(), "kept");
  // The new signature sits beside the old one, under the device id prefixed with "ed25519:".
  ASSERT_TRUE(by_alice.at("ed25519:ALICEDEV").is_string());

  auto status = verify_json_signature(s.device_keys, "@alice:example.org", "ed25519:ALICEDEV", s.ed25519);
  EXPECT_TRUE(status) << status.error().chain_text();

  // `unsigned` is outside the signature: servers add to it freely.
  s.device_keys["unsigned"] = bj::object{{"device_display_name", "renamed"}};
  EXPECT_TRUE(verify_json_signature(s.device_keys, "@alice:example.org", "ed25519:ALICEDEV", s.ed25519));
  // Removing the field altogether must not matter either.
  s.device_keys.erase("unsigned");
  EXPECT_TRUE(verify_json_signature(s.device_keys, "@alice:example.org", "ed25519:ALICEDEV", s.ed25519));
}

TEST(SignedJsonTest, TamperedOrMissingSignaturesFail) {
  Signed base;
  const std::string other_key = Account::create()->identity_keys()->ed25519;

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(bj::object&);
    const char* user;
    const char* key_id;
    // Verifies with another account's public key while object and key id stay as they were.
    bool other_key;
  };
  const Case cases[] = {
      {"tampered field", [](bj::object& o) { o["device_id"] = "EVILDEV"; }, "@alice:example.org", "ed25519:ALICEDEV",
       false},
      {"added field", [](bj::object& o) { o["extra"] = 1; }, "@alice:example.org", "ed25519:ALICEDEV", false},
      {"bad signature",
       [](bj::object& o) {
         o["signatures"].as_object()["@alice:example.org"].as_object()["ed25519:ALICEDEV"] = "AAAA";
       },
       "@alice:example.org", "ed25519:ALICEDEV", false},
      {"wrong key", [](bj::object&) {}, "@alice:example.org", "ed25519:ALICEDEV", true},
      {"no signature by that key", [](bj::object&) {}, "@alice:example.org", "ed25519:NOPE", false},
      {"no signature by that user", [](bj::object&) {}, "@bob:example.org", "ed25519:ALICEDEV", false},
      {"signatures not an object", [](bj::object& o) { o["signatures"] = 5; }, "@alice:example.org", "ed25519:ALICEDEV",
       false},
      {"signature not a string",
       [](bj::object& o) { o["signatures"].as_object()["@alice:example.org"].as_object()["ed25519:ALICEDEV"] = 1; },
       "@alice:example.org", "ed25519:ALICEDEV", false},
      {"no signatures", [](bj::object& o) { o.erase("signatures"); }, "@alice:example.org", "ed25519:ALICEDEV", false},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so one change can't carry over into the next.
    bj::object object = base.device_keys;
    c.change(object);
    auto status = verify_json_signature(object, c.user, c.key_id, c.other_key ? other_key : base.ed25519);
    ASSERT_FALSE(status) << c.name;
    // The outer error names the user and key id asked for, even when the object has neither:
    // "checking the signature of @bob:example.org by ed25519:ALICEDEV".
    EXPECT_EQ(status.error().chain().front(), std::string("checking the signature of ") + c.user + " by " + c.key_id)
        << c.name;
  }
}

TEST(SignedJsonTest, RefusesWhatCannotBeSignedOrMisplacedSignatures) {
  Account account = Account::create().value();
  // Matrix's canonical JSON allows only integers, so 1.5 has no form that could be signed.
  bj::object fraction = {{"n", 1.5}};
  EXPECT_FALSE(sign_json(account, "@a:x", "D", fraction));
  // `signatures` holds a string here; signing reports that and doesn't replace the value.
  bj::object bad_signatures = {{"signatures", "nope"}};
  auto status = sign_json(account, "@a:x", "D", bad_signatures);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain_text(), "signing JSON: `signatures` is not an object");
}

TEST(PkSigningTest, SeedRestoresTheKeyAndItsSignaturesVerify) {
  auto key = PkSigning::generate();
  ASSERT_TRUE(key);
  // The seed alone is enough to rebuild the key pair, so the restored key signs below and the
  // original's public key verifies.
  auto restored = PkSigning::from_seed(key->seed());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->public_key(), key->public_key());
  EXPECT_NE(PkSigning::generate()->public_key(), key->public_key());

  bj::object master = {{"user_id", "@alice:example.org"}, {"usage", bj::array{"master"}}};
  // This overload takes no device id: the signature goes under "ed25519:" plus the public key
  // itself, which is the key id built below.
  ASSERT_TRUE(sign_json(*restored, "@alice:example.org", master));
  const std::string key_id = "ed25519:" + key->public_key();
  EXPECT_TRUE(verify_json_signature(master, "@alice:example.org", key_id, key->public_key()));
  // Changed after signing, so the stored signature no longer fits the content.
  master["usage"] = bj::array{"self_signing"};
  EXPECT_FALSE(verify_json_signature(master, "@alice:example.org", key_id, key->public_key()));

  // An Ed25519 seed is 32 bytes, so one of 31 is refused by its length.
  auto short_seed = PkSigning::from_seed(Bytes(31, 1));
  ASSERT_FALSE(short_seed);
  EXPECT_EQ(short_seed.error().chain_text(), "loading a signing key: the seed has the wrong length");
}

}  // namespace
}  // namespace zirk::matrix::crypto
