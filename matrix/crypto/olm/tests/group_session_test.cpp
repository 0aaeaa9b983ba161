/*
 * Runs Megolm group sessions end to end: an outbound session encrypts, and inbound sessions built
 * from its session key, from an export or from a pickle decrypt. The outbound index rises by one
 * with every encryption, and a session key opens messages from the index at which it was taken, so
 * the order of session_key() and encrypt() decides what a receiver can read. Failures come back as
 * results whose error chain starts with the operation, and several tests compare the whole chain,
 * down to the libolm code.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "matrix/crypto/olm/group_session.hpp"

namespace zirk::matrix::crypto {
namespace {

// The pickle test's wrong key has the same length and another fill value, so a refusal there can't
// be put down to key length.
const Bytes pickle_key(32, 3);

OutboundGroupSession make_outbound() {
  auto session = OutboundGroupSession::create();
  // EXPECT and not ASSERT, because gtest's fatal assertions can't be used in a function that
  // returns a value.
  EXPECT_TRUE(session) << session.error().chain_text();
  return std::move(session).value();
}

TEST(MegolmTest, InboundDecryptsWithIndices) {
  OutboundGroupSession outbound = make_outbound();
  EXPECT_EQ(outbound.message_index(), 0u);
  // The key is taken at index 0, before any encryption, so this session can read from the first
  // message on.
  auto inbound = InboundGroupSession::create(*outbound.session_key());
  ASSERT_TRUE(inbound) << inbound.error().chain_text();
  EXPECT_EQ(*inbound->session_id(), *outbound.session_id());
  EXPECT_EQ(inbound->first_known_index(), 0u);

  std::vector<std::string> messages;
  for (int i = 0; i < 3; ++i)
    messages.push_back(*outbound.encrypt("message " + std::to_string(i)));
  EXPECT_EQ(outbound.message_index(), 3u);

  // Out of order, and the same message twice: refusing a reused index for another event is the caller's job.
  for (std::uint32_t index : {2u, 0u, 1u, 1u}) {
    // Starting with index 2 checks that decrypting a later message doesn't stop the session from
    // reading 0 and 1.
    auto plain = inbound->decrypt(messages[index]);
    ASSERT_TRUE(plain) << plain.error().chain_text();
    EXPECT_EQ(plain->plaintext, "message " + std::to_string(index));
    EXPECT_EQ(plain->message_index, index);
  }
}

TEST(MegolmTest, SessionSharedLaterStartsAtItsIndex) {
  OutboundGroupSession outbound = make_outbound();
  // This message uses up index 0, so the key taken below starts at 1. The Megolm ratchet only runs
  // forward, which leaves index 0 out of reach.
  auto early = outbound.encrypt("before the key was shared");
  ASSERT_TRUE(early);
  auto inbound = InboundGroupSession::create(*outbound.session_key());
  ASSERT_TRUE(inbound);
  EXPECT_EQ(inbound->first_known_index(), 1u);
  auto refused = inbound->decrypt(*early);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "decrypting a Megolm message: UNKNOWN_MESSAGE_INDEX");
}

TEST(MegolmTest, ExportAtLaterIndexRefusesEarlierMessages) {
  OutboundGroupSession outbound = make_outbound();
  auto inbound = InboundGroupSession::create(*outbound.session_key());
  ASSERT_TRUE(inbound);
  std::vector<std::string> messages;
  for (int i = 0; i < 5; ++i)
    messages.push_back(*outbound.encrypt("m" + std::to_string(i)));

  // The source session knows everything from index 0, while the export starts at 3: of the five
  // messages, the import reads 3 and 4 and refuses 2.
  auto exported = inbound->export_at(3);
  ASSERT_TRUE(exported);
  auto imported = InboundGroupSession::import(*exported);
  ASSERT_TRUE(imported) << imported.error().chain_text();
  EXPECT_EQ(imported->first_known_index(), 3u);
  EXPECT_EQ(*imported->session_id(), *outbound.session_id());
  EXPECT_EQ(imported->decrypt(messages[4])->plaintext, "m4");
  EXPECT_EQ(imported->decrypt(messages[3])->message_index, 3u);
  auto earlier = imported->decrypt(messages[2]);
  ASSERT_FALSE(earlier);
  EXPECT_EQ(earlier.error().chain_text(), "decrypting a Megolm message: UNKNOWN_MESSAGE_INDEX");

  // An export can't reach back before the session's own start, here 3.
  auto below = imported->export_at(1);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().chain().front(), "exporting a Megolm session");
}

TEST(MegolmTest, TamperedAndMalformedInputFails) {
  OutboundGroupSession outbound = make_outbound();
  auto inbound = InboundGroupSession::create(*outbound.session_key());
  ASSERT_TRUE(inbound);
  std::string message = *outbound.encrypt("secret");
  std::string tampered = message;
  // Swaps one character for a different base64 letter ('A' becomes 'B', anything else becomes
  // 'A'), so the text always changes yet still decodes, and it is the signature check that fails.
  tampered[tampered.size() / 3] = tampered[tampered.size() / 3] == 'A' ? 'B' : 'A';
  auto bad = inbound->decrypt(tampered);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain_text(), "decrypting a Megolm message: BAD_SIGNATURE");

  // "AAAA" is valid base64 for three bytes, too few for a message. The inputs may fail at
  // different stages, so only the outermost error is compared.
  for (const char* junk : {"", "AAAA", "!!!"}) {
    auto result = inbound->decrypt(junk);
    ASSERT_FALSE(result) << junk;
    EXPECT_EQ(result.error().chain().front(), "decrypting a Megolm message");
  }
  EXPECT_FALSE(InboundGroupSession::create("not a session key"));
  EXPECT_FALSE(InboundGroupSession::import(""));
  // Refused input must leave the session able to read the genuine message.
  EXPECT_EQ(inbound->decrypt(message)->plaintext, "secret");
}

TEST(MegolmTest, PickleRoundTripsAndWrongKeyFails) {
  OutboundGroupSession outbound = make_outbound();
  auto inbound = InboundGroupSession::create(*outbound.session_key());
  ASSERT_TRUE(inbound);
  // Moves the outbound session to index 1, so the pickle has to carry a position other than the
  // initial one.
  ASSERT_TRUE(outbound.encrypt("one"));

  auto outbound_pickle = outbound.pickle(pickle_key);
  auto inbound_pickle = inbound->pickle(pickle_key);
  ASSERT_TRUE(outbound_pickle);
  ASSERT_TRUE(inbound_pickle);
  auto outbound2 = OutboundGroupSession::unpickle(*outbound_pickle, pickle_key);
  auto inbound2 = InboundGroupSession::unpickle(*inbound_pickle, pickle_key);
  ASSERT_TRUE(outbound2) << outbound2.error().chain_text();
  ASSERT_TRUE(inbound2) << inbound2.error().chain_text();
  EXPECT_EQ(outbound2->message_index(), 1u);
  auto plain = inbound2->decrypt(*outbound2->encrypt("two"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->plaintext, "two");
  EXPECT_EQ(plain->message_index, 1u);

  const Bytes wrong(32, 4);
  auto bad_out = OutboundGroupSession::unpickle(*outbound_pickle, wrong);
  auto bad_in = InboundGroupSession::unpickle(*inbound_pickle, wrong);
  ASSERT_FALSE(bad_out);
  ASSERT_FALSE(bad_in);
  EXPECT_EQ(bad_out.error().chain_text(), "unpickling an outbound Megolm session: BAD_ACCOUNT_KEY");
  EXPECT_EQ(bad_in.error().chain_text(), "unpickling an inbound Megolm session: BAD_ACCOUNT_KEY");
}

}  // namespace
}  // namespace zirk::matrix::crypto
