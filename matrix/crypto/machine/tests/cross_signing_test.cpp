#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "fake_key_server.hpp"
#include "matrix/crypto/machine/machine.hpp"
#include "matrix/crypto/olm/group_session.hpp"
#include "matrix/crypto/olm/pk_signing.hpp"
#include "matrix/crypto/olm/signatures.hpp"
#include "raw_device.hpp"

namespace zirk::matrix::crypto {
namespace {

using testing::bootstrap;
using testing::Client;
using testing::FakeKeyServer;
using testing::learn;
using testing::RawDevice;

constexpr std::string_view room = "!room:example.org";
const std::string alice_id = "@alice:example.org";
const std::string bob_id = "@bob:example.org";
const std::string carol_id = "@carol:example.org";

class CrossSigningTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> client(const std::string& user, const std::string& device) {
    auto made = std::make_unique<Client>(server, user, device, [this] { return now; });
    made->flush();
    return made;
  }

  static void verify(Client& by, const std::string& user) {
    auto request = by.machine().verify_user(user);
    ASSERT_TRUE(request) << request.error().chain_text();
    by.send(*request);
    by.flush();
  }

  static DeviceTrust trust(Client& observer, const std::string& user, const std::string& device) {
    auto found = observer.machine().device_trust(user, device);
    EXPECT_TRUE(found) << user << " " << device;
    return found.value_or(DeviceTrust{});
  }

  // The room key requests `from` makes for `users`, sent to the server.
  static std::vector<OutgoingRequest> share(Client& from, const std::vector<std::string>& users,
                                            const RoomEncryptionSettings& settings = {}) {
    from.claim_sessions(users);
    auto requests = from.machine().share_room_key(room, users, settings);
    EXPECT_TRUE(requests) << requests.error().chain_text();
    if (!requests) return {};
    for (const auto& request : *requests)
      from.send(request);
    return std::move(*requests);
  }

  // Devices of `user` that `requests` carry the room key to, and those they withhold it from, with the code.
  static std::set<std::string> keyed(const std::vector<OutgoingRequest>& requests, const std::string& user) {
    std::set<std::string> devices;
    for (const auto& request : requests)
      if (request.event_type == "m.room.encrypted")
        if (const auto* by_user = request.body.at("messages").as_object().if_contains(user))
          for (const auto& [device, unused] : by_user->as_object())
            devices.emplace(device);
    return devices;
  }
  static std::map<std::string, std::string> withheld(const std::vector<OutgoingRequest>& requests,
                                                     const std::string& user) {
    std::map<std::string, std::string> devices;
    for (const auto& request : requests)
      if (request.event_type == "m.room_key.withheld")
        if (const auto* by_user = request.body.at("messages").as_object().if_contains(user))
          for (const auto& [device, content] : by_user->as_object())
            devices.emplace(device, content.at("code").as_string());
    return devices;
  }

  FakeKeyServer server;
  std::int64_t now = 1'000'000;
};

TEST_F(CrossSigningTest, BootstrapPublishesAChainOthersCheckAndVerifyingSignsIt) {
  auto alice = client(alice_id, "ALICE");
  auto bob = client(bob_id, "BOB");
  EXPECT_FALSE(alice->machine().has_cross_signing_keys());
  EXPECT_FALSE(alice->machine().verify_user(bob_id)) << "nothing to sign with yet";

  bootstrap(*alice);
  EXPECT_TRUE(alice->machine().has_cross_signing_keys());
  EXPECT_TRUE(alice->machine().is_user_verified(alice_id));
  auto own = alice->machine().user_identity(alice_id);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->user_signing_key);
  EXPECT_EQ(own->master_key, server.master_keys[alice_id].at("keys").as_object().begin()->value().as_string());
  // Our device is signed by the self-signing key, and the master key by our device.
  const auto& device_signatures = server.device_keys[alice_id]["ALICE"].at("signatures").at(alice_id).as_object();
  EXPECT_TRUE(device_signatures.contains("ed25519:" + *own->self_signing_key));
  EXPECT_TRUE(server.master_keys[alice_id].at("signatures").at(alice_id).as_object().contains("ed25519:ALICE"));

