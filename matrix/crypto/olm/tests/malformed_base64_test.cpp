/*
 * Feeds spoiled base64 to the Olm, Megolm, key backup, SAS and Ed25519 wrappers and checks that
 * they refuse it themselves. The first test builds real keys, messages and pickles, pairs each
 * text with a lambda that passes it to one call, and runs the valid text and then its spoiled
 * variants through that lambda. The lambdas capture the test's locals by reference and share them,
 * so a call must not use up state that a later one needs. The second test covers ciphertext that
 * is valid base64 but has the wrong length for AES.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/olm/group_session.hpp"
#include "matrix/crypto/olm/pk.hpp"
#include "matrix/crypto/olm/sas.hpp"
#include "matrix/crypto/olm/session.hpp"
#include "matrix/crypto/olm/signatures.hpp"

namespace zirk::matrix::crypto {
namespace {

// One key for pickling and unpickling, so a refused pickle is due to its text.
const Bytes pickle_key(32, 5);

// One base64 input of one entry point: a valid value and the call that takes it.
struct Input {
  std::string name;
  std::string valid;
  // Puts the given text in place of the valid one and leaves the other arguments valid, so a
  // failure points at this input alone.
  std::function<Status(const std::string&)> call;
};

// Drops the value and keeps the outcome, so calls with different result types fit the one
// signature in Input. Success becomes a default Status, which tests as true.
template <class T>
Status status_of(const Result<T>& result) {
  if (result) return {};
  return result.error();
}

// Ways a peer or a damaged store can spoil base64 that libolm would still decode into some bytes.
std::vector<std::pair<std::string, std::string>> spoiled(const std::string& valid) {
  // The stray and url-safe cases replace the middle character and keep the length, while the white
  // space case inserts one. The text must not be empty, or substr(middle + 1) would throw.
  const std::size_t middle = valid.size() / 2;
  // The length case appends enough 'A's to leave a remainder of 1 modulo 4, which no encoder
  // produces because one character holds only 6 bits. A 43-character key has remainder 3, so (5 -
  // 3) % 4 = 2 are added, giving 45. The padded case turns the same key into 44 characters ending
  // in '='.
  std::vector<std::pair<std::string, std::string>> out{
      {"empty", ""},
      {"not base64 at all", "!!!!"},
      {"one character", "A"},
      {"a stray character", valid.substr(0, middle) + "!" + valid.substr(middle + 1)},
      {"url-safe alphabet", valid.substr(0, middle) + "-" + valid.substr(middle + 1)},
      {"white space inside", valid.substr(0, middle) + " " + valid.substr(middle)},
      {"a trailing newline", valid + "\n"},
      {"a length no encoder makes", valid + std::string((5 - valid.size() % 4) % 4, 'A')},
      {"padded", base64::encode(*base64::decode(valid))},
  };
  // Padding is only a spoiler where the valid text has none to add.
  if (out.back().second == valid) out.pop_back();
  return out;
}

TEST(MalformedBase64Test, EveryEntryPointRefusesItBeforeLibolm) {
  auto alice = Account::create().value();
  auto bob = Account::create().value();
  const auto alice_keys = alice.identity_keys().value();
  ASSERT_TRUE(bob.generate_one_time_keys(1));
  const auto one_time_key = bob.one_time_keys().value().front().public_key;
  auto outbound = Session::create_outbound(alice, bob.identity_keys()->curve25519, one_time_key).value();
  const auto pre_key = outbound.encrypt("hello").value();
  // The one-time key stays in Bob's account, since the table below creates an inbound session from
  // this same pre-key message again.
  auto inbound = Session::create_inbound(bob, alice_keys.curve25519, pre_key.body).value();

  auto group = OutboundGroupSession::create().value();
  // Taken before the encryption, so the receiver starts at index 0 and can export from there.
  // Taken afterwards, it would start at 1 and miss the message.
  const auto session_key = group.session_key().value();
  const auto megolm_message = group.encrypt("hello").value();
  auto group_inbound = InboundGroupSession::create(session_key).value();
  const auto exported = group_inbound.export_at(0).value();

  auto backup = PkDecryption::generate().value();
  const auto pk_message = PkEncryption::create(backup.public_key()).value().encrypt("payload").value();
  auto sas = Sas::create().value();
  const auto their_sas_key = Sas::create().value().public_key().value();
  const auto signature = alice.sign("signed").value();

  // Session creation needs only well-formed keys here, so the first entry can let Bob pair Alice's
  // identity key with a one-time key of his own.
  const std::vector<Input> inputs{
      {"outbound: identity key", alice_keys.curve25519,
       [&](const std::string& v) { return status_of(Session::create_outbound(bob, v, one_time_key)); }},
      {"outbound: one-time key", one_time_key,
       [&](const std::string& v) {
         return status_of(Session::create_outbound(alice, bob.identity_keys()->curve25519, v));
       }},
      {"inbound: pre-key message", pre_key.body,
       [&](const std::string& v) { return status_of(Session::create_inbound(bob, alice_keys.curve25519, v)); }},
      {"matches: pre-key message", pre_key.body,
       [&](const std::string& v) { return status_of(inbound.matches_inbound(alice_keys.curve25519, v)); }},
      {"decrypt: message", pre_key.body,
       [&](const std::string& v) {
         // Decrypting advances the ratchet and a message opens only once, so each call works on a
         // new copy restored from the untouched session.
         auto copy = Session::unpickle(inbound.pickle(pickle_key).value(), pickle_key).value();
         return status_of(copy.decrypt({OlmMessageType::pre_key, v}));
       }},
      {"session pickle", outbound.pickle(pickle_key).value(),
       [&](const std::string& v) { return status_of(Session::unpickle(v, pickle_key)); }},
      {"account pickle", alice.pickle(pickle_key).value(),
       [&](const std::string& v) { return status_of(Account::unpickle(v, pickle_key)); }},
      {"outbound group pickle", group.pickle(pickle_key).value(),
       [&](const std::string& v) { return status_of(OutboundGroupSession::unpickle(v, pickle_key)); }},
      {"inbound group pickle", group_inbound.pickle(pickle_key).value(),
       [&](const std::string& v) { return status_of(InboundGroupSession::unpickle(v, pickle_key)); }},
      {"room key", session_key, [&](const std::string& v) { return status_of(InboundGroupSession::create(v)); }},
      {"exported room key", exported, [&](const std::string& v) { return status_of(InboundGroupSession::import(v)); }},
      {"megolm ciphertext", megolm_message,
       [&](const std::string& v) {
         // A new import for each call keeps the calls independent of one another.
         auto copy = InboundGroupSession::import(exported).value();
         return status_of(copy.decrypt(v));
       }},
      {"backup public key", backup.public_key(),
       [&](const std::string& v) { return status_of(PkEncryption::create(v)); }},
      {"backup ephemeral key", pk_message.ephemeral_key,
       [&](const std::string& v) {
         // Only one field of the copy changes; the other two still belong to the genuine message.
         // The MAC and ciphertext entries work the same way.
         auto message = pk_message;
         message.ephemeral_key = v;
         return status_of(backup.decrypt(message));
       }},
      {"backup MAC", pk_message.mac,
       [&](const std::string& v) {
         auto message = pk_message;
         message.mac = v;
         return status_of(backup.decrypt(message));
       }},
      {"backup ciphertext", pk_message.ciphertext,
       [&](const std::string& v) {
         auto message = pk_message;
         message.ciphertext = v;
         return status_of(backup.decrypt(message));
       }},
      {"SAS key", their_sas_key, [&](const std::string& v) { return sas.set_their_key(v); }},
      {"Ed25519 public key", alice_keys.ed25519,
       [&](const std::string& v) { return verify_ed25519(v, "signed", signature); }},
      {"Ed25519 signature", signature,
       [&](const std::string& v) { return verify_ed25519(alice_keys.ed25519, "signed", v); }},
  };

  for (const auto& input : inputs) {
    // The valid text goes first and shows that the call itself works, so the refusals below come
    // from the spoiling.
    auto valid = input.call(input.valid);
    EXPECT_TRUE(valid) << input.name << ": " << valid.error().chain_text();
    for (const auto& [how, text] : spoiled(input.valid)) {
      auto status = input.call(text);
      ASSERT_FALSE(status) << input.name << ", " << how;
      // Our own check refused it, not libolm after reading it some other way.
      const auto message = status.error().chain_text();
      // The search is case-sensitive: a bare libolm code such as INVALID_BASE64 doesn't contain
      // "base64" and would fail here.
      EXPECT_TRUE(message.find("base64") != std::string::npos || message.find("is empty") != std::string::npos)
          << input.name << ", " << how << ": " << message;
    }
  }
}

TEST(MalformedBase64Test, BackupCiphertextThatIsNotWholeBlocksIsRefused) {
  auto backup = PkDecryption::generate().value();
  auto message = PkEncryption::create(backup.public_key()).value().encrypt("payload").value();
  // Valid base64, but 3, 15 and 17 bytes: libolm would read past the end and might return bytes.
  for (const char* ciphertext : {"AAAA", "AAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAA"}) {
    // Ephemeral key and MAC stay genuine, and the exact error shows that the block check refused
    // the message, not the MAC. AES blocks are 16 bytes, so 15 and 17 sit on either side of one
    // block; the 17 come from 23 characters, five groups of four for 15 bytes and three more for
    // 2.
    message.ciphertext = ciphertext;
    auto result = backup.decrypt(message);
    ASSERT_FALSE(result) << ciphertext;
    EXPECT_EQ(result.error().chain_text(), "decrypting from the key backup: the ciphertext is not whole AES blocks");
  }
}

}  // namespace
}  // namespace zirk::matrix::crypto
