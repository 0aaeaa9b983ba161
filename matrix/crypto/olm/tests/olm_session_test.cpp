/*
 * Takes Olm accounts and one-to-one sessions through their life: generating and publishing keys,
 * starting a session from a one-time key, exchanging messages, pickling, and refusing bad input.
 * Alice opens a session with Bob's identity key and one of his one-time keys, and Bob builds his
 * side from her first pre-key message. Creating Bob's session neither decrypts that message nor
 * removes the one-time key, so both are separate steps. Alice's messages stay pre-key messages
 * until she has decrypted a reply, which is why some tests make Bob answer first.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/olm/session.hpp"

namespace zirk::matrix::crypto {
namespace {

const Bytes pickle_key(32, 7);

// Reports a failed creation with its error text through EXPECT, since a fatal gtest assertion
// can't be used in a function that returns a value.
Account make_account() {
  auto account = Account::create();
  EXPECT_TRUE(account) << account.error().chain_text();
  return std::move(account).value();
}

// Alice claims one of Bob's one-time keys and starts a session; Bob answers from the pre-key message.
struct Pair {
  // Members are initialised in the order they are declared, so the accounts must stay above the
  // keys read from them.
  Account alice = make_account();
  Account bob = make_account();
  IdentityKeys alice_keys = alice.identity_keys().value();
  IdentityKeys bob_keys = bob.identity_keys().value();

  // Expects Bob to have no other unpublished one-time key, since exactly one must be listed after
  // generating. A second call on the same Pair would need the first key removed or published
  // before it.
  Session start_alice() {
    EXPECT_TRUE(bob.generate_one_time_keys(1));
    auto keys = bob.one_time_keys().value();
    EXPECT_EQ(keys.size(), 1u);
    auto session = Session::create_outbound(alice, bob_keys.curve25519, keys.at(0).public_key);
    EXPECT_TRUE(session) << session.error().chain_text();
    return std::move(session).value();
  }
};

TEST(AccountTest, IdentityKeysAndOneTimeKeys) {
  Account account = make_account();
  auto keys = account.identity_keys();
  ASSERT_TRUE(keys);
  // 32 bytes in unpadded base64: ten groups of three give 40 characters and the last two bytes
  // give 3, so 43.
  EXPECT_EQ(keys->curve25519.size(), 43u);
  EXPECT_EQ(keys->ed25519.size(), 43u);

  EXPECT_GE(account.max_one_time_keys(), 50u);
  ASSERT_TRUE(account.generate_one_time_keys(5));
  auto otks = account.one_time_keys();
  ASSERT_TRUE(otks);
  ASSERT_EQ(otks->size(), 5u);
  EXPECT_EQ(otks->at(0).public_key.size(), 43u);
  EXPECT_FALSE(otks->at(0).key_id.empty());

  ASSERT_TRUE(account.generate_fallback_key());
  auto fallback = account.unpublished_fallback_key();
  ASSERT_TRUE(fallback);
  ASSERT_TRUE(fallback->has_value());

  // One call covers both kinds of key. They leave the unpublished listings, but the account keeps
  // the private halves for sessions that peers start later.
  account.mark_keys_as_published();
  EXPECT_TRUE(account.one_time_keys()->empty());
  EXPECT_FALSE(account.unpublished_fallback_key()->has_value());
}

TEST(AccountTest, PickleRoundTripAndWrongKey) {
  Account account = make_account();
  ASSERT_TRUE(account.generate_one_time_keys(2));
  auto pickle = account.pickle(pickle_key);
  ASSERT_TRUE(pickle);

  auto restored = Account::unpickle(*pickle, pickle_key);
  ASSERT_TRUE(restored) << restored.error().chain_text();
  EXPECT_EQ(restored->identity_keys()->ed25519, account.identity_keys()->ed25519);
  // One-time keys not yet published have to survive the round trip as well as the identity.
  EXPECT_EQ(*restored->one_time_keys(), *account.one_time_keys());

  auto wrong = Account::unpickle(*pickle, Bytes(32, 8));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().chain_text(), "unpickling an Olm account: BAD_ACCOUNT_KEY");

  // An empty pickle key is refused outright.
  EXPECT_FALSE(account.pickle(Bytes{}));
  EXPECT_FALSE(Account::unpickle("not a pickle", pickle_key));
}

TEST(OlmSessionTest, PreKeyThenNormalMessagesBothWays) {
  Pair pair;
  Session alice = pair.start_alice();

  auto first = alice.encrypt("hello bob");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, OlmMessageType::pre_key);

  auto bob = Session::create_inbound(pair.bob, pair.alice_keys.curve25519, first->body);
  ASSERT_TRUE(bob) << bob.error().chain_text();
  // Both sides work out the same session id independently, before Bob has decrypted anything.
  EXPECT_EQ(*bob->session_id(), *alice.session_id());
  EXPECT_EQ(*bob->matches_inbound(pair.alice_keys.curve25519, first->body), true);
  EXPECT_EQ(*bob->decrypt(*first), "hello bob");

  // Without this step the used key would stay in the account and the same pre-key message could
  // start another session.
  ASSERT_TRUE(pair.bob.remove_one_time_keys(*bob));
  EXPECT_TRUE(pair.bob.one_time_keys()->empty());

  // Until Alice hears back she keeps sending pre-key messages, which Bob's session must recognise.
  auto second = alice.encrypt("are you there?");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, OlmMessageType::pre_key);
  EXPECT_EQ(*bob->matches_inbound(pair.alice_keys.curve25519, second->body), true);
  EXPECT_EQ(*bob->decrypt(*second), "are you there?");

  // Bob has already received a message, so his first reply is a normal one.
  auto reply = bob->encrypt("hi alice");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, OlmMessageType::normal);
  EXPECT_EQ(*alice.decrypt(*reply), "hi alice");

  // Decrypting Bob's reply is what moves Alice from pre-key to normal messages.
  auto normal = alice.encrypt("now a normal message");
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->type, OlmMessageType::normal);
  EXPECT_EQ(*bob->decrypt(*normal), "now a normal message");
}

TEST(OlmSessionTest, InboundSessionRefusesAnotherSenderOrUsedKey) {
  Pair pair;
  Session alice = pair.start_alice();
  auto first = alice.encrypt("hello");
  ASSERT_TRUE(first);

  Account mallory = make_account();
  // The pre-key message carries Alice's identity key, so naming Mallory as its sender is refused.
  // The attempt leaves the one-time key in place, and the correct call below still succeeds.
  auto spoofed = Session::create_inbound(pair.bob, mallory.identity_keys()->curve25519, first->body);
  ASSERT_FALSE(spoofed);
  EXPECT_EQ(spoofed.error().chain_text(), "creating an inbound Olm session: BAD_MESSAGE_KEY_ID");

  auto bob = Session::create_inbound(pair.bob, pair.alice_keys.curve25519, first->body);
  ASSERT_TRUE(bob);
  ASSERT_TRUE(pair.bob.remove_one_time_keys(*bob));
  // The same call worked a moment ago; with the one-time key removed, the message can't start a
  // second session.
  auto again = Session::create_inbound(pair.bob, pair.alice_keys.curve25519, first->body);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain_text(), "creating an inbound Olm session: BAD_MESSAGE_KEY_ID");
}

TEST(OlmSessionTest, MalformedKeysAreRefused) {
  Pair pair;
  ASSERT_TRUE(pair.bob.generate_one_time_keys(1));
  const std::string otk = pair.bob.one_time_keys()->at(0).public_key;
  const std::string& identity = pair.bob_keys.curve25519;
  // Each case spoils one argument and leaves the other valid: empty, one character short (42),
  // padded (44), 43 characters outside the alphabet, and four too many (47 characters, or 35
  // bytes).
  const struct {
    std::string identity, one_time_key;
  } cases[] = {{"", otk},
               {identity, ""},
               {identity.substr(1), otk},
               {identity + "=", otk},
               {identity, std::string(43, '!')},
               {identity, otk + "AAAA"}};
  for (const auto& c : cases) {
    auto session = Session::create_outbound(pair.alice, c.identity, c.one_time_key);
    ASSERT_FALSE(session) << c.identity << " " << c.one_time_key;
    EXPECT_EQ(session.error().chain().front(), "creating an outbound Olm session");
  }
  // The key has the right length but the wrong alphabet. Comparing the whole text shows that the
  // key was refused, not the message.
  auto inbound = Session::create_inbound(pair.bob, std::string(43, '!'), "AwoA");
  ASSERT_FALSE(inbound);
  EXPECT_EQ(inbound.error().chain_text(),
            "creating an inbound Olm session: the identity key is not 32 bytes of unpadded base64");
}

TEST(OlmSessionTest, ReplayedAndTamperedMessagesFail) {
  Pair pair;
  Session alice = pair.start_alice();
  auto first = alice.encrypt("hello");
  auto bob = Session::create_inbound(pair.bob, pair.alice_keys.curve25519, first->body);
  ASSERT_TRUE(bob);
  ASSERT_TRUE(bob->decrypt(*first));
  // Alice has to decrypt a reply first, or the message below would still be a pre-key message and
  // fail the type check.
  auto reply = bob->encrypt("reply");
  ASSERT_TRUE(alice.decrypt(*reply));

  auto message = alice.encrypt("once only");
  ASSERT_TRUE(message);
  ASSERT_EQ(message->type, OlmMessageType::normal);
  ASSERT_TRUE(bob->decrypt(*message));
  // A message key is dropped once used, so libolm can't check the second copy and reports a bad
  // MAC.
  auto replayed = bob->decrypt(*message);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().chain_text(), "decrypting an Olm message: BAD_MESSAGE_MAC");

  auto next = alice.encrypt("tamper with me");
  ASSERT_TRUE(next);
  // Works on a copy, because the genuine message is decrypted at the end. The replacement is again
  // a base64 letter, so the text decodes and the MAC check fails.
  OlmMessage tampered = *next;
  tampered.body[tampered.body.size() / 2] = tampered.body[tampered.body.size() / 2] == 'A' ? 'B' : 'A';
  auto bad_mac = bob->decrypt(tampered);
  ASSERT_FALSE(bad_mac);
  EXPECT_EQ(bad_mac.error().chain_text(), "decrypting an Olm message: BAD_MESSAGE_MAC");

  // The last entry is a genuine body under the wrong type, so it gets parsed as a pre-key message.
  const OlmMessage malformed[] = {
      {OlmMessageType::normal, ""},
      {OlmMessageType::normal, "!!!not base64!!!"},
      {OlmMessageType::normal, "AAAA"},
      {OlmMessageType::pre_key, next->body},
  };
  for (const auto& bad : malformed) {
    auto result = bob->decrypt(bad);
    ASSERT_FALSE(result) << bad.body;
    EXPECT_EQ(result.error().chain().front(), "decrypting an Olm message");
  }
  // The failures left the session usable.
  EXPECT_EQ(*bob->decrypt(*next), "tamper with me");
}

TEST(OlmSessionTest, PickleRoundTripKeepsTheRatchet) {
  Pair pair;
  Session alice = pair.start_alice();
  auto first = alice.encrypt("before pickling");
  auto bob = Session::create_inbound(pair.bob, pair.alice_keys.curve25519, first->body);
  ASSERT_TRUE(bob);

  // From here on only the restored session may encrypt. Both copies hold the same ratchet
  // position, and using both would produce two messages under one key.
  auto pickle = alice.pickle(pickle_key);
  ASSERT_TRUE(pickle);
  auto restored = Session::unpickle(*pickle, pickle_key);
  ASSERT_TRUE(restored) << restored.error().chain_text();
  EXPECT_EQ(*restored->session_id(), *alice.session_id());
  auto message = restored->encrypt("after pickling");
  // Bob reads the message from before the pickle and then the one from after it. Had the pickle
  // lost its position, the second would reuse the first one's key and fail.
  ASSERT_TRUE(bob->decrypt(*first));
  EXPECT_EQ(*bob->decrypt(*message), "after pickling");

  auto wrong = Session::unpickle(*pickle, Bytes(32, 1));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().chain_text(), "unpickling an Olm session: BAD_ACCOUNT_KEY");
}

}  // namespace
}  // namespace zirk::matrix::crypto