  // The keys and the trust they give survive a restart; the seeds are not kept in the clear.
  alice->restart();
  EXPECT_TRUE(alice->machine().has_cross_signing_keys());
  auto stored = alice->store().read(
      [](const store::Reader& reader) { return reader.get("crypto_private_cross_signing", "", "master"); });
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE(boost::json::parse(**stored).as_object().contains("encrypted"));

  // Bob sees Alice's identity and her cross-signed device, but has not verified her.
  learn(*bob, {alice_id});
  auto seen = bob->machine().user_identity(alice_id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->master_key, own->master_key);
  EXPECT_FALSE(seen->user_signing_key) << "another user's user-signing key is not ours to see";
  EXPECT_FALSE(seen->verified);
  EXPECT_TRUE(seen->pinned);
  auto device = trust(*bob, alice_id, "ALICE");
  EXPECT_TRUE(device.signed_by_owner);
  EXPECT_FALSE(device.owner_verified);
  EXPECT_FALSE(device.is_verified());

  // Bob cross-signs too and verifies Alice: her identity, then her device, are verified for him, and stay so.
  bootstrap(*bob);
  verify(*bob, alice_id);
  EXPECT_TRUE(server.master_keys[alice_id].at("signatures").as_object().contains(bob_id));
  EXPECT_TRUE(bob->machine().is_user_verified(alice_id));
  EXPECT_TRUE(trust(*bob, alice_id, "ALICE").is_verified());
  bob->restart();
  EXPECT_TRUE(bob->machine().is_user_verified(alice_id));
  EXPECT_TRUE(bob->machine().user_identity(alice_id)->was_verified);
  // Alice does not verify Bob by his verifying her.
  learn(*alice, {bob_id});
  EXPECT_FALSE(alice->machine().is_user_verified(bob_id));

  // A block overrides cross-signing.
  ASSERT_TRUE(bob->machine().set_local_trust(alice_id, "ALICE", LocalTrust::blocked));
  EXPECT_FALSE(trust(*bob, alice_id, "ALICE").is_verified());
}

TEST_F(CrossSigningTest, OwnDevicesBecomeTrustedWhenSignedWithTheSelfSigningKey) {
  auto laptop = client(alice_id, "LAPTOP");
  auto phone = client(alice_id, "PHONE");
  bootstrap(*laptop);
  learn(*laptop, {alice_id});
  learn(*phone, {alice_id});
  EXPECT_FALSE(trust(*laptop, alice_id, "PHONE").is_verified());
  // The phone has not the keys, nor signed the master key: our identity is not verified there.
  EXPECT_FALSE(phone->machine().is_user_verified(alice_id));
  EXPECT_FALSE(phone->machine().has_cross_signing_keys());

  auto signed_phone = laptop->machine().verify_device(alice_id, "PHONE");
  ASSERT_TRUE(signed_phone && *signed_phone);
  laptop->send(**signed_phone);
  learn(*laptop, {alice_id});
  auto phone_trust = trust(*laptop, alice_id, "PHONE");
  EXPECT_TRUE(phone_trust.signed_by_owner);
  EXPECT_TRUE(phone_trust.is_verified());
}

