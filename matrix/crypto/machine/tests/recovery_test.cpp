#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "fake_key_server.hpp"
#include "matrix/crypto/backups/megolm_backup.hpp"
#include "matrix/crypto/machine/machine.hpp"
#include "matrix/crypto/olm/pk.hpp"
#include "matrix/crypto/olm/pk_signing.hpp"

namespace zirk::matrix::crypto {
namespace {

using testing::bootstrap;
using testing::Client;
using testing::FakeKeyServer;
using testing::learn;

constexpr std::string_view room = "!room:example.org";
const std::string alice_id = "@alice:example.org";
const std::string bob_id = "@bob:example.org";
const std::vector<std::string> cross_signing_names = {"m.cross_signing.master", "m.cross_signing.self_signing",
                                                      "m.cross_signing.user_signing"};

class RecoveryMachineTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> client(const std::string& user, const std::string& device) {
    auto made = std::make_unique<Client>(server, user, device, [this] { return now; });
    made->flush();
    return made;
  }

  // A new Megolm session of `c` in the room, shared with its own user only: it keeps the inbound copy.
  static void new_room_key(Client& c) {
    ASSERT_TRUE(c.machine().record_room_encryption(
        room, boost::json::object{{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_msgs", 1}}));
    c.claim_sessions({c.user()});
    auto requests = c.machine().share_room_key(room, {c.user()}, {.rotation_period_msgs = 1});
    ASSERT_TRUE(requests) << requests.error().chain_text();
    for (const auto& request : *requests)
      c.send(request);
    // One message uses the session up, so the next share makes a new one.
    ASSERT_TRUE(c.machine().encrypt_room_event(room, "m.room.message", boost::json::object{{"body", "hi"}}));
  }

  // The session ids an upload carries, after checking each decrypts with the backup's key.
  static std::set<std::string> uploaded_sessions(Client& c, PkDecryption& backup_key) {
    auto upload = c.machine().backup_upload(100);
    EXPECT_TRUE(upload) << upload.error().chain_text();
    std::set<std::string> ids;
    if (!upload || !*upload) return ids;
    for (const auto& [room_id, entry] : (*upload)->rooms) {
      for (const auto& [session_id, data] : entry.at("sessions").as_object()) {
        auto parsed = parse_key_backup_data(json::ObjectRef(data.as_object(), ""));
        EXPECT_TRUE(parsed);
        auto key = decrypt_backed_up_room_key(backup_key, parsed->session_data);
        EXPECT_TRUE(key) << key.error().chain_text();
        ids.insert(std::string(session_id));
      }
    }
    EXPECT_TRUE(c.machine().mark_backed_up(**upload));
    return ids;
  }

  // The secret requests `requester` makes for `names`, delivered to its other devices.
  static void request(Client& requester, const std::vector<std::string>& names) {
    for (const auto& name : names)
      requester.send(requester.machine().request_secret(name));
  }

  // What `holder` does with the requests waiting for it: the number of answers it sent.
  static int answer(Client& holder, const std::vector<ToDeviceEvent>& events) {
    int answered = 0;
    for (const auto& event : events) {
      auto reply = holder.machine().answer_secret_request(event);
      EXPECT_TRUE(reply) << reply.error().chain_text();
      if (reply && *reply) {
        holder.send(**reply);
        ++answered;
      }
    }
    return answered;
  }

  // The secrets among a sync's to-device events (a request to all our devices reaches its sender too).
  static std::vector<ToDeviceEvent> secrets_sent(const std::vector<ToDeviceEvent>& events) {
    std::vector<ToDeviceEvent> sent;
    for (const auto& event : events)
      if (event.type == "m.secret.send") sent.push_back(event);
    return sent;
  }

  FakeKeyServer server;
  std::int64_t now = 1'700'000'000'000;
};

TEST_F(RecoveryMachineTest, BackupQueueSendsEachRoomKeyOnceAcrossRestarts) {
  auto alice = client(alice_id, "ALICE1");
  new_room_key(*alice);
  auto backup_key = PkDecryption::generate().value();
  auto private_key = backup_key.private_key().value();

  // Nothing is queued while there is no backup; enabling one queues every key held.
  auto none = alice->machine().backup_upload(100);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(alice->machine().enable_backup("1", private_key));
  auto first = uploaded_sessions(*alice, backup_key);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_TRUE(uploaded_sessions(*alice, backup_key).empty());

  // The backup and what went up survive a restart; a new room key goes up once.
  alice->restart();
  EXPECT_EQ(alice->machine().backup_version(), "1");
  EXPECT_TRUE(uploaded_sessions(*alice, backup_key).empty());
  new_room_key(*alice);
  auto second = uploaded_sessions(*alice, backup_key);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(first.contains(*second.begin()));
  EXPECT_TRUE(uploaded_sessions(*alice, backup_key).empty());

  // A key that came from the backup does not go back up; one from an export file does.
  auto exported = alice->machine().export_room_keys({std::string(room)});
  ASSERT_TRUE(exported);
  auto other = client(alice_id, "ALICE2");
  ASSERT_TRUE(
      other->machine().record_room_encryption(room, boost::json::object{{"algorithm", "m.megolm.v1.aes-sha2"}}));
  ASSERT_TRUE(other->machine().enable_backup("1", private_key));
  ASSERT_TRUE(other->machine().import_room_keys(*exported, RoomKeySource::backup));
  EXPECT_TRUE(uploaded_sessions(*other, backup_key).empty());
  ASSERT_TRUE(other->machine().disable_backup());
  auto third = client(alice_id, "ALICE3");
  ASSERT_TRUE(third->machine().enable_backup("1", private_key));
  ASSERT_TRUE(third->machine().import_room_keys(*exported, RoomKeySource::file));
  EXPECT_EQ(uploaded_sessions(*third, backup_key).size(), 2u);

  // A new backup version gets every key again; a forgotten backup gets nothing.
  ASSERT_TRUE(alice->machine().enable_backup("2", private_key));
  EXPECT_EQ(uploaded_sessions(*alice, backup_key).size(), 2u);
  ASSERT_TRUE(alice->machine().disable_backup());
  new_room_key(*alice);
  auto after = alice->machine().backup_upload(100);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  alice->restart();
  EXPECT_FALSE(alice->machine().backup_version());
}

TEST_F(RecoveryMachineTest, CrossSigningSecretsAreTakenOnlyWhenTheyMatchThePublishedKeys) {
  auto alice1 = client(alice_id, "ALICE1");
  bootstrap(*alice1);
  auto alice2 = client(alice_id, "ALICE2");
  learn(*alice2, {alice_id});
  ASSERT_FALSE(alice2->machine().has_cross_signing_keys());
  ASSERT_FALSE(alice2->machine().own_device_cross_signed());

  auto secrets = alice1->machine().cross_signing_secrets();
  ASSERT_EQ(secrets.size(), 3u);
  auto swapped = secrets;
  std::swap(swapped["m.cross_signing.master"], swapped["m.cross_signing.self_signing"]);
  auto missing = secrets;
  missing.erase("m.cross_signing.user_signing");
  auto stranger = secrets;
  stranger["m.cross_signing.master"] = base64::encode_unpadded(PkSigning::generate().value().seed());
  for (const auto& bad : {swapped, missing, stranger}) {
    EXPECT_FALSE(alice2->machine().import_cross_signing_secrets(bad));
    EXPECT_FALSE(alice2->machine().has_cross_signing_keys());
  }

  ASSERT_TRUE(alice2->machine().import_cross_signing_secrets(secrets));
  EXPECT_TRUE(alice2->machine().has_cross_signing_keys());
  auto self_signed = alice2->machine().sign_own_device();
  ASSERT_TRUE(self_signed) << self_signed.error().chain_text();
  alice2->send(*self_signed);
  alice2->flush();
  EXPECT_TRUE(alice2->machine().own_device_cross_signed());
  alice2->restart();
  EXPECT_TRUE(alice2->machine().has_cross_signing_keys());
}

TEST_F(RecoveryMachineTest, SecretsTravelOnlyBetweenOwnVerifiedDevices) {
  auto alice1 = client(alice_id, "ALICE1");
  bootstrap(*alice1);
  auto backup_key = PkDecryption::generate().value();
  ASSERT_TRUE(alice1->machine().enable_backup("1", backup_key.private_key().value()));
  auto alice2 = client(alice_id, "ALICE2");
  auto bob = client(bob_id, "BOB1");
  learn(*alice1, {alice_id});
  learn(*alice2, {alice_id});
  auto all_names = cross_signing_names;
  all_names.push_back("m.megolm_backup.v1");

  // Nobody answers a device it has not verified, another user, or a request for a secret it does not share.
  request(*alice2, all_names);
  EXPECT_EQ(answer(*alice1, alice1->sync()), 0);
  boost::json::object bob_asks{{"name", "m.cross_signing.master"},
                               {"action", "request"},
                               {"requesting_device_id", "BOB1"},
                               {"request_id", "r1"}};
  server.inbox[{alice_id, "ALICE1"}].push_back(
      boost::json::object{{"type", "m.secret.request"}, {"sender", bob_id}, {"content", bob_asks}});
  EXPECT_EQ(answer(*alice1, alice1->sync()), 0);

  ASSERT_TRUE(alice1->machine().verify_device(alice_id, "ALICE2"));
  request(*alice2, {"m.unknown.secret"});
  EXPECT_EQ(answer(*alice1, alice1->sync()), 0);

  // Verified now: the answers go out encrypted, but alice2 takes them only from a device it verified too.
  request(*alice2, all_names);
  alice1->claim_sessions({alice_id});
  EXPECT_EQ(answer(*alice1, alice1->sync()), 4);
  auto unverified_sender = secrets_sent(alice2->sync());
  EXPECT_EQ(unverified_sender.size(), 4u);
  for (const auto& event : unverified_sender) {
    auto received = alice2->machine().receive_secret(event);
    ASSERT_TRUE(received) << received.error().chain_text();
    EXPECT_FALSE(*received);
  }
  EXPECT_FALSE(alice2->machine().has_cross_signing_keys());

  ASSERT_TRUE(alice2->machine().set_local_trust(alice_id, "ALICE1", LocalTrust::verified));
  request(*alice2, all_names);
  EXPECT_EQ(answer(*alice1, alice1->sync()), 4);
  std::optional<std::string> backup_secret;
  for (const auto& event : secrets_sent(alice2->sync())) {
    auto received = alice2->machine().receive_secret(event);
    ASSERT_TRUE(received) << received.error().chain_text();
    ASSERT_TRUE(*received);
    if ((*received)->name == "m.megolm_backup.v1") backup_secret = (*received)->secret;
  }
  EXPECT_TRUE(alice2->machine().has_cross_signing_keys());
  ASSERT_TRUE(backup_secret);
  auto decoded = decode_backup_private_key(*backup_secret);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(check_backup_private_key(*decoded, BackupAuthData{backup_key.public_key()}));

  // An answer to a request alice2 never made, or made and answered already, is dropped.
  for (const std::string request_id : {"never-asked", "already-answered"}) {
    if (request_id == "already-answered") {
      request(*alice2, {"m.cross_signing.master"});
      auto asked = alice1->sync();
      ASSERT_EQ(answer(*alice1, asked), 1);
      auto first = secrets_sent(alice2->sync());
      ASSERT_EQ(first.size(), 1u);
      auto taken = alice2->machine().receive_secret(first[0]);
      ASSERT_TRUE(taken && *taken);
      ASSERT_EQ(answer(*alice1, asked), 1);
    } else {
      ASSERT_EQ(answer(*alice1, {ToDeviceEvent{.sender = alice_id,
                                               .type = "m.secret.request",
                                               .content = {{"name", "m.cross_signing.master"},
                                                           {"action", "request"},
                                                           {"requesting_device_id", "ALICE2"},
                                                           {"request_id", request_id}}}}),
                1);
    }
    auto events = secrets_sent(alice2->sync());
    ASSERT_EQ(events.size(), 1u);
    auto received = alice2->machine().receive_secret(events[0]);
    ASSERT_TRUE(received);
    EXPECT_FALSE(*received) << request_id;
  }
}

}  // namespace
}  // namespace zirk::matrix::crypto
