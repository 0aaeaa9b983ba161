/*
 * Exercises the homeserver's handling of encryption keys over HTTP: device, one-time and fallback
 * keys, to-device messages, device list changes, cross-signing and key backup. Each test logs in
 * its own accounts, changes state as one user and then reads it back, often as another user. Key
 * and signature values are plain marker strings, so the tests check storage, merging and access
 * rules, not cryptography. Steps within a test depend on the ones before them, above all where a
 * sync token or backup version is carried forward.
 */
#include "fixture.hpp"

namespace zirk::homeserver::test {
namespace {

using KeysTest = HomeserverTest;

// Builds the identity-key upload for the account's own device. The ids are derived from device_id,
// so for ALICEDEV the key names are "curve25519:ALICEDEV" and "ed25519:ALICEDEV". Callers alter
// the returned copy to produce foreign or re-signed keys.
boost::json::object device_keys(const Account& who) {
  return boost::json::object{{"user_id", who.user_id},
                             {"device_id", who.device_id},
                             {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
                             {"keys", {{"curve25519:" + who.device_id, "curve"}, {"ed25519:" + who.device_id, "ed"}}},
                             {"signatures", {{who.user_id, {{"ed25519:" + who.device_id, "sig"}}}}}};
}

TEST_F(KeysTest, UploadQueryAndClaimOneTimeThenFallbackKeys) {
  Account alice = register_and_login("alice", "ALICEDEV");
  Account bob = register_and_login("bob", "BOBDEV");
  boost::json::value counts = expect(
      200, "POST", "/_matrix/client/v3/keys/upload",
      boost::json::object{
          {"device_keys", device_keys(alice)},
          {"one_time_keys", {{"signed_curve25519:A1", {{"key", "k1"}}}, {"signed_curve25519:A2", {{"key", "k2"}}}}},
          {"fallback_keys", {{"signed_curve25519:F1", {{"key", "f"}, {"fallback", true}}}}}},
      alice.access_token);
  // A1 and A2 are counted; the fallback key F1 is not.
  EXPECT_EQ(counts.at("one_time_key_counts").at("signed_curve25519"), 2);
  // An id that is already stored cannot be given different key material.
  expect(400, "POST", "/_matrix/client/v3/keys/upload",
         boost::json::object{{"one_time_keys", {{"signed_curve25519:A1", {{"key", "other"}}}}}}, alice.access_token);
  // Keys naming a device other than the one the token belongs to are refused.
  boost::json::object foreign = device_keys(alice);
  foreign["device_id"] = "ELSEWHERE";
  expect(400, "POST", "/_matrix/client/v3/keys/upload", boost::json::object{{"device_keys", foreign}},
         alice.access_token);
  boost::json::value sync_counts = sync(alice);
  // Still 2, so the refused uploads left the stored keys as they were.
  EXPECT_EQ(sync_counts.at("device_one_time_keys_count").at("signed_curve25519"), 2);
  EXPECT_EQ(sync_counts.at("device_unused_fallback_key_types").at(0), "signed_curve25519");

  expect(200, "PUT", "/_matrix/client/v3/devices/ALICEDEV", boost::json::object{{"display_name", "Laptop"}},
         alice.access_token);
  // An empty device list asks for all of the user's devices.
  boost::json::value query =
      expect(200, "POST", "/_matrix/client/v3/keys/query",
             boost::json::object{{"device_keys", {{alice.user_id, boost::json::array()}}}}, bob.access_token);
  // Refers into query, which must stay alive while keys is used.
  const boost::json::value& keys = query.at("device_keys").at(alice.user_id).at("ALICEDEV");
  EXPECT_EQ(keys.at("keys").at("curve25519:ALICEDEV"), "curve");
  // The display name was not part of the uploaded keys; the server adds it under "unsigned" from
  // the device record.
  EXPECT_EQ(keys.at("unsigned").at("device_display_name"), "Laptop");
  // A query without a device_keys member is a bad request, not an empty query.
  expect(400, "POST", "/_matrix/client/v3/keys/query", boost::json::object(), bob.access_token);

  boost::json::object claim{{"one_time_keys", {{alice.user_id, {{"ALICEDEV", "signed_curve25519"}}}}}};
  std::set<std::string> claimed;
  // Four claims meet two one-time keys. Those are handed out once each, and the remaining two
  // claims both get the fallback key, so the set holds three ids. The set also keeps the test
  // independent of the order in which A1 and A2 are given out.
  for (int i = 0; i < 4; ++i) {
    boost::json::value reply = expect(200, "POST", "/_matrix/client/v3/keys/claim", claim, bob.access_token);
    for (const auto& [key_id, key] : reply.at("one_time_keys").at(alice.user_id).at("ALICEDEV").as_object()) {
      claimed.insert(std::string(key_id));
    }
  }
  EXPECT_EQ(claimed, (std::set<std::string>{"signed_curve25519:A1", "signed_curve25519:A2", "signed_curve25519:F1"}));
  // The fallback key can still be claimed but does not count as a one-time key.
  EXPECT_EQ(server.one_time_key_count(alice.user_id, "ALICEDEV"), 0u);
  // Once handed out, the fallback key is no longer reported as unused, which tells the device to
  // upload another.
  EXPECT_TRUE(sync(alice).at("device_unused_fallback_key_types").as_array().empty());
}

TEST_F(KeysTest, ToDeviceMessagesStayQueuedUntilAcknowledged) {
  Account alice = register_and_login("alice", "ALICEDEV");
  Account bob = register_and_login("bob", "BOBDEV");
  // The "*" addresses all of Bob's devices; he has just BOBDEV here.
  boost::json::object messages{{"messages", {{bob.user_id, {{"*", {{"hello", "bob"}}}}}}}};
  expect(200, "PUT", "/_matrix/client/v3/sendToDevice/m.test/t1", messages, alice.access_token);
  // The same transaction id from the same device is a retry, so it must not queue a second
  // message; the size check on the first sync proves it.
  expect(200, "PUT", "/_matrix/client/v3/sendToDevice/m.test/t1", messages, alice.access_token);
  expect(400, "PUT", "/_matrix/client/v3/sendToDevice/m.test/t2", boost::json::object(), alice.access_token);

  boost::json::value first = sync(bob);
  // Fatal on mismatch, because the next line reads element 0.
  ASSERT_EQ(first.at("to_device").at("events").as_array().size(), 1u);
  EXPECT_EQ(text(first.at("to_device").at("events").at(0).at("sender")), alice.user_id);
  // Repeating the same since (a lost response) delivers again; a later since acknowledges.
  std::string since = text(first.at("next_batch"));
  // Passing the token from the first sync confirms that its message arrived, so it is not
  // delivered again.
  boost::json::value second = sync(bob, "since=" + since);
  EXPECT_TRUE(second.at("to_device").at("events").as_array().empty());
  expect(200, "PUT", "/_matrix/client/v3/sendToDevice/m.test/t3",
         boost::json::object{{"messages", {{bob.user_id, {{"BOBDEV", {{"n", 2}}}}}}}}, alice.access_token);
  // This sync and the next use the same token, as a client does after losing a response. Both
  // return the message, and the queue still holds it afterwards.
  boost::json::value third = sync(bob, "since=" + since);
  EXPECT_EQ(third.at("to_device").at("events").as_array().size(), 1u);
  boost::json::value retried = sync(bob, "since=" + since);
  EXPECT_EQ(retried.at("to_device").at("events").as_array().size(), 1u);
  EXPECT_EQ(server.to_device_queue_size(bob.user_id, "BOBDEV"), 1u);
  // The newer token covers the message, so it is removed from the queue and not only left out of
  // the reply.
  boost::json::value acknowledged = sync(bob, "since=" + text(retried.at("next_batch")));
  EXPECT_TRUE(acknowledged.at("to_device").at("events").as_array().empty());
  EXPECT_EQ(server.to_device_queue_size(bob.user_id, "BOBDEV"), 0u);
}

// Bob shares a room with Alice and Carol does not, so Alice's key upload must show up for Bob
// alone.
TEST_F(KeysTest, DeviceListChangesReachUsersSharingARoom) {
  Account alice = register_and_login("alice", "ALICEDEV");
  Account bob = register_and_login("bob", "BOBDEV");
  Account carol = register_and_login("carol", "CAROLDEV");
  std::string room = create_room(alice, boost::json::object{{"preset", "public_chat"}});
  expect(200, "POST", "/_matrix/client/v3/rooms/" + room + "/join", boost::json::object(), bob.access_token);
  // Both tokens are taken after the join and before the upload, so the upload is the change that
  // the later syncs can report.
  std::string bob_since = text(sync(bob).at("next_batch"));
  std::string carol_since = text(sync(carol).at("next_batch"));
  expect(200, "POST", "/_matrix/client/v3/keys/upload", boost::json::object{{"device_keys", device_keys(alice)}},
         alice.access_token);
  boost::json::value bobs = sync(bob, "since=" + bob_since);
  EXPECT_EQ(text(bobs.at("device_lists").at("changed").at(0)), alice.user_id);
  EXPECT_TRUE(sync(carol, "since=" + carol_since).at("device_lists").at("changed").as_array().empty());
  // Asks for the same interval explicitly, from Bob's old token to his new one, and must name the
  // same user as the sync did.
  boost::json::value changes =
      expect(200, "GET", "/_matrix/client/v3/keys/changes?from=" + bob_since + "&to=" + text(bobs.at("next_batch")),
             nullptr, bob.access_token);
  EXPECT_EQ(text(changes.at("changed").at(0)), alice.user_id);
  // Both ends of the interval are required; here "to" is absent.
  expect(400, "GET", "/_matrix/client/v3/keys/changes?from=" + bob_since, nullptr, bob.access_token);
}

TEST_F(KeysTest, CrossSigningKeysAndSignatures) {
  Account alice = register_and_login("alice", "ALICEDEV");
  Account bob = register_and_login("bob", "BOBDEV");
  // The device keys have to exist first, because the signature upload further down adds to them.
  expect(200, "POST", "/_matrix/client/v3/keys/upload", boost::json::object{{"device_keys", device_keys(alice)}},
         alice.access_token);
  // Builds a cross-signing key for Alice whose id contains the public key itself: "MASTER" gives
  // "ed25519:MASTER" with the value "MASTER".
  auto key = [&](const char* usage, const char* public_key) {
    return boost::json::object{
        {"user_id", alice.user_id}, {"usage", {usage}}, {"keys", {{std::string("ed25519:") + public_key, public_key}}}};
  };
  boost::json::object upload{{"master_key", key("master", "MASTER")},
                             {"self_signing_key", key("self_signing", "SELF")},
                             {"user_signing_key", key("user_signing", "USER")}};
  // The first upload needs no password because there are no earlier keys to replace.
  expect(200, "POST", "/_matrix/client/v3/keys/device_signing/upload", upload, alice.access_token);
  // Repeating the same keys needs nothing more; replacing them needs the password.
  expect(200, "POST", "/_matrix/client/v3/keys/device_signing/upload", upload, alice.access_token);
  boost::json::object replacement{{"master_key", key("master", "MASTER2")}};
  // The refusal carries a session id, which the second attempt must send back together with the
  // password.
  boost::json::value challenge =
      expect(401, "POST", "/_matrix/client/v3/keys/device_signing/upload", replacement, alice.access_token);
  replacement["auth"] = boost::json::object{{"type", "m.login.password"},
                                            {"identifier", {{"type", "m.id.user"}, {"user", alice.user_id}}},
                                            {"password", "pw-alice"},
                                            {"session", challenge.at("session")}};
  expect(200, "POST", "/_matrix/client/v3/keys/device_signing/upload", replacement, alice.access_token);
  // A completed session cannot be replayed.
  boost::json::object bad{
      {"master_key", {{"user_id", bob.user_id}, {"usage", {"master"}}, {"keys", boost::json::object()}}}};
  // Reuses the auth block whose session was completed by the upload above. The key itself is also
  // invalid, naming Bob and holding no keys, so the 401 shows that authentication is what answers.
  bad["auth"] = replacement["auth"];
  expect(401, "POST", "/_matrix/client/v3/keys/device_signing/upload", bad, alice.access_token);

  boost::json::object signed_device = device_keys(alice);
  // Replaces the device's own signature in this copy, so the upload carries just the one made with
  // the self-signing key.
  signed_device["signatures"] = boost::json::object{{alice.user_id, {{"ed25519:SELF", "selfsig"}}}};
  boost::json::value reply = expect(
      200, "POST", "/_matrix/client/v3/keys/signatures/upload",
      boost::json::object{{alice.user_id, {{"ALICEDEV", signed_device}, {"NOPE", signed_device}}}}, alice.access_token);
  // An unknown device is reported under failures while the request as a whole succeeds and the
  // valid entry is applied.
  EXPECT_TRUE(reply.at("failures").at(alice.user_id).as_object().contains("NOPE"));

  boost::json::value query =
      expect(200, "POST", "/_matrix/client/v3/keys/query",
             boost::json::object{{"device_keys", {{alice.user_id, boost::json::array()}}}}, bob.access_token);
  // The second upload held a master key alone: it replaced MASTER, and the self-signing key from
  // the first upload is still there.
  EXPECT_EQ(query.at("master_keys").at(alice.user_id).at("keys").at("ed25519:MASTER2"), "MASTER2");
  EXPECT_TRUE(query.at("self_signing_keys").as_object().contains(alice.user_id));
  // A user-signing key is private to its owner, so Bob's query must not reveal it.
  EXPECT_FALSE(query.at("user_signing_keys").as_object().contains(alice.user_id));
  const boost::json::value& signatures = query.at("device_keys").at(alice.user_id).at("ALICEDEV").at("signatures");
  // The uploaded signature was merged with the original one; had it overwritten the set, the next
  // check would fail.
  EXPECT_EQ(signatures.at(alice.user_id).at("ed25519:SELF"), "selfsig");
  EXPECT_EQ(signatures.at(alice.user_id).at("ed25519:ALICEDEV"), "sig");
}

// Builds one backed-up session. The index and the verified flag decide which of two copies the
// server keeps, and data marks the copy so that a test can tell which one survived.
boost::json::object backup_key(int first_index, bool verified, const char* data) {
  return boost::json::object{{"first_message_index", first_index},
                             {"forwarded_count", 0},
                             {"is_verified", verified},
                             {"session_data", {{"ciphertext", data}}}};
}

// Walks through the life of a backup: none, a first version, keys written for one session, one
// room and all rooms, then a second version that takes over and is finally deleted. Each phase
// relies on the keys and versions left by the one before.
TEST_F(KeysTest, KeyBackupVersionsAndKeysAtEachLevel) {
  Account alice = register_and_login("alice");
  const std::string base = "/_matrix/client/v3/room_keys/";
  expect(404, "GET", base + "version", nullptr, alice.access_token);
  boost::json::object auth_data{{"public_key", "pk"}};
  boost::json::value created =
      expect(200, "POST", base + "version",
             boost::json::object{{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"}, {"auth_data", auth_data}},
             alice.access_token);
  std::string version = text(created.at("version"));
  boost::json::value current = expect(200, "GET", base + "version", nullptr, alice.access_token);
  EXPECT_EQ(text(current.at("version")), version);
  EXPECT_EQ(current.at("count"), 0);
  // Kept to show that storing a key changes the etag.
  std::string etag = text(current.at("etag"));

  std::string q = "?version=" + version;
  boost::json::value put =
      expect(200, "PUT", base + "keys/!room:localhost/s1" + q, backup_key(5, false, "a"), alice.access_token);
  EXPECT_EQ(put.at("count"), 1);
  EXPECT_NE(text(put.at("etag")), etag);
  // A worse key does not replace a better one; a better one does.
  boost::json::value same =
      expect(200, "PUT", base + "keys/!room:localhost" + q,
             boost::json::object{{"sessions", {{"s1", backup_key(9, false, "worse")}}}}, alice.access_token);
  // Both copies are unverified and index 9 starts later than the stored 5, so nothing is written
  // and the etag stays the same.
  EXPECT_EQ(same.at("etag"), put.at("etag"));
  // For s1 a verified copy wins over an unverified one even though its index 7 is higher than 5.
  // The session s2 is new and is simply stored.
  expect(200, "PUT", base + "keys" + q,
         boost::json::object{
             {"rooms",
              {{"!room:localhost",
                {{"sessions", {{"s1", backup_key(7, true, "better")}, {"s2", backup_key(0, false, "b")}}}}}}}},
         alice.access_token);
  EXPECT_EQ(expect(200, "GET", base + "keys/!room:localhost/s1" + q, nullptr, alice.access_token)
                .at("session_data")
                .at("ciphertext"),
            "better");
  EXPECT_EQ(expect(200, "GET", base + "keys/!room:localhost" + q, nullptr, alice.access_token)
                .at("sessions")
                .as_object()
                .size(),
            2u);
  // A room without backed-up keys gives an empty list with 200, whereas a missing single session,
  // checked next, gives 404.
  EXPECT_TRUE(expect(200, "GET", base + "keys/!other:localhost" + q, nullptr, alice.access_token)
                  .at("sessions")
                  .as_object()
                  .empty());
  expect(404, "GET", base + "keys/!room:localhost/s9" + q, nullptr, alice.access_token);
  // A write must name the version it is meant for.
  expect(400, "PUT", base + "keys/!room:localhost/s3", backup_key(0, false, "x"), alice.access_token);
  // The version is given here, but the key lacks its other members, such as session_data.
  expect(400, "PUT", base + "keys/!room:localhost/s3" + q, boost::json::object{{"first_message_index", 0}},
         alice.access_token);

  // Creating a second version makes it the current one, and the first becomes read-only for keys.
  boost::json::value newer =
      expect(200, "POST", base + "version",
             boost::json::object{{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"}, {"auth_data", auth_data}},
             alice.access_token);
  // This copy, verified and with index 0, would win on quality, so the refusal comes from the
  // version alone. The reply names the current version so that a client can switch to it.
  boost::json::value wrong =
      expect(403, "PUT", base + "keys/!room:localhost/s1" + q, backup_key(0, true, "x"), alice.access_token);
  EXPECT_EQ(wrong.at("errcode"), "M_WRONG_ROOM_KEYS_VERSION");
  EXPECT_EQ(wrong.at("current_version"), newer.at("version"));
  // Keys in the older version can still be read; both sessions belong to one room, hence a size of
  // 1.
  EXPECT_EQ(expect(200, "GET", base + "keys" + q, nullptr, alice.access_token).at("rooms").as_object().size(), 1u);

  std::string q2 = "?version=" + text(newer.at("version"));
  expect(200, "PUT", base + "keys/!room:localhost/s1" + q2, backup_key(0, true, "x"), alice.access_token);
  // The count drops to 0 because the new version did not inherit keys from the old one.
  EXPECT_EQ(expect(200, "DELETE", base + "keys/!room:localhost/s1" + q2, nullptr, alice.access_token).at("count"), 0);
  // Changes auth_data in place, with the algorithm the version was created with.
  expect(200, "PUT", base + "version/" + text(newer.at("version")),
         boost::json::object{{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                             {"auth_data", {{"public_key", "pk2"}}}},
         alice.access_token);
  EXPECT_EQ(expect(200, "GET", base + "version/" + text(newer.at("version")), nullptr, alice.access_token)
                .at("auth_data")
                .at("public_key"),
            "pk2");
  expect(200, "DELETE", base + "version/" + text(newer.at("version")), nullptr, alice.access_token);
  // With the newer version deleted, the older one is current again.
  EXPECT_EQ(text(expect(200, "GET", base + "version", nullptr, alice.access_token).at("version")), version);
}

}  // namespace
}  // namespace zirk::homeserver::test
