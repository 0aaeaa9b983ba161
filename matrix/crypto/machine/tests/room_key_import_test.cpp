/*
 * Tests how room keys reach a machine other than by a direct share, from an export or a backup,
 * and what they may then open. Alice encrypts, Bob or a third client decrypts, and room events are
 * handed from one machine to the other as JSON without passing through the server. Each test first
 * shares Alice's Megolm session, because encrypting needs one, and then moves keys by export,
 * import or backup. Who was in that first share decides whether Bob holds the session from its
 * start, from a later index or not at all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "fake_key_server.hpp"
#include "matrix/crypto/backups/megolm_backup.hpp"
#include "matrix/crypto/machine/machine.hpp"
#include "matrix/crypto/olm/pk.hpp"

namespace zirk::matrix::crypto {
namespace {

using testing::Client;
using testing::FakeKeyServer;

constexpr std::string_view room = "!room:example.org";
const std::string alice_id = "@alice:example.org";
const std::string bob_id = "@bob:example.org";

// Alice is the sender in every test. Both clients have published their keys and track each other
// before a test body runs.
class RoomKeyImportTest : public ::testing::Test {
 protected:
  RoomKeyImportTest()
      : alice(server, alice_id, "ALICE", [this] { return now; }), bob(server, bob_id, "BOB", [this] { return now; }) {
    for (auto* c : {&alice, &bob})
      c->flush();
    // A second loop, so that both devices have flushed their own keys before either asks for the
    // other's. In a single loop Alice would ask before Bob had published anything.
    for (auto* c : {&alice, &bob}) {
      EXPECT_TRUE(c->machine().update_tracked_users({alice_id, bob_id}));
      c->flush();
    }
  }

  // The claim comes first because the room key travels over Olm, which needs a session with each
  // receiving device. A second call with more users hands them the same Megolm session from its
  // current index; it does not start a new one.
  void share_with(const std::vector<std::string>& users) {
    alice.claim_sessions(users);
    auto requests = alice.machine().share_room_key(room, users, {});
    ASSERT_TRUE(requests) << requests.error().chain_text();
    for (const auto& request : *requests)
      alice.send(request);
  }

  // Each call uses up one index of Alice's outbound session, so the order of shares and messages
  // fixes what a key can open. A share must have come before. If encryption fails, the failure is
  // recorded and the event carries an empty content.
  boost::json::object say(std::string_view body, const std::string& event_id) {
    auto content = alice.machine().encrypt_room_event(room, "m.room.message",
                                                      boost::json::object{{"msgtype", "m.text"}, {"body", body}});
    EXPECT_TRUE(content) << content.error().chain_text();
    return boost::json::object{{"type", "m.room.encrypted"},
                               {"event_id", event_id},
                               {"sender", alice_id},
                               {"origin_server_ts", 1000},
                               {"content", content ? *content : boost::json::object()}};
  }

  std::vector<ExportedRoomKey> alice_keys() {
    auto keys = alice.machine().export_room_keys({std::string(room)});
    EXPECT_TRUE(keys) << keys.error().chain_text();
    return keys ? std::move(*keys) : std::vector<ExportedRoomKey>{};
  }

  // The clients are built from `server` and a clock that reads `now`, so these two stay declared
  // above them: members are built in this order and destroyed in reverse.
  FakeKeyServer server;
  std::int64_t now = 1'000'000;
  Client alice;
  Client bob;
};

// Bob got the room key after the first message; keys from an export must not let anyone but the session's own
// ratchet in, and may open what came before.
TEST_F(RoomKeyImportTest, ImportOpensEarlierMessagesButNeverSwapsTheRatchet) {
  // Alice's own copy starts at index 0. "early" takes index 0, Bob then gets the key at index 1,
  // and "late" takes index 1. A ratchet only runs forward, so Bob opens "late" but not "early".
  share_with({alice_id});
  const auto early = say("early", "$early");
  share_with({alice_id, bob_id});
  bob.sync();
  const auto late = say("late", "$late");
  ASSERT_FALSE(bob.machine().decrypt_room_event(room, early));
  ASSERT_TRUE(bob.machine().decrypt_room_event(room, late));
  (void)bob.machine().take_received_session_ids();

  auto genuine = alice_keys();
  // One key for both messages shows that the second share went on with the same session.
  ASSERT_EQ(genuine.size(), 1u);
  EXPECT_EQ(genuine[0].key.sender_key, alice.machine().identity_keys().curve25519);
  EXPECT_EQ(genuine[0].key.sender_claimed_keys.at("ed25519"), alice.machine().identity_keys().ed25519);

  // Same session id (the signing key), another ratchet: an export carries no signature over the ratchet.
  auto forged = genuine[0];
  // In an exported session key byte 0 is the version, bytes 1 to 4 are the index and the ratchet
  // starts at byte 5. Flipping a bit in byte 10 therefore changes the ratchet and leaves the index
  // and the signing key as they were.
  auto bytes = base64::decode(forged.key.session_key).value();
  bytes[10] ^= 0x01;
  forged.key.session_key = base64::encode_unpadded(bytes);
  auto wrong_session = genuine[0];
  // The session id is the signing key, which is also inside the session key, so the two can be
  // compared.
  wrong_session.session_id = "another session";
  auto no_sender_key = genuine[0];
  no_sender_key.key.sender_key.clear();
  auto imported = bob.machine().import_room_keys({forged, wrong_session, no_sender_key});
  ASSERT_TRUE(imported) << imported.error().chain_text();
  // Refused keys do not fail the call: they count in `total` but not in `imported`.
  EXPECT_EQ(imported->imported, 0u);
  EXPECT_EQ(imported->total, 3u);
  // The list was emptied before the import, so an entry here could only come from a refused key.
  EXPECT_TRUE(bob.machine().take_received_session_ids().empty());
  EXPECT_FALSE(bob.machine().decrypt_room_event(room, early));
  auto still = bob.machine().decrypt_room_event(room, late);
  ASSERT_TRUE(still) << still.error().chain_text();
  EXPECT_FALSE(still->info.forwarded);

  imported = bob.machine().import_room_keys(genuine);
  ASSERT_TRUE(imported) << imported.error().chain_text();
  // This key starts at index 0 and, moved on one step, meets the ratchet Bob holds at index 1. It
  // is taken because it reaches further back.
  EXPECT_EQ(imported->imported, 1u);
  EXPECT_EQ(bob.machine().take_received_session_ids(), std::vector<std::string>{genuine[0].session_id});
  auto opened = bob.machine().decrypt_room_event(room, early);
  ASSERT_TRUE(opened) << opened.error().chain_text();
  EXPECT_EQ(opened->content.at("body").as_string(), "early");
  // The imported key continues the ratchet alice sent us herself, and every message is signed by the session's own
  // key: what the direct key told of its origin holds for the earlier messages too.
  EXPECT_FALSE(opened->info.forwarded);
  // The session's sender, known from the direct key, is still checked.
  auto spoofed = early;
  spoofed["sender"] = "@mallory:example.org";
  spoofed["event_id"] = "$spoofed";
  EXPECT_FALSE(bob.machine().decrypt_room_event(room, spoofed));

  // Known already: nothing new.
  imported = bob.machine().import_room_keys(genuine);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->imported, 0u);
  EXPECT_EQ(imported->total, 1u);
}

TEST_F(RoomKeyImportTest, ImportedKeysSurviveRestartOnAFreshDevice) {
  // Bob is left out of the share, so the import is his only source for this session.
  share_with({alice_id});
  const auto message = say("for later", "$1");
  auto imported = bob.machine().import_room_keys(alice_keys());
  ASSERT_TRUE(imported) << imported.error().chain_text();
  EXPECT_EQ(imported->imported, 1u);
  bob.restart();
  auto decrypted = bob.machine().decrypt_room_event(room, message);
  ASSERT_TRUE(decrypted) << decrypted.error().chain_text();
  EXPECT_EQ(decrypted->content.at("body").as_string(), "for later");
  // No direct key vouches for the origin here, unlike in the test above, so the message is marked
  // as forwarded.
  EXPECT_TRUE(decrypted->info.forwarded);
  // Imported keys are exported again as they are.
  auto again = bob.machine().export_room_keys({std::string(room), "!empty:example.org"});
  ASSERT_TRUE(again) << again.error().chain_text();
  // The room without keys adds nothing and is no error.
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].session_id, alice_keys()[0].session_id);
}

TEST_F(RoomKeyImportTest, BackupBodyDecryptsWithTheBackupKey) {
  share_with({alice_id, bob_id});
  bob.sync();
  const auto message = say("backed up", "$1");
  auto backup_key = PkDecryption::generate().value();

  auto rooms = alice.machine().backup_room_keys({std::string(room)}, backup_key.public_key());
  ASSERT_TRUE(rooms) << rooms.error().chain_text();
  const auto& sessions = rooms->at(room).at("sessions").as_object();
  ASSERT_EQ(sessions.size(), 1u);
  auto data = parse_key_backup_data(json::ObjectRef(sessions.begin()->value().as_object())).value();
  // The message above already used index 0, yet the backup still starts there: it is made from
  // Alice's inbound copy, not from where her outbound session stands now.
  EXPECT_EQ(data.first_message_index, 0);
  EXPECT_EQ(data.forwarded_count, 0);
  EXPECT_TRUE(data.is_verified);  // our own session
  auto key = decrypt_backed_up_room_key(backup_key, data.session_data);
  ASSERT_TRUE(key) << key.error().chain_text();

  // Bob's copy came from Alice's device, which Bob has not verified.
  auto bobs = bob.machine().backup_room_keys({std::string(room)}, backup_key.public_key());
  ASSERT_TRUE(bobs) << bobs.error().chain_text();
  EXPECT_FALSE(bobs->at(room).at("sessions").as_object().begin()->value().at("is_verified").as_bool());

  // Carol was in no share and tracks nobody, so the backed-up key is all she has. The room and
  // session ids come from the keys of the backup's JSON maps, not from the decrypted part.
  Client carol(server, "@carol:example.org", "CAROL", [this] { return now; });
  auto imported = carol.machine().import_room_keys(
      {ExportedRoomKey{std::string(room), std::string(sessions.begin()->key()), std::move(*key)}});
  ASSERT_TRUE(imported) << imported.error().chain_text();
  EXPECT_EQ(imported->imported, 1u);
  auto decrypted = carol.machine().decrypt_room_event(room, message);
  ASSERT_TRUE(decrypted) << decrypted.error().chain_text();
  EXPECT_EQ(decrypted->content.at("body").as_string(), "backed up");
}

TEST_F(RoomKeyImportTest, BackupCountsAKeyFromADeviceItsVerifiedOwnerCrossSignedAsVerified) {
  share_with({alice_id, bob_id});
  bob.sync();
  auto backup_key = PkDecryption::generate().value();
  // Makes a new backup on each call, so the flag reflects the trust Bob has at that moment and not
  // when the key arrived.
  const auto verified_in_backup = [&] {
    auto rooms = bob.machine().backup_room_keys({std::string(room)}, backup_key.public_key());
    EXPECT_TRUE(rooms) << rooms.error().chain_text();
    return rooms && rooms->at(room).at("sessions").as_object().begin()->value().at("is_verified").as_bool();
  };
  testing::bootstrap(alice);
  testing::bootstrap(bob);
  testing::learn(bob, {alice_id, bob_id});
  // Alice's device is cross-signed by now, but Bob has not verified the identity that signed it.
  EXPECT_FALSE(verified_in_backup());

  // Bob verifies Alice's identity, never her device by hand: the device she cross-signed is verified all the same.
  auto signature = bob.machine().verify_user(alice_id);
  ASSERT_TRUE(signature) << signature.error().chain_text();
  bob.send(*signature);
  bob.flush();
  ASSERT_TRUE(bob.machine().device_trust(alice_id, "ALICE").value_or(DeviceTrust{}).is_verified());
  // With no local trust set, the verified result can only come through Alice's cross-signing
  // identity.
  EXPECT_EQ(bob.machine().device_trust(alice_id, "ALICE")->local, LocalTrust::unset);
  EXPECT_TRUE(verified_in_backup());
}

}  // namespace
}  // namespace zirk::matrix::crypto