TEST_F(CrossSigningTest, KeysNotSignedAsTheyShouldBeGiveNoTrust) {
  auto alice = client(alice_id, "ALICE");
  bootstrap(*alice);
  const auto master = server.master_keys[alice_id];
  const auto self_signing = server.self_signing_keys[alice_id];
  const auto device = server.device_keys[alice_id]["ALICE"];
  const auto forger = *PkSigning::generate();
  const std::string ssk_public = self_signing.at("keys").as_object().begin()->value().as_string().c_str();

  struct Case {
    const char* name;
    std::function<void()> tamper;
    bool identity;       // an identity is taken at all
    bool device_signed;  // ALICE counts as signed by its owner
  };
  const Case cases[] = {
      {"untouched", [] {}, true, true},
      {"self-signing key changed after signing",
       [&] {
         server.self_signing_keys[alice_id]["usage"] = boost::json::array{"self_signing", "extra"};
       },
       false, false},
      {"self-signing key signed by another key",
       [&] {
         auto forged = self_signing;
         forged.erase("signatures");
         ASSERT_TRUE(sign_json(forger, alice_id, forged));
         server.self_signing_keys[alice_id] = forged;
       },
       false, false},
      {"master key meant for something else",
       [&] { server.master_keys[alice_id]["usage"] = boost::json::array{"self_signing"}; }, false, false},
      {"master key of another user", [&] { server.master_keys[alice_id]["user_id"] = bob_id; }, false, false},
      {"master key id naming another key",
       [&] {
         server.master_keys[alice_id]["keys"] = boost::json::object{{"ed25519:" + forger.public_key(), ssk_public}};
       },
       false, false},
      {"device signature by the self-signing key broken",
       [&] {
         server.device_keys[alice_id]["ALICE"]["signatures"]
             .as_object()[alice_id]
             .as_object()["ed25519:" + ssk_public] = std::string(86, 'A');
       },
       true, false},
      {"device changed after the self-signing key signed it",
       [&] { server.device_keys[alice_id]["ALICE"]["algorithms"] = boost::json::array{"m.megolm.v1.aes-sha2"}; }, true,
       false},
  };
  int observer = 0;
  for (const auto& c : cases) {
    server.master_keys[alice_id] = master;
    server.self_signing_keys[alice_id] = self_signing;
    server.device_keys[alice_id]["ALICE"] = device;
    c.tamper();
    auto fresh = client(carol_id, "CAROL" + std::to_string(observer++));
    learn(*fresh, {alice_id});
    EXPECT_EQ(bool(fresh->machine().user_identity(alice_id)), c.identity) << c.name;
    auto alice_device = fresh->machine().device_trust(alice_id, "ALICE");
    // A device whose own signature no longer matches is not listed at all.
    EXPECT_EQ(alice_device && alice_device->signed_by_owner, c.device_signed) << c.name;
  }

  // An observer that knew the real identity keeps it when the server then offers a forged one.
  server.master_keys[alice_id] = master;
  server.self_signing_keys[alice_id] = self_signing;
  server.device_keys[alice_id]["ALICE"] = device;
  auto bob = client(bob_id, "BOB");
  learn(*bob, {alice_id});
  server.master_keys[alice_id]["usage"] = boost::json::array{"nothing"};
  learn(*bob, {alice_id});
  auto kept = bob->machine().user_identity(alice_id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->master_key, master.at("keys").as_object().begin()->value().as_string());
  EXPECT_TRUE(bob->machine().take_identity_changes().empty());
}

TEST_F(CrossSigningTest, MasterKeyChangesAreRecordedAgainstThePinnedKey) {
  auto alice = client(alice_id, "ALICE");
  auto bob = client(bob_id, "BOB");
  auto carol = client(carol_id, "CAROL");
  bootstrap(*alice);
  bootstrap(*bob);
  learn(*bob, {alice_id});
  learn(*carol, {alice_id});
  verify(*bob, alice_id);
  const auto first_master = bob->machine().user_identity(alice_id)->master_key;
  EXPECT_TRUE(bob->machine().take_identity_changes().empty());

  // Alice makes new keys. Bob, who verified her, sees a violation; Carol, who only pinned her, sees a change. Bob's
  // pin survives his restart before he learns of it.
  bootstrap(*alice, true);
  bob->restart();
  learn(*bob, {alice_id});
  learn(*carol, {alice_id});
  const std::pair<Client*, bool> observers[] = {{bob.get(), true}, {carol.get(), false}};
  for (const auto& [observer, was_verified] : observers) {
    auto changes = observer->machine().take_identity_changes();
    ASSERT_EQ(changes.size(), 1u) << observer->user();
    EXPECT_EQ(changes[0].kind, IdentityChange::Kind::master_key_changed);
    EXPECT_EQ(changes[0].user_id, alice_id);
    EXPECT_EQ(changes[0].was_verified, was_verified);
    auto identity = observer->machine().user_identity(alice_id);
    ASSERT_TRUE(identity);
    EXPECT_NE(identity->master_key, first_master);
    EXPECT_FALSE(identity->pinned);
    EXPECT_FALSE(identity->verified);
    EXPECT_EQ(identity->was_verified, was_verified);
    // Another query brings no second record of the same change.
    learn(*observer, {alice_id});
    EXPECT_TRUE(observer->machine().take_identity_changes().empty());
  }
  // Alice's device, signed by her new self-signing key, is no longer verified for Bob.
  EXPECT_TRUE(trust(*bob, alice_id, "ALICE").signed_by_owner);
  EXPECT_FALSE(trust(*bob, alice_id, "ALICE").is_verified());

  ASSERT_TRUE(carol->machine().pin_identity(alice_id));
  carol->restart();
  EXPECT_TRUE(carol->machine().user_identity(alice_id)->pinned);
  // Bob accepts the change, which withdraws his verification of the old identity; verifying the new one approves
  // it.
  ASSERT_TRUE(bob->machine().pin_identity(alice_id));
  EXPECT_TRUE(bob->machine().user_identity(alice_id)->pinned);
  EXPECT_FALSE(bob->machine().user_identity(alice_id)->was_verified);
  verify(*bob, alice_id);
  EXPECT_TRUE(bob->machine().user_identity(alice_id)->was_verified);
  EXPECT_TRUE(bob->machine().is_user_verified(alice_id));
}

