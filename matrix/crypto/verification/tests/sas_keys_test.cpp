/*
 * Tests the SAS key step from the exact info strings up to a full exchange between two libolm SAS
 * objects. The first tests compare strings and a commitment with fixed expected values, so a
 * change in layout shows even when both sides would still agree with each other. The later tests
 * start from Verification, which has already swapped public keys: one side calculates MACs, the
 * other checks them with the same SasMacParties and its own copy of the signing keys. Refusals are
 * compared by their error text, which shows which check fired.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "matrix/crypto/olm/sas.hpp"
#include "matrix/crypto/verification/sas_codes.hpp"
#include "matrix/crypto/verification/sas_keys.hpp"

namespace zirk::matrix::crypto {
namespace {

namespace bj = boost::json;

using Keys = std::map<std::string, std::string>;

TEST(SasInfoTest, TextsFollowTheMatrixLayout) {
  EXPECT_EQ(sas_info({"@alice:example.org", "ALICEDEV", "alicekey"}, {"@bob:example.org", "BOBDEV", "bobkey"}, "txn1"),
            "MATRIX_KEY_VERIFICATION_SAS|@alice:example.org|ALICEDEV|alicekey|@bob:example.org|BOBDEV|bobkey|txn1");
  // The MAC info joins its parts with no separator, unlike the SAS info above, which puts a pipe
  // between them. The last part is either a key ID or the fixed item for the key ID list.
  const SasMacParties parties{"@alice:example.org", "ALICEDEV", "@bob:example.org", "BOBDEV", "txn1"};
  EXPECT_EQ(sas_mac_info(parties, "ed25519:ALICEDEV"),
            "MATRIX_KEY_VERIFICATION_MAC@alice:example.orgALICEDEV@bob:example.orgBOBDEVtxn1ed25519:ALICEDEV");
  EXPECT_EQ(sas_mac_info(parties, sas_key_ids_item),
            "MATRIX_KEY_VERIFICATION_MAC@alice:example.orgALICEDEV@bob:example.orgBOBDEVtxn1KEY_IDS");
  // The IDs go in unsorted and must come out in byte order: "C" sorts before "D", so the
  // cross-signing key leads.
  EXPECT_EQ(sas_key_id_list({"ed25519:DEVICEID", "ed25519:Cross+Signing+Key"}),
            "ed25519:Cross+Signing+Key,ed25519:DEVICEID");
  EXPECT_EQ(sas_key_id_list({"ed25519:B"}), "ed25519:B");
}

TEST(SasCommitmentTest, HashesTheKeyAndTheCanonicalStart) {
  // Keys out of order and white space: the commitment covers the canonical form.
  const bj::object start =
      bj::parse(R"({ "transaction_id": "t1", "method": "m.sas.v1", "hashes": ["sha256"], "from_device": "ALICE" })")
          .as_object();
  // The expected text is unpadded base64: the 32 bytes of a SHA-256 digest take 43 characters,
  // with no "=" at the end.
  auto commitment = sas_commitment("bobkey", start);
  ASSERT_TRUE(commitment) << commitment.error().chain_text();
  // SHA-256 of `bobkey{"from_device":"ALICE","hashes":["sha256"],"method":"m.sas.v1","transaction_id":"t1"}`.
  EXPECT_EQ(*commitment, "zaVzL1d3OPcSPSVgznT0q43w+we+PKIv9SWsYkea8Y0");
  EXPECT_TRUE(check_sas_commitment(*commitment, "bobkey", start));

  // Only the key differs here, and below only the start content, so each half of the hashed input
  // is shown to matter by itself.
  auto other_key = check_sas_commitment(*commitment, "malloryskey", start);
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().chain_text(),
            "checking the SAS commitment: the other device's key does not match its commitment");
  bj::object changed = start;
  changed["hashes"] = bj::array{"sha512"};
  EXPECT_FALSE(check_sas_commitment(*commitment, "bobkey", changed));
}

// ASSERT_TRUE works only in functions that return void, so a failed creation is recorded with
// EXPECT_TRUE before the value is taken.
Sas make_sas() {
  auto sas = Sas::create();
  EXPECT_TRUE(sas) << sas.error().chain_text();
  return std::move(sas).value();
}

// Alice starts, Bob accepts; each holds a real libolm SAS.
struct Verification {
  // Members are initialised in the order they are declared, so both SAS objects must stay above
  // the public keys read from them.
  Sas alice = make_sas();
  Sas bob = make_sas();
  std::string alice_key = alice.public_key().value();
  std::string bob_key = bob.public_key().value();
  const Keys alice_keys{{"ed25519:ALICEDEV", "aliceDeviceEd25519Key"}, {"ed25519:aliceMaster", "aliceMasterKey"}};
  const Keys bob_keys{{"ed25519:BOBDEV", "bobDeviceEd25519Key"}};
  // The sender of the MACs comes first and the receiver second. Whoever checks them passes the
  // sender's parties, not a mirrored set.
  const SasMacParties from_alice{"@alice:example.org", "ALICEDEV", "@bob:example.org", "BOBDEV", "txn1"};
  const SasMacParties from_bob{"@bob:example.org", "BOBDEV", "@alice:example.org", "ALICEDEV", "txn1"};

  // Runs after every member is initialised, so both public keys exist by now. Each side needs the
  // other's key before it can derive the shared secret behind the codes and the MACs.
  Verification() {
    EXPECT_TRUE(alice.set_their_key(bob_key));
    EXPECT_TRUE(bob.set_their_key(alice_key));
  }
};

TEST(SasKeysTest, BothSidesShowTheSameCodesAndAcceptEachOthersMacs) {
  Verification v;
  // Both sides name Alice as the starter, whichever side computes.
  const std::string info =
      sas_info({"@alice:example.org", "ALICEDEV", v.alice_key}, {"@bob:example.org", "BOBDEV", v.bob_key}, "txn1");
  auto alice_bytes = v.alice.generate_bytes(info, sas_emoji_bytes);
  auto bob_bytes = v.bob.generate_bytes(info, sas_emoji_bytes);
  ASSERT_TRUE(alice_bytes);
  ASSERT_TRUE(bob_bytes);
  auto alice_emoji = sas_emoji(*alice_bytes);
  auto bob_emoji = sas_emoji(*bob_bytes);
  ASSERT_TRUE(alice_emoji);
  ASSERT_TRUE(bob_emoji);
  // The codes are compared by description, one position at a time, so the order of the seven emoji
  // counts too.
  for (std::size_t i = 0; i < 7; ++i)
    EXPECT_EQ((*alice_emoji)[i].description, (*bob_emoji)[i].description);
  EXPECT_EQ(*sas_decimals(*v.alice.generate_bytes(info, sas_decimal_bytes)),
            *sas_decimals(*v.bob.generate_bytes(info, sas_decimal_bytes)));

  auto alice_macs = calculate_sas_macs(v.alice, v.from_alice, v.alice_keys);
  ASSERT_TRUE(alice_macs) << alice_macs.error().chain_text();
  EXPECT_EQ(alice_macs->mac.size(), 2u);
  // Bob checks with from_alice, the parties Alice calculated with, and with her keys as he knows
  // them. The result lists the key IDs that passed, upper case "ALICEDEV" before lower case
  // "aliceMaster".
  auto verified_alice = check_sas_macs(v.bob, v.from_alice, *alice_macs, v.alice_keys);
  ASSERT_TRUE(verified_alice) << verified_alice.error().chain_text();
  EXPECT_EQ(*verified_alice, (std::vector<std::string>{"ed25519:ALICEDEV", "ed25519:aliceMaster"}));

  auto bob_macs = calculate_sas_macs(v.bob, v.from_bob, v.bob_keys);
  ASSERT_TRUE(bob_macs);
  // Through the wire format and back.
  bj::object content{{"transaction_id", "txn1"}, {"keys", bob_macs->keys}, {"mac", bj::object{}}};
  // The content starts with an empty "mac" object, which is filled with one entry per key ID
  // before it is serialised.
  for (const auto& [key_id, mac] : bob_macs->mac)
    content["mac"].as_object()[key_id] = mac;
  auto received = parse_sas_macs(bj::parse(bj::serialize(content)).as_object());
  ASSERT_TRUE(received) << received.error().chain_text();
  auto verified_bob = check_sas_macs(v.alice, v.from_bob, *received, v.bob_keys);
  ASSERT_TRUE(verified_bob) << verified_bob.error().chain_text();
  EXPECT_EQ(*verified_bob, (std::vector<std::string>{"ed25519:BOBDEV"}));

  // MACs are bound to their direction: Alice's MACs do not pass as Bob's.
  EXPECT_FALSE(check_sas_macs(v.bob, v.from_bob, *alice_macs, v.alice_keys));
}

TEST(SasKeysTest, TamperedMacsAreRefused) {
  Verification v;
  const SasMacs macs = calculate_sas_macs(v.alice, v.from_alice, v.alice_keys).value();

  struct Case {
    const char* name;
    SasMacs received;
    Keys known;
    const char* error;
  };
  // The MAC over the key IDs still covers both IDs, while only "ed25519:ALICEDEV" is left to build
  // the list from, so the list check fails.
  SasMacs dropped = macs;
  dropped.mac.erase("ed25519:aliceMaster");
  // Swapping leaves the set of IDs as it was, so the list still matches and the failure comes from
  // a single key's MAC. Both are wrong, but the error names ALICEDEV.
  SasMacs swapped = macs;
  std::swap(swapped.mac["ed25519:ALICEDEV"], swapped.mac["ed25519:aliceMaster"]);
  Keys other_device_key = v.alice_keys;
  other_device_key["ed25519:ALICEDEV"] = "mallorysKey";
  const std::vector<Case> cases = {
      {"a key removed on the way", dropped, v.alice_keys, "the MAC of the key IDs does not match"},
      {"MACs swapped", swapped, v.alice_keys, "the MAC of ed25519:ALICEDEV does not match"},
      {"our copy of the key differs", macs, other_device_key, "the MAC of ed25519:ALICEDEV does not match"},
      {"no key known", macs, Keys{{"ed25519:SOMEONE", "key"}}, "none of the MACed keys is known"},
  };
  for (const Case& c : cases) {
    auto verified = check_sas_macs(v.bob, v.from_alice, c.received, c.known);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().chain_text(), std::string("checking the SAS MACs: ") + c.error) << c.name;
  }

  // A key we do not know is not checked, the others still are.
  Keys device_only{{"ed25519:ALICEDEV", "aliceDeviceEd25519Key"}};
  // An unknown key is left out of the result rather than failing the check. Callers must therefore
  // read the returned IDs to learn what was verified; success alone does not cover every key
  // received.
  auto verified = check_sas_macs(v.bob, v.from_alice, macs, device_only);
  ASSERT_TRUE(verified) << verified.error().chain_text();
  EXPECT_EQ(*verified, (std::vector<std::string>{"ed25519:ALICEDEV"}));

  // In turn: no "mac" at all, a MAC that is a number, and no "keys".
  for (const char* bad : {R"({"keys": "x"})", R"({"mac": {"ed25519:A": 5}, "keys": "x"})", R"({"mac": {}})"}) {
    EXPECT_FALSE(parse_sas_macs(bj::parse(bad).as_object())) << bad;
  }
}

}  // namespace
}  // namespace zirk::matrix::crypto
