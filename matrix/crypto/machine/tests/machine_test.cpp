/*
 * Drives OlmMachine end to end against the in-process key server, from key upload to decrypted
 * room events, including refused input and restarts. The usual path is that clients upload keys
 * and learn each other's devices, one claims sessions and shares a room key, and the other syncs
 * before it decrypts. Room events do not pass through the server: the tests wrap the encrypted
 * content themselves and so choose its id, sender and time. Time is a fixture member that tests
 * move forward, and the server's maps are edited to play damaged or changed answers. RawDevice
 * supplies hand-made payloads where a test needs to control what is inside the Olm message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/try.hpp"
#include "fake_key_server.hpp"
#include "matrix/crypto/machine/machine.hpp"
#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/olm/group_session.hpp"
#include "matrix/crypto/olm/session.hpp"
#include "matrix/crypto/olm/signatures.hpp"
#include "raw_device.hpp"

namespace zirk::matrix::crypto {
namespace {

using testing::Client;
using testing::FakeKeyServer;
using testing::RawDevice;

// Separate rooms let one test make the same two users share a new room key several times, since
// each room has its own outbound session.
constexpr std::string_view room = "!room:example.org";
constexpr std::string_view other_room = "!other:example.org";
constexpr std::string_view third_room = "!third:example.org";

// gtest builds a new fixture for each test, so server state and time start afresh. Clients are
// locals of the test body and are therefore gone before `server`, which they refer to.
class MachineTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> client(const std::string& user, const std::string& device) {
    // The clock reads `now` through the fixture on each call, so moving `now` is seen at once by
    // machines that are already running.
    return std::make_unique<Client>(server, user, device, [this] { return now; });
  }

  // Both upload their keys and learn each other's devices.
  static void introduce(const std::vector<Client*>& clients) {
    // Two passes are needed: all must have uploaded before anyone queries, or the first client
    // would learn empty device lists for the later ones. Each client ends up tracking all the
    // given users, itself included.
    std::vector<std::string> users;
    for (auto* c : clients) {
      c->flush();
      users.push_back(c->user());
    }
    for (auto* c : clients) {
      // A fatal assertion leaves only this helper; the calling test goes on.
      ASSERT_TRUE(c->machine().update_tracked_users(users));
      c->flush();
    }
  }

  // Sender, event id and timestamp are free to choose because the machine judges them: the sender
  // has to fit the room key, and id and timestamp tell a reloaded event from a replayed one.
  static boost::json::object room_event(const boost::json::object& content, const std::string& event_id,
                                        const std::string& sender, std::int64_t ts = 1000) {
    return boost::json::object{{"type", "m.room.encrypted"},
                               {"event_id", event_id},
                               {"sender", sender},
                               {"origin_server_ts", ts},
                               {"content", content}};
  }

  // Shares the room key from `from` with `users` and delivers it.
  static std::vector<OutgoingRequest> share(Client& from, const std::vector<std::string>& users,
                                            const RoomEncryptionSettings& settings = {},
                                            std::string_view in_room = room) {
    // The room key travels Olm-encrypted, so a device without a session would get none; that is
    // why sessions are claimed first. On return the messages only wait in the inboxes, and each
    // recipient must still sync before it can decrypt. The requests are returned for tests that
    // look inside them.
    from.claim_sessions(users);
    auto requests = from.machine().share_room_key(in_room, users, settings);
    EXPECT_TRUE(requests) << requests.error().chain_text();
    if (!requests) return {};
    for (const auto& request : *requests)
      from.send(request);
    return std::move(*requests);
  }

  // The room needs a shared key that is not used up. Each call moves the outbound session on by
  // one, so two calls with the same body still use two message indices.
  static boost::json::object encrypt(Client& from, std::string_view body, std::string_view in_room = room) {
    auto content = from.machine().encrypt_room_event(in_room, "m.room.message",
                                                     boost::json::object{{"msgtype", "m.text"}, {"body", body}});
    EXPECT_TRUE(content) << content.error().chain_text();
    return content ? *content : boost::json::object();
  }

  FakeKeyServer server;
  // In milliseconds; it stands still unless a test moves it.
  std::int64_t now = 1'000'000;
};

TEST_F(MachineTest, UploadsSignedKeysAndTopsUpOneTimeKeys) {
  auto alice = client("@alice:example.org", "ALICE");
  auto requests = alice->outgoing();
  ASSERT_EQ(requests.size(), 2u);  // the upload, and the query of our own devices
  const auto& upload = requests[0];
  ASSERT_EQ(upload.kind, RequestKind::keys_upload);
  const auto& device_keys = upload.body.at("device_keys").as_object();
  EXPECT_EQ(device_keys.at("keys").at("ed25519:ALICE").as_string(), alice->machine().identity_keys().ed25519);
  // The device vouches for itself: the signature over its keys is made with the ed25519 key that
  // the same object publishes.
  EXPECT_TRUE(verify_json_signature(device_keys, "@alice:example.org", "ed25519:ALICE",
                                    alice->machine().identity_keys().ed25519));
  const auto& otks = upload.body.at("one_time_keys").as_object();
  EXPECT_EQ(otks.size(), 50u);
  // One-time keys are signed one by one, so that a claimer who receives a single key can check it
  // without the rest of the upload.
  for (const auto& [id, key] : otks) {
    EXPECT_TRUE(std::string_view(id).starts_with("signed_curve25519:"));
    EXPECT_TRUE(verify_json_signature(key.as_object(), "@alice:example.org", "ed25519:ALICE",
                                      alice->machine().identity_keys().ed25519));
  }
  // Nothing new while the upload is in flight.
  for (const auto& request : alice->outgoing())
    EXPECT_NE(request.kind, RequestKind::keys_upload);
  alice->send(upload);
  EXPECT_TRUE(alice->outgoing().empty());

  // The server used up 30 keys and no fallback key is left.
  SyncInput input{.one_time_key_counts = {{"signed_curve25519", 20}}, .unused_fallback_key_types = {{}}};
  // With 50 keys wanted and 20 left, the next upload has to bring 50 - 20 = 30. The device keys
  // are already published and do not go up again.
  alice->sync(std::move(input));
  requests = alice->outgoing();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].body.contains("device_keys"));
  EXPECT_EQ(requests[0].body.at("one_time_keys").as_object().size(), 30u);
  const auto& fallback = requests[0].body.at("fallback_keys").as_object();
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_TRUE(fallback.begin()->value().at("fallback").as_bool());
  alice->send(requests[0]);

  SyncInput full{.one_time_key_counts = {{"signed_curve25519", 50}},
                 .unused_fallback_key_types = std::vector<std::string>{"signed_curve25519"}};
  // 50 keys reported and a fallback key still unused leave nothing to make.
  alice->sync(std::move(full));
  EXPECT_TRUE(alice->outgoing().empty());
  // The counts above were told only to the machine. The fake server handed out no key, so its pool
  // holds the first 50 and the 30 added later.
  EXPECT_EQ(server.one_time_key_count({"@alice:example.org", "ALICE"}), 50u + 30u);
}

// Devices are judged one by one, so a bad entry is dropped without spoiling its neighbours. The
// keys first seen for a device id are held on to, and a device goes away when the server stops
// listing it.
TEST_F(MachineTest, QueryKeepsOnlyDevicesThatPassTheirChecks) {
  auto alice = client("@alice:example.org", "ALICE");
  auto bob = client("@bob:example.org", "BOB");
  auto bob2 = client("@bob:example.org", "BOB2");
  auto carol = client("@carol:example.org", "CAROL");
  // Alice is left out: she must first meet these devices after the server's copy has been changed.
  for (auto* c : {bob.get(), bob2.get(), carol.get()})
    c->flush();
  // A tampered key, keys filed under another device id, and a device of another user filed under bob.
  server.device_keys["@bob:example.org"]["BOB2"]["keys"].as_object()["curve25519:BOB2"] = "AAAA";
  // This entry and the next are copies of correctly signed objects. Only the device id or user id
  // inside them shows that they are in the wrong place, so checking the signature alone would let
  // them through.
  server.device_keys["@bob:example.org"]["OTHER"] = server.device_keys["@bob:example.org"]["BOB"];
  server.device_keys["@bob:example.org"]["CAROL"] = server.device_keys["@carol:example.org"]["CAROL"];
  server.master_keys["@bob:example.org"] = {{"user_id", "@bob:example.org"}, {"usage", {"master"}}};
  ASSERT_TRUE(alice->machine().update_tracked_users({"@bob:example.org"}));
  alice->flush();
  // A master key without a key is no identity.
  EXPECT_FALSE(alice->machine().cross_signing_key("@bob:example.org", "master"));
  auto devices = alice->machine().devices("@bob:example.org");
  // Four devices are listed for Bob; BOB2, OTHER and CAROL fail and BOB is left.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, "BOB");
  EXPECT_EQ(devices[0].ed25519, bob->machine().identity_keys().ed25519);

  // BOB comes back with the keys of another account: the first keys stay.
  auto impostor = client("@bob:example.org", "BOB");
  // This client has the same user and device id but a store of its own, so it makes new identity
  // keys. Its upload overwrites BOB's entry on the server.
  impostor->flush();
  ASSERT_NE(server.device_keys["@bob:example.org"]["BOB"]["keys"].at("ed25519:BOB").as_string(),
            bob->machine().identity_keys().ed25519);
  // Without the change notice Alice would have nothing to ask, and the flush would not meet the
  // new keys.
  alice->sync(SyncInput{.device_lists = {.changed = {"@bob:example.org"}}});
  alice->flush();
  devices = alice->machine().devices("@bob:example.org");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].ed25519, bob->machine().identity_keys().ed25519);

  // After a restart too; a device that no longer comes back is gone.
  alice->restart();
  // Read before any new query, so the device comes from the store.
  ASSERT_EQ(alice->machine().devices("@bob:example.org").size(), 1u);
  server.device_keys["@bob:example.org"].erase("BOB");
  alice->sync(SyncInput{.device_lists = {.changed = {"@bob:example.org"}}});
  alice->flush();
  EXPECT_TRUE(alice->machine().devices("@bob:example.org").empty());

  // A change noticed while a query is in flight is asked about again.
  alice->sync(SyncInput{.device_lists = {.changed = {"@bob:example.org"}}});
  auto query = alice->outgoing();
  ASSERT_EQ(query.size(), 1u);
  // The query in flight may have been answered before this second change, so its answer must not
  // clear the mark. One more query follows, and after that there is silence.
  alice->sync(SyncInput{.device_lists = {.changed = {"@bob:example.org"}}});
  alice->send(query[0]);
  query = alice->outgoing();
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0].kind, RequestKind::keys_query);
  alice->send(query[0]);
  EXPECT_TRUE(alice->outgoing().empty());

  // Left: no longer tracked, and not queried on a change.
  alice->sync(SyncInput{.device_lists = {.left = {"@bob:example.org"}}});
  EXPECT_TRUE(alice->machine().devices("@bob:example.org").empty());
  // The server counts the queries it handles; the same number afterwards shows that the notice
  // about a user who left caused none.
  const int queries = server.queries;
  alice->sync(SyncInput{.device_lists = {.changed = {"@bob:example.org"}}});
  alice->flush();
  EXPECT_EQ(server.queries, queries);
}

TEST_F(MachineTest, OlmBothWaysAndMegolmDecryptWithEncryptionInfo) {
  auto alice = client("@alice:example.org", "ALICE");
  auto bob = client("@bob:example.org", "BOB");
  introduce({alice.get(), bob.get()});
  const std::vector<std::string> members{"@alice:example.org", "@bob:example.org"};

  // Alice to Bob: a pre-key message.
  auto requests = share(*alice, members);
  ASSERT_EQ(requests.size(), 1u);
  const auto& ciphertext = requests[0].body.at("messages").at("@bob:example.org").at("BOB").at("ciphertext");
  // Olm type 0 is a pre-key message, which carries what the recipient needs to set up the session;
  // type 1 is a normal one. The ciphertext is filed under the recipient's curve25519 key.
  EXPECT_EQ(ciphertext.at(bob->machine().identity_keys().curve25519).at("type").as_int64(), 0);
  // A room key is taken in by the machine and does not come out as an event.
  EXPECT_TRUE(bob->sync().empty());
  auto event = room_event(encrypt(*alice, "hello"), "$1", "@alice:example.org");
  auto decrypted = bob->machine().decrypt_room_event(room, event);
  ASSERT_TRUE(decrypted) << decrypted.error().chain_text();
  EXPECT_EQ(decrypted->type, "m.room.message");
  EXPECT_EQ(decrypted->content.at("body").as_string(), "hello");
  EXPECT_EQ(decrypted->info.sender_device, "ALICE");
  EXPECT_EQ(decrypted->info.sender_curve25519, alice->machine().identity_keys().curve25519);
  EXPECT_EQ(decrypted->info.sender_claimed_ed25519, alice->machine().identity_keys().ed25519);
  // The key came straight from Alice's device over Olm, which ties the session to a device Bob
  // knows. For a forwarded key the same flag is false.
  EXPECT_TRUE(decrypted->info.sender_key_matches_device);
  EXPECT_FALSE(decrypted->info.forwarded);

  // Bob to Alice over the session Alice started: a normal message, without a claim.
  const auto bob_requests = share(*bob, members);
  ASSERT_EQ(bob_requests.size(), 1u);
  const auto& reply = bob_requests[0].body.at("messages").at("@alice:example.org").at("ALICE").at("ciphertext");
  // Type 1 shows that Bob reused the session Alice had started; one he had started himself would
  // open with type 0.
  EXPECT_EQ(reply.at(alice->machine().identity_keys().curve25519).at("type").as_int64(), 1);
  alice->sync();
  auto from_bob = alice->machine().decrypt_room_event(room, room_event(encrypt(*bob, "hi"), "$2", "@bob:example.org"));
  ASSERT_TRUE(from_bob) << from_bob.error().chain_text();
  EXPECT_EQ(from_bob->content.at("body").as_string(), "hi");
  // Alice reads her own message too.
  auto own = alice->machine().decrypt_room_event(room, event);
  ASSERT_TRUE(own) << own.error().chain_text();
  EXPECT_EQ(own->info.sender_device, "ALICE");

  // The event claims another room, or another sender, than the key was given for.
  EXPECT_FALSE(bob->machine().decrypt_room_event("!other:example.org", event));
  auto spoofed = event;
  spoofed["sender"] = "@mallory:example.org";
  spoofed["event_id"] = "$spoofed";
  EXPECT_FALSE(bob->machine().decrypt_room_event(room, spoofed));
  // Malformed events are errors, not crashes.
  for (auto broken : {boost::json::object{}, boost::json::object{{"event_id", "$x"}}, room_event({}, "$x", "@a:b"),
                      room_event({{"algorithm", "m.megolm.v1.aes-sha2"}, {"sender_key", 1}}, "$x", "@a:b")})
    EXPECT_FALSE(bob->machine().decrypt_room_event(room, broken));
}

TEST_F(MachineTest, ToDeviceMessageClaimingAnotherSenderIsDropped) {
  auto alice = client("@alice:example.org", "ALICE");
  auto bob = client("@bob:example.org", "BOB");
  auto mallory = client("@mallory:example.org", "MALLORY");
  introduce({alice.get(), bob.get(), mallory.get()});

  // Mallory's room key reaches Bob as if Alice had sent it.
  share(*mallory, {"@bob:example.org"});
  // The ciphertext is left alone. Only the outer sender changes, while the payload inside still
  // names Mallory, and this mismatch is what gets the room key dropped.
  bob->sync({}, [](boost::json::object& event) { event["sender"] = "@alice:example.org"; });
  auto event = room_event(encrypt(*mallory, "I am Alice"), "$1", "@alice:example.org");
  EXPECT_FALSE(bob->machine().decrypt_room_event(room, event));
  // Also not as Mallory: the key was never taken in.
  event["sender"] = "@mallory:example.org";
  EXPECT_FALSE(bob->machine().decrypt_room_event(room, event));

  // A room key sent in the clear is not taken either.
  server.inbox[{"@bob:example.org", "BOB"}].push_back(
      boost::json::object{{"type", "m.room_key"},
                          {"sender", "@mallory:example.org"},
                          {"content", boost::json::object{{"algorithm", "m.megolm.v1.aes-sha2"}, {"room_id", room}}}});
  EXPECT_TRUE(bob->sync().empty());
  // Garbage ciphertexts are dropped, the next good message still arrives.
  server.inbox[{"@bob:example.org", "BOB"}].push_back(boost::json::object{
      {"type", "m.room.encrypted"},
      {"sender", "@alice:example.org"},
      {"content", boost::json::object{
                      {"algorithm", "m.olm.v1.curve25519-aes-sha2"},
                      {"sender_key", alice->machine().identity_keys().curve25519},
                      {"ciphertext", boost::json::object{{bob->machine().identity_keys().curve25519,
                                                          boost::json::object{{"type", 0}, {"body", "AAAA"}}}}}}}});
  // sync() throws when the machine reports an error, so getting past this line already shows that
  // one unreadable message does not fail the whole sync.
  bob->sync();
  share(*alice, {"@bob:example.org"});
  bob->sync();
  EXPECT_TRUE(bob->machine().decrypt_room_event(room, room_event(encrypt(*alice, "real"), "$2", "@alice:example.org")));
}

// Each row changes one thing in an otherwise valid payload before it is sent, so a refusal comes
// from the checks on the decrypted payload and not from a failed decryption.
TEST_F(MachineTest, OlmPayloadMustMatchItsSenderAndRecipient) {
  auto bob = client("@bob:example.org", "BOB");
  RawDevice eve(server, "@eve:example.org", "EVE");
  RawDevice other(server, "@other:example.org", "OTHER");
  introduce({bob.get()});
  // Bob learns Eve's device up front, so that a refusal cannot be put down to an unknown sender.
  ASSERT_TRUE(bob->machine().update_tracked_users({"@eve:example.org"}));
  bob->flush();

  // Rows with an empty `event_sender` go out under Eve's own id; a filled one makes the outer
  // event disagree with the payload.
  struct Case {
    std::string name;
    std::function<void(boost::json::object&)> change;
    std::string event_sender;
    bool delivered;
  };
  const std::vector<Case> cases{
      {"as sent", [](auto&) {}, {}, true},
      {"another sender in the payload", [](auto& p) { p["sender"] = "@alice:example.org"; }, {}, false},
      {"another event sender", [](auto&) {}, "@alice:example.org", false},
      {"another recipient", [](auto& p) { p["recipient"] = "@carol:example.org"; }, {}, false},
      {"another recipient key",
       [&](auto& p) {
         // A real key of another device, so the value has to be compared with Bob's own; checking
         // its form would not be enough.
         p["recipient_keys"] = {{"ed25519", other.keys().ed25519}};
       },
       {},
       false},
      {"another sender key",
       [&](auto& p) {
         p["keys"] = {{"ed25519", other.keys().ed25519}};
       },
       {},
       false},
      {"no sender key", [](auto& p) { p.erase("keys"); }, {}, false},
      {"content not an object", [](auto& p) { p["content"] = 3; }, {}, false},
  };
  // The unchanged first row must arrive, or the zero counts of the others would prove nothing.
  // Each sync empties Bob's inbox, so a count belongs to its own row.
  for (const auto& c : cases) {
    auto payload = eve.payload(*bob, "org.example.test", {{"case", c.name}});
    c.change(payload);
    eve.send(*bob, payload, c.event_sender);
    auto events = bob->sync();
    ASSERT_EQ(events.size(), c.delivered ? 1u : 0u) << c.name;
    if (c.delivered) {
      EXPECT_EQ(events[0].type, "org.example.test");
      EXPECT_EQ(events[0].sender_curve25519, eve.keys().curve25519);
      EXPECT_EQ(events[0].sender_claimed_ed25519, eve.keys().ed25519);
    }
  }
}

// The same forwarded key is offered three times and only the forwarder differs: a stranger, an own
// device without trust, and that device once verified.
TEST_F(MachineTest, ForwardedKeysOnlyFromOurOwnVerifiedDevices) {
  auto alice = client("@alice:example.org", "ALICE");
  RawDevice own(server, "@alice:example.org", "LAPTOP");
  RawDevice stranger(server, "@mallory:example.org", "MALLORY");
  introduce({alice.get()});
  // Mallory's device is made known to Alice, so the refusal below is about whose device it is and
  // not about a device never seen.
  ASSERT_TRUE(alice->machine().update_tracked_users({"@mallory:example.org"}));
  alice->flush();

  // Someone's session, as an older device of ours would have it.
  auto outbound = OutboundGroupSession::create();
  ASSERT_TRUE(outbound);
  // Built before anything is encrypted, so the session starts at index 0 and can be exported from
  // there. The encryption below uses that first index.
  auto inbound = InboundGroupSession::create(*outbound->session_key());
  const std::string original_sender_key = "the original sender's curve25519 key";
  auto exported = inbound->export_at(0);
  ASSERT_TRUE(exported);
  // The sender key and the claimed ed25519 key are plain statements by the forwarder; the exported
  // session key does not prove either of them.
  const boost::json::object forwarded{{"algorithm", "m.megolm.v1.aes-sha2"},
                                      {"room_id", room},
                                      {"sender_key", original_sender_key},
                                      {"session_id", *outbound->session_id()},
                                      {"session_key", *exported},
                                      {"sender_claimed_ed25519_key", "claimed"},
                                      {"forwarding_curve25519_key_chain", boost::json::array{}}};
  auto ciphertext = outbound->encrypt(boost::json::serialize(
      boost::json::object{{"type", "m.room.message"}, {"content", {{"body", "old"}}}, {"room_id", room}}));
  const auto event = room_event({{"algorithm", "m.megolm.v1.aes-sha2"},
                                 {"sender_key", original_sender_key},
                                 {"ciphertext", *ciphertext},
                                 {"session_id", *outbound->session_id()}},
                                "$old", "@dave:example.org");

  stranger.send(*alice, stranger.payload(*alice, "m.forwarded_room_key", forwarded));
  // A dropped key is no error of the sync, so only the failed decryption that follows reveals it.
  alice->sync();
  EXPECT_FALSE(alice->machine().decrypt_room_event(room, event));

  // The server can list any device under our user id: ours counts only once verified.
  own.send(*alice, own.payload(*alice, "m.forwarded_room_key", forwarded));
  alice->sync();
  EXPECT_FALSE(alice->machine().decrypt_room_event(room, event));

  // Trust is looked at when a key arrives. The forward is therefore sent once more after this
  // call, and the test does not count on the earlier one.
  ASSERT_TRUE(alice->machine().set_local_trust("@alice:example.org", "LAPTOP", LocalTrust::verified));
  own.send(*alice, own.payload(*alice, "m.forwarded_room_key", forwarded));
  alice->sync();
  auto decrypted = alice->machine().decrypt_room_event(room, event);
  ASSERT_TRUE(decrypted) << decrypted.error().chain_text();
  EXPECT_EQ(decrypted->content.at("body").as_string(), "old");
  EXPECT_TRUE(decrypted->info.forwarded);
  // Only the forwarder's word links the session to its first sender. Even from a verified device
  // the event is therefore marked as forwarded and not as authenticated.
  EXPECT_FALSE(decrypted->info.sender_key_matches_device);
  EXPECT_FALSE(decrypted->info.authenticated());
}

TEST_F(MachineTest, RelationTravelsInTheClearAndTheClearCopyWins) {
  auto alice = client("@alice:example.org", "ALICE");
  auto bob = client("@bob:example.org", "BOB");
  introduce({alice.get(), bob.get()});
  share(*alice, {"@alice:example.org", "@bob:example.org"});
  bob->sync();
  const boost::json::object edit{{"rel_type", "m.replace"}, {"event_id", "$original"}};

  auto sent =
      alice->machine().encrypt_room_event(room, "m.room.message", {{"body", "* fixed"}, {"m.relates_to", edit}});
  ASSERT_TRUE(sent) << sent.error().chain_text();
  // The relation stands unchanged beside the ciphertext, where the homeserver can read it and
  // group edits or replies without the room key.
  EXPECT_EQ(sent->at("m.relates_to"), edit);
  auto decrypted = bob->machine().decrypt_room_event(room, room_event(*sent, "$edit", "@alice:example.org"));
  ASSERT_TRUE(decrypted) << decrypted.error().chain_text();
  EXPECT_EQ(decrypted->content.at("m.relates_to"), edit);
  EXPECT_EQ(decrypted->content.at("body").as_string(), "* fixed");

  // Nothing of the relation went into the ciphertext: without the clear copy the event relates to nothing.
  auto again = alice->machine().encrypt_room_event(room, "m.room.message", {{"body", "x"}, {"m.relates_to", edit}});
  ASSERT_TRUE(again);
  again->erase("m.relates_to");
  decrypted = bob->machine().decrypt_room_event(room, room_event(*again, "$bare", "@alice:example.org"));
  ASSERT_TRUE(decrypted);
  EXPECT_FALSE(decrypted->content.contains("m.relates_to"));

  // Events made by older clients (and our own older edits) carry it inside: kept when there is no clear copy, and
  // the clear copy wins when both are there.
  RawDevice old_client(server, "@carol:example.org", "CAROL");
  ASSERT_TRUE(bob->machine().update_tracked_users({"@carol:example.org"}));
  bob->flush();
  // OlmMachine keeps the relation out of the ciphertext, so an event that has it inside must be
  // built by hand from a bare outbound session.
  auto outbound = OutboundGroupSession::create();
  ASSERT_TRUE(outbound);
  // The room key is sent before the first encryption, so Bob can read the session from index 0 on.
  old_client.send(*bob, old_client.payload(*bob, "m.room_key",
                                           {{"algorithm", "m.megolm.v1.aes-sha2"},
                                            {"room_id", room},
                                            {"session_id", *outbound->session_id()},
                                            {"session_key", *outbound->session_key()}}));
  bob->sync();
  // Each call encrypts anew and so uses the next index; otherwise the second event would be
  // refused as a replay of the first. A null pointer leaves the clear copy out.
  auto old_event = [&](const std::string& event_id, const boost::json::value* clear_relation) {
    auto ciphertext = outbound->encrypt(boost::json::serialize(boost::json::object{
        {"type", "m.room.message"}, {"content", {{"body", "old"}, {"m.relates_to", edit}}}, {"room_id", room}}));
    boost::json::object content{{"algorithm", "m.megolm.v1.aes-sha2"},
                                {"sender_key", old_client.keys().curve25519},
                                {"ciphertext", *ciphertext},
                                {"session_id", *outbound->session_id()}};
    if (clear_relation) content["m.relates_to"] = *clear_relation;
    return room_event(content, event_id, "@carol:example.org");
  };
  decrypted = bob->machine().decrypt_room_event(room, old_event("$old", nullptr));
  ASSERT_TRUE(decrypted) << decrypted.error().chain_text();
  EXPECT_EQ(decrypted->content.at("m.relates_to"), edit);
  // Deliberately different from the relation inside, so that the result shows which of the two was
  // taken.
  const boost::json::value reply{{"m.in_reply_to", {{"event_id", "$elsewhere"}}}};
  decrypted = bob->machine().decrypt_room_event(room, old_event("$both", &reply));
  ASSERT_TRUE(decrypted);
  EXPECT_EQ(decrypted->content.at("m.relates_to"), reply);
}

// Bad answers may be refused or partly used, but they must not cost the machine what it already
// knows or stop its later work.
TEST_F(MachineTest, MalformedServerAnswersAreErrorsOrDroppedItems) {
  auto alice = client("@alice:example.org", "ALICE");
  auto bob = client("@bob:example.org", "BOB");
  introduce({alice.get(), bob.get()});

  // A one-time key whose signature does not match gives no session.
  auto& pool = server.one_time_keys[{"@bob:example.org", "BOB"}];
  // The front key is the next to be claimed. It gets the public key of the last one and keeps its
  // own signature, so it is well formed and only the signature fails.
  auto& tampered = pool.front().second.as_object();
  tampered["key"] = pool.back().second.at("key");
  auto claim = alice->machine().get_missing_sessions({"@bob:example.org"});
  ASSERT_TRUE(claim && *claim);
  alice->send(**claim);
  auto shared = alice->machine().share_room_key(room, {"@bob:example.org"}, {});
  ASSERT_TRUE(shared);
  // Without a session there is no way to encrypt for Bob's device, and sharing then yields no
  // request instead of an error.
  EXPECT_TRUE(shared->empty());

  // Wrong JSON types at different depths, from the whole answer down to a single key. The table
  // does not say whether an answer is refused or ignored, as both are allowed.
  const std::vector<std::pair<RequestKind, std::string>> answers{
      {RequestKind::keys_query, R"([])"},
      {RequestKind::keys_query, R"({"device_keys": 3})"},
      {RequestKind::keys_query, R"({"device_keys": {"@bob:example.org": 5}})"},
      {RequestKind::keys_query, R"({"device_keys": {"@bob:example.org": {"BOB": "x", "B2": {"keys": []}}}})"},
      {RequestKind::keys_query, R"({"device_keys": {}, "master_keys": {"@bob:example.org": 1}})"},
      {RequestKind::keys_claim,
       R"({"one_time_keys": {"@bob:example.org": {"BOB": {"signed_curve25519:A": {"key": 5}}}}})"},
      {RequestKind::keys_claim, R"({"one_time_keys": {"@bob:example.org": {"BOB": {"curve25519:A": "k"}}}})"},
      {RequestKind::keys_claim, R"({"one_time_keys": {"@bob:example.org": {"NOPE": {}}, "@x:y": 1}})"},
      {RequestKind::keys_claim, R"({"one_time_keys": 1})"},
      {RequestKind::keys_upload, R"({"one_time_key_counts": {"signed_curve25519": "many"}})"},
      {RequestKind::keys_upload, R"("text")"},
  };
  for (const auto& [kind, text] : answers) {
    std::optional<OutgoingRequest> request;
    // An answer is accepted only for a request that was handed out, so one of the right kind is
    // provoked first. A claim is always on offer because none of the bad ones gives a session; a
    // query follows a change notice, and an upload follows a reported count of 0. The server sees
    // none of these requests: the parsed text stands in for its answer.
    if (kind == RequestKind::keys_claim) {
      auto made = alice->machine().get_missing_sessions({"@bob:example.org"});
      ASSERT_TRUE(made && *made) << text;
      request = std::move(**made);
    } else {
      if (kind == RequestKind::keys_query)
        alice->sync(SyncInput{.device_lists = {.changed = {"@bob:example.org"}}});
      else
        alice->sync(SyncInput{.one_time_key_counts = {{"signed_curve25519", 0}}});
      for (auto& made : alice->outgoing())
        if (made.kind == kind) request = std::move(made);
      ASSERT_TRUE(request) << text;
    }
    // Either refused with an error or taken in without the bad parts; never a crash.
    (void)alice->machine().mark_request_as_sent(request->id, boost::json::parse(text));
    // An answer such as {"device_keys": {"@bob:example.org": 5}} must not be read as "Bob has no
    // devices". The check also runs after the bad claims and uploads, which have no business
    // touching devices.
    EXPECT_EQ(alice->machine().devices("@bob:example.org").size(), 1u) << text;
  }
  EXPECT_FALSE(alice->machine().mark_request_as_sent("unknown", boost::json::object()));

  // Everything still works afterwards.
  alice->flush();
  // The flush has settled the queries and uploads still open after the loop. The tampered one-time
  // key left the pool with the first claim, so this claim gets a sound one.
  share(*alice, {"@bob:example.org"});
  bob->sync();
  EXPECT_TRUE(
      bob->machine().decrypt_room_event(room, room_event(encrypt(*alice, "still"), "$1", "@alice:example.org")));
}

// A message index belongs to one event, recognised by its id and timestamp together. Once
// "$original" with time 5 has used it, the same pair may be decrypted again, while "$replay" with
// time 5 and "$original" with time 6 are both refused.
TEST_F(MachineTest, ReplayedIndexWithAnotherEventIsRefusedAcrossRestart) {
  auto alice = client("@alice:example.org", "ALICE");
  auto bob = client("@bob:example.org", "BOB");
  introduce({alice.get(), bob.get()});
  share(*alice, {"@bob:example.org"});
  bob->sync();
  const auto content = encrypt(*alice, "once");
  const auto original = room_event(content, "$original", "@alice:example.org", 5);
  ASSERT_TRUE(bob->machine().decrypt_room_event(room, original));
  // The same event again (a timeline reload) is fine.
  EXPECT_TRUE(bob->machine().decrypt_room_event(room, original));
  auto replayed = bob->machine().decrypt_room_event(room, room_event(content, "$replay", "@alice:example.org", 5));
  ASSERT_FALSE(replayed);
  // The text is compared because a missing key or a wrong sender would be refused as well, and
  // would hide a replay check that does nothing.
  EXPECT_NE(replayed.error().chain_text().find("already used"), std::string::npos);
  EXPECT_FALSE(bob->machine().decrypt_room_event(room, room_event(content, "$original", "@alice:example.org", 6)));

  // In one batch: the second use of an index within the batch is refused too.
  const auto next = encrypt(*alice, "twice");
  // Order counts within the batch: "$next" comes first and takes the index, so its copy fails. The
  // last two are judged by what was recorded earlier, and a refused event does not affect the
  // others.
  auto batch =
      bob->machine().decrypt_room_events(room, {room_event(next, "$next", "@alice:example.org", 7),
                                                room_event(next, "$next-replay", "@alice:example.org", 7), original,
                                                room_event(content, "$replay", "@alice:example.org", 5)});
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_TRUE(batch[0]);
  EXPECT_FALSE(batch[1]);
  EXPECT_TRUE(batch[2]);
  EXPECT_FALSE(batch[3]);

  bob->restart();
  // The used indices are stored, those from the batch included, so a machine that starts with an
  // empty memory refuses the same replays.
  EXPECT_FALSE(bob->machine().decrypt_room_event(room, room_event(content, "$replay", "@alice:example.org", 5)));
  EXPECT_FALSE(bob->machine().decrypt_room_event(room, room_event(next, "$next-replay", "@alice:example.org", 7)));
  EXPECT_TRUE(bob->machine().decrypt_room_event(room, original));
}

TEST_F(MachineTest, ReplayOfAnIndexDroppedFromMemoryIsStillRefused) {
  auto alice = client("@alice:example.org", "ALICE");
  auto bob = client("@bob:example.org", "BOB");
  introduce({alice.get(), bob.get()});
  share(*alice, {"@bob:example.org"});
  bob->sync();
  // The table has room for 2 entries. Four later messages are enough to push the first index out,
  // so the checks after the loop depend on the stored record.
  bob->restart_with_replay_cache(2);
  const auto first = encrypt(*alice, "first");
  ASSERT_TRUE(bob->machine().decrypt_room_event(room, room_event(first, "$first", "@alice:example.org", 1)));
  // Later messages push the first index out of the in-memory table.
  for (int i = 0; i < 4; ++i) {
    const auto event_id = "$later" + std::to_string(i);
    ASSERT_TRUE(bob->machine().decrypt_room_event(
        room, room_event(encrypt(*alice, "later"), event_id, "@alice:example.org", 2 + i)));
  }
  auto replayed = bob->machine().decrypt_room_event(room, room_event(first, "$replay", "@alice:example.org", 1));
  ASSERT_FALSE(replayed);
  EXPECT_NE(replayed.error().chain_text().find("already used"), std::string::npos);
  // The rightful event still passes: an index missing from memory is looked up, not simply
  // refused.
  EXPECT_TRUE(bob->machine().decrypt_room_event(room, room_event(first, "$first", "@alice:example.org", 1)));

  // A batch larger than the table still sees its own earlier indices.
  const auto a = encrypt(*alice, "a");
  const auto b = encrypt(*alice, "b");
  const auto c = encrypt(*alice, "c");
  // Three indices have gone through a table of two by the time the index of `a` comes back.
  auto batch = bob->machine().decrypt_room_events(
      room, {room_event(a, "$a", "@alice:example.org", 10), room_event(b, "$b", "@alice:example.org", 11),
             room_event(c, "$c", "@alice:example.org", 12), room_event(a, "$a-replay", "@alice:example.org", 13)});
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_TRUE(batch[0] && batch[1] && batch[2]);
  EXPECT_FALSE(batch[3]);
}

// Rotation takes place in share_room_key. encrypt_room_event never starts a new key: with one that
// is used up or too old it fails, so callers share before they encrypt. The session id in the
// content tells which key was used.
TEST_F(MachineTest, RoomKeyRotatesByCountAgeAndMembership) {
  auto alice = client("@alice:example.org", "ALICE");
  auto bob = client("@bob:example.org", "BOB");
  auto carol = client("@carol:example.org", "CAROL");
  introduce({alice.get(), bob.get(), carol.get()});
  const std::vector<std::string> all{"@alice:example.org", "@bob:example.org", "@carol:example.org"};
  RoomEncryptionSettings settings = RoomEncryptionSettings::from_content(
      boost::json::object{{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_msgs", 2}});
  ASSERT_EQ(settings.rotation_period_msgs, 2);

  share(*alice, all, settings);
  const auto first = encrypt(*alice, "1");
  encrypt(*alice, "2");
  // Messages "1" and "2" were the two that rotation_period_msgs allows, so the third is refused
  // until the key is shared again.
  EXPECT_FALSE(alice->machine().encrypt_room_event(room, "m.room.message", {}));
  // Sharing again with the same members sends nothing new until the key is used up: it is, so a new key goes out.
  share(*alice, all, settings);
  const auto second = encrypt(*alice, "3");
  EXPECT_NE(first.at("session_id"), second.at("session_id"));
  bob->sync();
  carol->sync();
  EXPECT_TRUE(bob->machine().decrypt_room_event(room, room_event(second, "$3", "@alice:example.org")));

  // Nothing changed: the key is kept and nothing is sent.
  auto again = alice->machine().share_room_key(room, all, settings);
  // The new key has served one message, "3", out of two, and the members are the same.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  // Carol leaves: the next message uses a key she never got.
  share(*alice, {"@alice:example.org", "@bob:example.org"}, settings);
  const auto third = encrypt(*alice, "4");
  // The old key still had one message left, so it was the smaller member list that changed the
  // session.
  EXPECT_NE(third.at("session_id"), second.at("session_id"));
  bob->sync();
  carol->sync();
  EXPECT_TRUE(bob->machine().decrypt_room_event(room, room_event(third, "$4", "@alice:example.org")));
  // Carol has synced as well, so she fails because no key was sent to her and not because it is
  // still waiting.
  EXPECT_FALSE(carol->machine().decrypt_room_event(room, room_event(third, "$4", "@alice:example.org")));

  // Bob removes a device that had the key: rotated again.
  auto bob2 = client("@bob:example.org", "BOB2");
  bob2->flush();
  // Alice learns of BOB2 only through this notice and the query that follows; sharing goes by the
  // devices she already knows.
  alice->sync(SyncInput{.device_lists = {.changed = {"@bob:example.org"}}});
  alice->flush();
  const std::vector<std::string> two{"@alice:example.org", "@bob:example.org"};
  share(*alice, two, settings);
  const auto with_bob2 = encrypt(*alice, "5");
  EXPECT_EQ(with_bob2.at("session_id"), third.at("session_id"));  // the new device got the current key
  server.device_keys["@bob:example.org"].erase("BOB2");
  alice->sync(SyncInput{.device_lists = {.changed = {"@bob:example.org"}}});
  alice->flush();
  share(*alice, two, settings);
  EXPECT_NE(encrypt(*alice, "6").at("session_id"), third.at("session_id"));

  // A week later the key is too old.
  now += 7 * 24 * 60 * 60 * 1000LL;
  // Message "6" was the first of two for its key. What rules the key out is the 604,800,000 ms
  // that have gone by.
  EXPECT_FALSE(alice->machine().encrypt_room_event(room, "m.room.message", {}));
}

// Blocking concerns the one device: the others get the key as usual, and the blocked one is told
// in the clear why it did not.
TEST_F(MachineTest, BlockedDeviceGetsWithheldInsteadOfTheKey) {
  auto alice = client("@alice:example.org", "ALICE");
  auto bob = client("@bob:example.org", "BOB");
  auto carol = client("@carol:example.org", "CAROL");
  introduce({alice.get(), bob.get(), carol.get()});
  ASSERT_TRUE(alice->machine().set_local_trust("@bob:example.org", "BOB", LocalTrust::blocked));
  auto requests = share(*alice, {"@bob:example.org", "@carol:example.org"});
  // The encrypted room key for Carol comes first, the notice for Bob second.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].event_type, "m.room.encrypted");
  EXPECT_FALSE(requests[0].body.at("messages").as_object().contains("@bob:example.org"));
  EXPECT_EQ(requests[1].event_type, "m.room_key.withheld");
  const auto& withheld = requests[1].body.at("messages").at("@bob:example.org").at("BOB");
  EXPECT_EQ(withheld.at("code").as_string(), "m.blacklisted");
  EXPECT_EQ(withheld.at("room_id").as_string(), room);
  auto received = bob->sync();
  // Unlike a room key, the notice is handed out by the sync as an event, so the application can
  // see why messages stay unreadable.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].type, "m.room_key.withheld");

  // Only verified devices: Carol is not verified.
  auto only_verified = share(*alice, {"@carol:example.org"}, {.only_verified_devices = true});
  // Carol received the key in the first share, but under the stricter setting the single request
  // made is a notice to her.
  ASSERT_EQ(only_verified.size(), 1u);
  EXPECT_EQ(only_verified[0].body.at("messages").at("@carol:example.org").at("CAROL").at("code").as_string(),
            "m.unverified");
}

// The first half shows that a plain restart loses nothing. The second removes the Olm sessions on
// one side only and follows the repair: failed message, claim, first message on the new session,
// then normal use.
TEST_F(MachineTest, StateSurvivesRestartAndBrokenSessionIsReplaced) {
  auto alice = client("@alice:example.org", "ALICE");
  auto bob = client("@bob:example.org", "BOB");
  introduce({alice.get(), bob.get()});
  const std::vector<std::string> members{"@alice:example.org", "@bob:example.org"};
  share(*alice, members);
  bob->sync();
  const auto keys = alice->machine().identity_keys();
  const auto before = encrypt(*alice, "before");

  alice->restart();
  EXPECT_EQ(alice->machine().identity_keys().ed25519, keys.ed25519);
  EXPECT_EQ(alice->machine().devices("@bob:example.org").size(), 1u);
  EXPECT_TRUE(alice->outgoing().empty());  // keys published, devices known
  auto requests = alice->machine().share_room_key(room, members, {});
  ASSERT_TRUE(requests);
  // The outbound session and the record of who already has it both came back from the store, so
  // there is nobody left to send to.
  EXPECT_TRUE(requests->empty());
  const auto after = encrypt(*alice, "after");
  // The restart neither lost the room key nor rotated it, so messages from before and after belong
  // to the same session.
  EXPECT_EQ(before.at("session_id"), after.at("session_id"));
  EXPECT_TRUE(bob->machine().decrypt_room_event(room, room_event(after, "$after", "@alice:example.org")));
  EXPECT_TRUE(alice->machine().decrypt_room_event(room, room_event(before, "$before", "@alice:example.org")));

  // Alice loses her Olm session with Bob; Bob's next message cannot be read, so Alice starts a new session.
  const auto bob_key = bob->machine().identity_keys().curve25519;
  // Only the sessions filed under Bob's key go; Alice keeps her identity and her room keys. Bob's
  // end is untouched, so he does not notice the loss.
  alice->edit_store_and_restart([&](store::Store& store) {
    ASSERT_TRUE(
        store.write([&](store::Writer& writer) { return writer.remove_group("crypto_olm_sessions", bob_key); }));
  });
  // A room not used before makes Bob send a new room key. He still has a session with Alice, so he
  // claims nothing and writes over the one she has lost.
  share(*bob, members, {}, other_room);
  alice->sync();
  EXPECT_FALSE(alice->machine().decrypt_room_event(
      other_room, room_event(encrypt(*bob, "lost", other_room), "$lost", "@bob:example.org")));
  auto unwedge = alice->outgoing();
  ASSERT_EQ(unwedge.size(), 1u);
  // Alice has no session left, so she needs one of Bob's one-time keys before she can encrypt
  // anything to him.
  EXPECT_EQ(unwedge[0].kind, RequestKind::keys_claim);
  alice->send(unwedge[0]);
  auto dummy = alice->outgoing();
  // The claim's answer leads to exactly one encrypted message, which takes the new session to Bob.
  ASSERT_EQ(dummy.size(), 1u);
  EXPECT_EQ(dummy[0].event_type, "m.room.encrypted");
  alice->send(dummy[0]);
  // Nothing comes out for the application: the message has done its work once Bob's side has the
  // new session.
  EXPECT_TRUE(bob->sync().empty());
  // Bob now writes over the new session.
  share(*bob, members, {}, third_room);
  alice->sync();
  // This works only if Bob has moved to the newer session. Over the old one Alice would have
  // missed this room's key too.
  EXPECT_TRUE(alice->machine().decrypt_room_event(
      third_room, room_event(encrypt(*bob, "found", third_room), "$found", "@bob:example.org")));

  // Another broken message within the hour does not make Alice claim again.
  server.inbox[{"@alice:example.org", "ALICE"}].push_back(boost::json::object{
      {"type", "m.room.encrypted"},
      {"sender", "@bob:example.org"},
      {"content", boost::json::object{
                      {"algorithm", "m.olm.v1.curve25519-aes-sha2"},
                      {"sender_key", bob_key},
                      {"ciphertext", boost::json::object{{alice->machine().identity_keys().curve25519,
                                                          boost::json::object{{"type", 1}, {"body", "AAAA"}}}}}}}});
  // `now` has not moved since the first repair, so the machine is still within the hour in which
  // it does not start another one for this device.
  alice->sync();
  EXPECT_TRUE(alice->outgoing().empty());
}

// A forwarded key may extend a known session to earlier indices, but only when it belongs to the
// same ratchet. A forged key is offered first and must change nothing; then a real one from index
// 0 must be accepted.
TEST_F(MachineTest, ForwardedKeyWithAnotherRatchetCannotReplaceTheSession) {
  auto bob = client("@bob:example.org", "BOB");
  RawDevice dave(server, "@dave:example.org", "DAVE");
  RawDevice laptop(server, "@bob:example.org", "LAPTOP");
  introduce({bob.get()});
  ASSERT_TRUE(bob->machine().update_tracked_users({"@dave:example.org"}));
  bob->flush();
  // Even a forwarder we trust must not break a session it only claims to know better.
  ASSERT_TRUE(bob->machine().set_local_trust("@bob:example.org", "LAPTOP", LocalTrust::verified));

  // Dave's session: Bob gets its key directly, from index 1.
  auto outbound = OutboundGroupSession::create();
  ASSERT_TRUE(outbound);
  const auto session_id = *outbound->session_id();
  // session_key() gives the key at the current index, so it has to be read here, before the first
  // encryption, to start at 0.
  const auto key_at_0 = *outbound->session_key();
  // Each call uses the next index: "early" is 0, "second" 1, "third" 2 and "fourth" 3.
  auto event = [&](std::string_view body, const std::string& event_id) {
    auto ciphertext = outbound->encrypt(boost::json::serialize(
        boost::json::object{{"type", "m.room.message"}, {"content", {{"body", body}}}, {"room_id", room}}));
    return room_event({{"algorithm", "m.megolm.v1.aes-sha2"},
                       {"sender_key", dave.keys().curve25519},
                       {"ciphertext", *ciphertext},
                       {"session_id", session_id}},
                      event_id, "@dave:example.org");
  };
  const auto early = event("early", "$early");
  const auto key_at_1 = *outbound->session_key();
  dave.send(*bob, dave.payload(*bob, "m.room_key",
                               {{"algorithm", "m.megolm.v1.aes-sha2"},
                                {"room_id", room},
                                {"session_id", session_id},
                                {"session_key", key_at_1}}));
  bob->sync();
  // Taking the ids also empties the list, so an empty list further down means that no new key was
  // accepted in between.
  EXPECT_EQ(bob->machine().take_received_session_ids(), std::vector<std::string>{session_id});
  ASSERT_TRUE(bob->machine().decrypt_room_event(room, event("second", "$second")));
  // Bob's key starts at index 1, and a Megolm ratchet can be turned forward but not back to 0.
  EXPECT_FALSE(bob->machine().decrypt_room_event(room, early));

  auto forward = [&](const std::string& exported) {
    laptop.send(*bob, laptop.payload(*bob, "m.forwarded_room_key",
                                     {{"algorithm", "m.megolm.v1.aes-sha2"},
                                      {"room_id", room},
                                      {"sender_key", dave.keys().curve25519},
                                      {"session_id", session_id},
                                      {"session_key", exported},
                                      {"sender_claimed_ed25519_key", dave.keys().ed25519},
                                      {"forwarding_curve25519_key_chain", boost::json::array{}}}));
    bob->sync();
  };

  // The attack: a key from index 0 with the real session id (its signing key) and a ratchet of garbage.
  auto real = InboundGroupSession::create(key_at_1);
  ASSERT_TRUE(real);
  // Exported at index 1, the earliest that this session can give.
  auto forged = *base64::decode(*real->export_at(1));
  ASSERT_EQ(forged.size(), 1u + 4 + 128 + 32);  // version, index, ratchet, signing key
  // Bytes 1 to 4 hold the index; set to zero they claim a start before Bob's index 1, which would
  // make this the more useful key. Bytes 5 to 132, the ratchet, are overwritten. The signing key
  // at the end stays, and the session id with it.
  std::fill(forged.begin() + 1, forged.begin() + 5, 0);
  std::fill(forged.begin() + 5, forged.begin() + 5 + 128, 0xAA);
  // Makes sure that the forged key can be imported under the real session id. Otherwise the test
  // would show only that a malformed key is refused.
  ASSERT_EQ(*InboundGroupSession::import(base64::encode_unpadded(forged))->session_id(), session_id);
  forward(base64::encode_unpadded(forged));
  // Index 2 must still decrypt with the session Bob already had, while index 0 stays out of reach,
  // as the forged key was not taken in.
  auto third = bob->machine().decrypt_room_event(room, event("third", "$third"));
  ASSERT_TRUE(third) << third.error().chain_text();
  EXPECT_EQ(third->content.at("body").as_string(), "third");
  EXPECT_FALSE(bob->machine().decrypt_room_event(room, early));
  EXPECT_TRUE(bob->machine().take_received_session_ids().empty());

  // The same ratchet from further back is taken, and keeps the origin the direct key proved.
  auto from_0 = InboundGroupSession::create(key_at_0);
  ASSERT_TRUE(from_0);
  // This key comes from the same session at index 0, so turning it forward by one gives the
  // ratchet that Bob already holds.
  forward(*from_0->export_at(0));
  EXPECT_EQ(bob->machine().take_received_session_ids(), std::vector<std::string>{session_id});
  auto decrypted = bob->machine().decrypt_room_event(room, early);
  ASSERT_TRUE(decrypted) << decrypted.error().chain_text();
  EXPECT_EQ(decrypted->content.at("body").as_string(), "early");
  EXPECT_FALSE(decrypted->info.forwarded);
  EXPECT_TRUE(decrypted->info.sender_key_matches_device);

  // After a restart too.
  bob->restart();
  // Index 3 and index 0 both open with the stored session, so the extended version was saved.
  // "early" keeps its event id and timestamp and therefore does not count as a replay.
  EXPECT_TRUE(bob->machine().decrypt_room_event(room, event("fourth", "$fourth")));
  EXPECT_TRUE(bob->machine().decrypt_room_event(room, early));
}

// A claim does not use up a fallback key, so any number of pre-key messages can be aimed at it,
// each with a new session. Two limits are tested: how many such messages from one user are
// accepted within an hour, and how many sessions are kept for one sender key.
TEST_F(MachineTest, PreKeyFloodOnTheFallbackKeyKeepsFewSessions) {
  auto alice = client("@alice:example.org", "ALICE");
  auto bob = client("@bob:example.org", "BOB");
  introduce({alice.get(), bob.get()});
  // Telling Bob that he has no unused fallback key makes him publish one in the flush.
  bob->sync(SyncInput{.unused_fallback_key_types = {{}}});
  bob->flush();
  ASSERT_TRUE(server.fallback_keys.contains({"@bob:example.org", "BOB"}));
  constexpr std::size_t kept = 8;  // sessions kept per sender key
  // Read straight from the server's map and not claimed, so the one-time keys stay in the pool and
  // the flood is aimed at this one key.
  const std::string fallback(server.fallback_keys[{"@bob:example.org", "BOB"}].second.at("key").as_string());
  // Reads Bob's store directly, where the sessions of one sender key form one group.
  auto stored_sessions = [&](const std::string& sender_key) {
    auto entries = bob->store().read(
        [&](const store::Reader& reader) { return reader.entries("crypto_olm_sessions", sender_key); });
    EXPECT_TRUE(entries);
    return entries ? entries->size() : 0u;
  };

  // Mallory starts a new session on Bob's fallback key with every message, from one identity key and then from
  // others; Alice's room key arrives amid it all.
  RawDevice mallory(server, "@mallory:example.org", "MALLORY");
  for (int i = 0; i < 30; ++i)
    mallory.send_with_key(*bob, fallback, mallory.payload(*bob, "org.example.flood", {{"n", i}}));
  share(*alice, {"@bob:example.org"});
  std::vector<std::unique_ptr<RawDevice>> more;
  for (int i = 0; i < 5; ++i) {
    more.push_back(std::make_unique<RawDevice>(server, "@mallory:example.org", "MALLORY" + std::to_string(i)));
    more.back()->send_with_key(*bob, fallback, more.back()->payload(*bob, "org.example.flood", {{"device", i}}));
  }
  auto events = bob->sync();
  std::size_t flood = 0;
  for (const auto& event : events)
    if (event.type == "org.example.flood") ++flood;
  // 35 flood messages were sent, 30 from one device and one from each of five others, and ten get
  // through. Alice's room key lies between them in the queue and still arrives, so the limit is
  // counted for each user and not for all senders together. Changing devices does not get round it
  // either.
  EXPECT_EQ(flood, 10u);
  // Ten messages were accepted but at most eight sessions remain, so taking in a new session can
  // cost a stored one.
  EXPECT_LE(stored_sessions(mallory.keys().curve25519), kept);
  EXPECT_EQ(stored_sessions(more.back()->keys().curve25519), 0u);
  EXPECT_TRUE(
      bob->machine().decrypt_room_event(room, room_event(encrypt(*alice, "amid"), "$amid", "@alice:example.org")));

  // The limit holds for the hour.
  mallory.send_with_key(*bob, fallback, mallory.payload(*bob, "org.example.flood", {{"n", "later"}}));
  EXPECT_TRUE(bob->sync().empty());
  // 3,600,000 ms later the hour is over and Mallory's next message is accepted again.
  now += 60 * 60 * 1000;
  mallory.send_with_key(*bob, fallback, mallory.payload(*bob, "org.example.flood", {{"n", "next hour"}}));
  EXPECT_EQ(bob->sync().size(), 1u);
  EXPECT_LE(stored_sessions(mallory.keys().curve25519), kept);

  // A pile stored before the cap existed is cut down when it is next used.
  const auto mallory_key = mallory.keys().curve25519;
  bob->edit_store_and_restart([&](store::Store& store) {
    ASSERT_TRUE(store.write([&](store::Writer& writer) -> Status {
      // Copies of one existing session stand in for the pile, so each row holds a value that can
      // be loaded. At least one stored session is needed here, which the flood has left behind.
      auto entries = ZIRK_TRY(writer.entries("crypto_olm_sessions", mallory_key));
      for (int i = 0; i < 20; ++i)
        if (auto put = writer.put("crypto_olm_sessions", mallory_key, "old" + std::to_string(i), entries.front().value);
            !put)
          return put;
      return {};
    }));
  });
  // The machine has been reopened and all the copies are still there: opening does not trim them,
  // using the group does.
  ASSERT_GT(stored_sessions(mallory_key), 20u);
  mallory.send_with_key(*bob, fallback, mallory.payload(*bob, "org.example.flood", {{"n", "after restart"}}));
  // Only one message from Mallory has been accepted since the clock moved, so this one is within
  // the limit and reaches the trimming.
  EXPECT_EQ(bob->sync().size(), 1u);
  EXPECT_LE(stored_sessions(mallory_key), kept);
}

// Once a room is recorded as encrypted, later content cannot take that back. Only content that
// names the Megolm algorithm changes the settings.
TEST_F(MachineTest, RoomSeenEncryptedStaysEncrypted) {
  auto alice = client("@alice:example.org", "ALICE");
  // Asks the machine anew on each call. A failed read is a test failure, while an empty optional
  // means that nothing is recorded for the room.
  auto recorded = [&] {
    auto settings = alice->machine().room_encryption(room);
    EXPECT_TRUE(settings) << settings.error().chain_text();
    return settings ? *settings : std::nullopt;
  };
  EXPECT_FALSE(recorded());
  // Content that names no Megolm setting records nothing.
  ASSERT_TRUE(alice->machine().record_room_encryption(room, {}));
  EXPECT_FALSE(recorded());

  ASSERT_TRUE(alice->machine().record_room_encryption(
      room, {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_msgs", 5}}));
  ASSERT_TRUE(recorded());
  EXPECT_EQ(recorded()->rotation_period_msgs, 5);
  // The algorithm is missing, another one, or not a string. The last row also brings a period of
  // 50, so the 5 that stays shows that such content is ignored as a whole and not merged field by
  // field.
  for (const auto& later : {boost::json::object{}, boost::json::object{{"algorithm", "m.none"}},
                            boost::json::object{{"algorithm", 1}, {"rotation_period_msgs", 50}}}) {
    ASSERT_TRUE(alice->machine().record_room_encryption(room, later));
    ASSERT_TRUE(recorded()) << boost::json::serialize(later);
    EXPECT_EQ(recorded()->rotation_period_msgs, 5) << boost::json::serialize(later);
  }
  // The room may change its rotation, within the same bounds as ever.
  ASSERT_TRUE(alice->machine().record_room_encryption(
      room, {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_msgs", 1000}}));
  // The 1000 asked for is cut to the upper bound of 100.
  EXPECT_EQ(recorded()->rotation_period_msgs, 100);

  alice->restart();
  ASSERT_TRUE(recorded());
  EXPECT_EQ(recorded()->rotation_period_msgs, 100);
  // Records are kept per room, so the other room still has none.
  EXPECT_FALSE(alice->machine().room_encryption(other_room).value());
}

}  // namespace
}  // namespace zirk::matrix::crypto