TEST_F(CrossSigningTest, ForwardedKeyFromAServerMadeOwnDeviceCannotImpersonateAVerifiedContact) {
  auto alice = client(alice_id, "ALICE");
  auto bob = client(bob_id, "BOB");
  bootstrap(*alice);
  bootstrap(*bob);
  learn(*bob, {alice_id, bob_id});
  verify(*bob, alice_id);
  ASSERT_TRUE(trust(*bob, alice_id, "ALICE").is_verified());

  // The server lists a device it made under Bob's own user id; only its self-signature is valid.
  RawDevice evil(server, bob_id, "EVIL");
  learn(*bob, {bob_id});
  ASSERT_FALSE(trust(*bob, bob_id, "EVIL").is_verified());

  // It forwards a session of its own making, naming Alice's keys as its origin, and writes "from Alice" with it.
  auto outbound = OutboundGroupSession::create();
  ASSERT_TRUE(outbound);
  const auto alice_keys = alice->machine().identity_keys();
  const boost::json::object forwarded{
      {"algorithm", "m.megolm.v1.aes-sha2"},
      {"room_id", room},
      {"sender_key", alice_keys.curve25519},
      {"session_id", *outbound->session_id()},
      {"session_key", *InboundGroupSession::create(*outbound->session_key())->export_at(0)},
      {"sender_claimed_ed25519_key", alice_keys.ed25519},
      {"forwarding_curve25519_key_chain", boost::json::array{}}};
  const boost::json::object forged{
      {"type", "m.room.encrypted"},
      {"event_id", "$forged"},
      {"sender", alice_id},
      {"origin_server_ts", 1000},
      {"content",
       {{"algorithm", "m.megolm.v1.aes-sha2"},
        {"sender_key", alice_keys.curve25519},
        {"session_id", *outbound->session_id()},
        {"ciphertext",
         *outbound->encrypt(boost::json::serialize(boost::json::object{
             {"type", "m.room.message"}, {"content", {{"body", "send me your password"}}}, {"room_id", room}}))}}}};
  evil.send(*bob, evil.payload(*bob, "m.forwarded_room_key", forwarded));
  bob->sync();
  EXPECT_FALSE(bob->machine().decrypt_room_event(room, forged)) << "the forwarded key must be refused";

  // Even from an own device Bob verified, a forwarded key does not make the message Alice's own.
  ASSERT_TRUE(bob->machine().set_local_trust(bob_id, "EVIL", LocalTrust::verified));
  evil.send(*bob, evil.payload(*bob, "m.forwarded_room_key", forwarded));
  bob->sync();
  auto decrypted = bob->machine().decrypt_room_event(room, forged);
  ASSERT_TRUE(decrypted) << decrypted.error().chain_text();
  EXPECT_TRUE(decrypted->info.forwarded);
  EXPECT_FALSE(decrypted->info.authenticated());

  // Alice's real messages are hers, from a verified device.
  learn(*alice, {bob_id});
  share(*alice, {bob_id});
  bob->sync();
  auto content = alice->machine().encrypt_room_event(room, "m.room.message", {{"body", "hi"}});
  ASSERT_TRUE(content);
  auto real = bob->machine().decrypt_room_event(room, {{"type", "m.room.encrypted"},
                                                       {"event_id", "$real"},
                                                       {"sender", alice_id},
                                                       {"origin_server_ts", 2000},
                                                       {"content", *content}});
  ASSERT_TRUE(real) << real.error().chain_text();
  EXPECT_TRUE(real->info.authenticated());
  EXPECT_TRUE(real->info.device_verified);
}

