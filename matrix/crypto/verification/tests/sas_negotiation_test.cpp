/*
 * Tests how two devices settle on SAS methods and how the start and accept contents are read and
 * written. An offer holds lists; choose_sas_agreement picks from them on the accepting side, and
 * check_sas_agreement lets the starter compare the pick with what it offered. Parsing and choosing
 * are separate steps: the parser keeps names we would not choose, and the choice leaves them out.
 * The last test takes one offer through writing, parsing, choosing and checking, so the functions
 * are also held to agree with each other.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "matrix/crypto/verification/sas_negotiation.hpp"

namespace zirk::matrix::crypto {
namespace {

namespace bj = boost::json;

using Strings = std::vector<std::string>;

TEST(SasNegotiationTest, ChoosesTheCurrentMethodsOrNamesWhatIsMissing) {
  struct Case {
    const char* name;
    SasOffer offer;
    Strings sas_methods;     // the chosen SAS methods, when a choice exists
    // Rows that expect a choice leave this empty, and the loop below takes that as the sign to
    // expect success.
    const char* error = "";  // the innermost message otherwise
  };
  // The chosen SAS methods come in our order, not the offer's: an offer of "emoji", "decimal"
  // still gives "decimal", "emoji". Names we do not know, such as "m.future", are left out without
  // an error. Each failing row lacks one thing we need and has the rest, so its message can only
  // come from that field.
  const std::vector<Case> cases = {
      {"ours", our_sas_offer(), {"decimal", "emoji"}},
      {"with deprecated methods",
       {{"curve25519", "curve25519-hkdf-sha256"},
        {"sha256"},
        {"hkdf-hmac-sha256", "hkdf-hmac-sha256.v2"},
        {"emoji", "decimal"}},
       {"decimal", "emoji"}},
      {"decimal only",
       {{"curve25519-hkdf-sha256"}, {"sha256"}, {"hkdf-hmac-sha256.v2"}, {"decimal", "m.future"}},
       {"decimal"}},
      {"old key agreement only",
       {{"curve25519"}, {"sha256"}, {"hkdf-hmac-sha256.v2"}, {"decimal"}},
       {},
       "no common key agreement protocol: we need \"curve25519-hkdf-sha256\""},
      {"no hash",
       {{"curve25519-hkdf-sha256"}, {"sha512"}, {"hkdf-hmac-sha256.v2"}, {"decimal"}},
       {},
       "no common hash: we need \"sha256\""},
      {"old MAC only",
       {{"curve25519-hkdf-sha256"}, {"sha256"}, {"hkdf-hmac-sha256"}, {"decimal", "emoji"}},
       {},
       "no common message authentication code: we need \"hkdf-hmac-sha256.v2\""},
      {"no SAS method",
       {{"curve25519-hkdf-sha256"}, {"sha256"}, {"hkdf-hmac-sha256.v2"}, {}},
       {},
       "no common SAS method: we need \"decimal\" or \"emoji\""},
  };
  for (const Case& c : cases) {
    auto agreement = choose_sas_agreement(c.offer);
    if (std::string(c.error).empty()) {
      // Must stay an ASSERT: the lines below dereference the agreement, which holds no value on
      // failure.
      ASSERT_TRUE(agreement) << c.name << ": " << agreement.error().chain_text();
      EXPECT_EQ(agreement->key_agreement_protocol, "curve25519-hkdf-sha256") << c.name;
      EXPECT_EQ(agreement->hash, "sha256") << c.name;
      EXPECT_EQ(agreement->message_authentication_code, "hkdf-hmac-sha256.v2") << c.name;
      EXPECT_EQ(agreement->short_authentication_string, c.sas_methods) << c.name;
      // Whatever we choose from an offer has to pass the check the starter makes against that same
      // offer.
      EXPECT_TRUE(check_sas_agreement(c.offer, *agreement)) << c.name;
    } else {
      ASSERT_FALSE(agreement) << c.name;
      // The front of the chain is the outermost context and message() the innermost cause, so the
      // two are compared apart.
      EXPECT_EQ(agreement.error().chain().front(), "choosing the SAS methods") << c.name;
      EXPECT_EQ(agreement.error().message(), c.error) << c.name;
    }
  }
  // Other clients read this code from the cancel event, so its text is pinned.
  EXPECT_EQ(cancel_unknown_method, "m.unknown_method");
}

TEST(SasNegotiationTest, StarterRefusesAChoiceItDidNotOffer) {
  const SasOffer ours = our_sas_offer();
  // The starting point for the cases below, which each change one field of it. It has to pass
  // first, or their refusals would prove nothing.
  const SasAgreement good{"curve25519-hkdf-sha256", "sha256", "hkdf-hmac-sha256.v2", {"emoji"}};
  ASSERT_TRUE(check_sas_agreement(ours, good));
  EXPECT_TRUE(good.has_method("emoji"));
  EXPECT_FALSE(good.has_method("decimal"));

  struct Case {
    SasAgreement agreement;
    const char* error;
  };
  // One method we did not offer is enough to refuse, even next to a valid one: "emoji" with
  // "m.future" fails. An empty method list is refused as well, although nothing in it falls
  // outside the offer.
  const std::vector<Case> cases = {
      {{"curve25519", "sha256", "hkdf-hmac-sha256.v2", {"emoji"}},
       "the other device chose key agreement protocol \"curve25519\", which we did not offer"},
      {{"curve25519-hkdf-sha256", "sha512", "hkdf-hmac-sha256.v2", {"emoji"}},
       "the other device chose hash \"sha512\", which we did not offer"},
      {{"curve25519-hkdf-sha256", "sha256", "hkdf-hmac-sha256", {"emoji"}},
       "the other device chose message authentication code \"hkdf-hmac-sha256\", which we did not offer"},
      {{"curve25519-hkdf-sha256", "sha256", "hkdf-hmac-sha256.v2", {"emoji", "m.future"}},
       "the other device chose SAS method \"m.future\", which we did not offer"},
      {{"curve25519-hkdf-sha256", "sha256", "hkdf-hmac-sha256.v2", {}}, "the other device chose no SAS method"},
  };
  for (const Case& c : cases) {
    auto status = check_sas_agreement(ours, c.agreement);
    ASSERT_FALSE(status) << c.error;
    EXPECT_EQ(status.error().chain_text(), std::string("checking the SAS methods the other device chose: ") + c.error);
  }
}

TEST(SasNegotiationTest, ReadsStartAndAcceptContents) {
  // The contents also carry fields that belong to the message around the offer, such as
  // "from_device"; the parser has to accept them alongside its own.
  const bj::object start = bj::parse(R"({
    "from_device": "BobDevice1",
    "method": "m.sas.v1",
    "transaction_id": "S0meUniqueAndOpaqueString",
    "key_agreement_protocols": ["curve25519-hkdf-sha256"],
    "hashes": ["sha256"],
    "message_authentication_codes": ["hkdf-hmac-sha256.v2", "hkdf-hmac-sha256"],
    "short_authentication_string": ["decimal", "emoji"]
  })")
                               .as_object();
  auto offer = parse_sas_offer(start);
  ASSERT_TRUE(offer) << offer.error().chain_text();
  // The older MAC name is kept, and in the order sent: dropping what we do not support is left to
  // choose_sas_agreement.
  EXPECT_EQ(offer->message_authentication_codes, (Strings{"hkdf-hmac-sha256.v2", "hkdf-hmac-sha256"}));
  EXPECT_EQ(offer->short_authentication_string, (Strings{"decimal", "emoji"}));

  const bj::object accept = bj::parse(R"({
    "transaction_id": "S0meUniqueAndOpaqueString",
    "method": "m.sas.v1",
    "key_agreement_protocol": "curve25519-hkdf-sha256",
    "hash": "sha256",
    "message_authentication_code": "hkdf-hmac-sha256.v2",
    "short_authentication_string": ["decimal", "emoji"],
    "commitment": "fQpGIW1Snz+pwLZu6sTy2aHy/DYWWTspTJRPyNp0PKkymfIsNffysMl6ObMMFdIJhk6g6pwlIqZ54rxo8SLmAg"
  })")
                                .as_object();
  auto parsed = parse_sas_accept(accept);
  ASSERT_TRUE(parsed) << parsed.error().chain_text();
  EXPECT_EQ(parsed->agreement.message_authentication_code, "hkdf-hmac-sha256.v2");
  EXPECT_EQ(parsed->agreement.short_authentication_string, (Strings{"decimal", "emoji"}));
  EXPECT_EQ(parsed->commitment.substr(0, 8), "fQpGIW1S");
  EXPECT_TRUE(check_sas_agreement(*offer, parsed->agreement));

  struct Case {
    const char* json;
    const char* error;
  };
  // In turn: a list that is missing, a string where a list belongs, and a list with a wrong
  // element. The index in the message counts from zero, so the 7 after "decimal" is reported as
  // [1]. The other lists in that last case are empty, yet the error is about the 7: parsing does
  // not object to empty lists.
  for (const Case& c : {
           Case{R"({"hashes": ["sha256"], "message_authentication_codes": [], "short_authentication_string": []})",
                "reading the SAS start: field `key_agreement_protocols`: missing"},
           Case{R"({"key_agreement_protocols": "curve25519-hkdf-sha256", "hashes": [],
                    "message_authentication_codes": [], "short_authentication_string": []})",
                "reading the SAS start: field `key_agreement_protocols`: expected an array"},
           Case{R"({"key_agreement_protocols": [], "hashes": [], "message_authentication_codes": [],
                    "short_authentication_string": ["decimal", 7]})",
                "reading the SAS start: field `short_authentication_string[1]`: expected a string"},
       }) {
    auto bad = parse_sas_offer(bj::parse(c.json).as_object());
    ASSERT_FALSE(bad) << c.json;
    EXPECT_EQ(bad.error().chain_text(), c.error);
  }
  // Works on a copy with only the commitment removed, so the rest of the content is known to
  // parse.
  bj::object no_commitment = accept;
  no_commitment.erase("commitment");
  auto bad_accept = parse_sas_accept(no_commitment);
  ASSERT_FALSE(bad_accept);
  EXPECT_EQ(bad_accept.error().chain().front(), "reading the SAS accept");
}

TEST(SasNegotiationTest, WrittenContentsReadBack) {
  // The writers add their fields to an object that already holds the common ones, rather than
  // making a new object.
  bj::object start{{"from_device", "ALICEDEV"}, {"method", "m.sas.v1"}, {"transaction_id", "txn1"}};
  write_sas_offer(our_sas_offer(), start);
  // Goes through text, as a sent event would, instead of handing the written object straight to
  // the parser.
  auto offer = parse_sas_offer(bj::parse(bj::serialize(start)).as_object());
  ASSERT_TRUE(offer) << offer.error().chain_text();
  EXPECT_EQ(*offer, our_sas_offer());

  // Chosen from the parsed offer, not from our_sas_offer(), so a field lost in writing or reading
  // would show here too.
  const SasAccept accept{choose_sas_agreement(*offer).value(), "commitment"};
  bj::object accept_content{{"transaction_id", "txn1"}};
  write_sas_accept(accept, accept_content);
  auto parsed = parse_sas_accept(bj::parse(bj::serialize(accept_content)).as_object());
  ASSERT_TRUE(parsed) << parsed.error().chain_text();
  EXPECT_EQ(parsed->agreement, accept.agreement);
  EXPECT_EQ(parsed->commitment, "commitment");
  EXPECT_TRUE(check_sas_agreement(our_sas_offer(), parsed->agreement));
}

}  // namespace
}  // namespace zirk::matrix::crypto