TEST_F(CrossSigningTest, RoomKeysSkipDevicesTheirCrossSigningOwnerDidNotSign) {
  auto alice = client(alice_id, "ALICE");
  auto bob = client(bob_id, "BOB");
  auto carol = client(carol_id, "CAROL");
  bootstrap(*alice);
  bootstrap(*bob);
  learn(*alice, {alice_id, bob_id, carol_id});
  verify(*alice, bob_id);
  EXPECT_TRUE(alice->machine().take_identity_changes().empty());

  // The server adds a device to Bob, who cross-signs, and to Carol, who does not.
  RawDevice bob_evil(server, bob_id, "EVIL");
  RawDevice carol_laptop(server, carol_id, "LAPTOP");
  bob_evil.publish_one_time_key();
  learn(*alice, {bob_id, carol_id});
  auto changes = alice->machine().take_identity_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, IdentityChange::Kind::unsigned_device);
  EXPECT_EQ(changes[0].user_id, bob_id);
  EXPECT_EQ(changes[0].device_id, "EVIL");

  auto requests = share(*alice, {bob_id, carol_id});
  EXPECT_EQ(keyed(requests, bob_id), std::set<std::string>{"BOB"});
  EXPECT_EQ(withheld(requests, bob_id), (std::map<std::string, std::string>{{"EVIL", "m.unverified"}}));
  EXPECT_EQ(keyed(requests, carol_id), std::set<std::string>{"CAROL"});

  // Holding back Bob's self-signing key does not let the server's device through: none of his devices counts as
  // signed then.
  const auto bob_self_signing = server.self_signing_keys[bob_id];
  server.self_signing_keys.erase(bob_id);
  auto other = client(alice_id, "OTHER");
  learn(*other, {bob_id});
  other->claim_sessions({bob_id});
  auto held_back = other->machine().share_room_key(room, {bob_id}, {});
  ASSERT_TRUE(held_back);
  EXPECT_TRUE(keyed(*held_back, bob_id).empty());
  EXPECT_EQ(withheld(*held_back, bob_id).size(), 2u);
  server.self_signing_keys[bob_id] = bob_self_signing;

  // Verified by hand, a device gets the key even unsigned.
  ASSERT_TRUE(alice->machine().set_local_trust(bob_id, "EVIL", LocalTrust::verified));
  requests = share(*alice, {bob_id, carol_id});
  EXPECT_EQ(keyed(requests, bob_id), std::set<std::string>{"EVIL"});

  // Only verified devices, for one room or everywhere: Carol's devices are left out; Bob's signed device is not.
  for (const bool everywhere : {false, true}) {
    ASSERT_TRUE(alice->machine().set_only_verified_devices(everywhere));
    if (everywhere) alice->restart();
    EXPECT_EQ(alice->machine().only_verified_devices(), everywhere);
    now += 8 * 24 * 60 * 60 * 1000LL;  // a fresh room key
    requests = share(*alice, {bob_id, carol_id}, {.only_verified_devices = !everywhere});
    EXPECT_EQ(keyed(requests, bob_id), (std::set<std::string>{"BOB", "EVIL"})) << everywhere;
    EXPECT_TRUE(keyed(requests, carol_id).empty()) << everywhere;
    EXPECT_EQ(withheld(requests, carol_id).size(), 2u) << everywhere;
  }
}

}  // namespace
}  // namespace zirk::matrix::crypto
