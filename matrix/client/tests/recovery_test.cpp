#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "encrypted_clients.hpp"

namespace zirk::matrix::client {
namespace {

using testing::TempDir;
using zirk::testing::run_coroutine;

const std::string alice_id = "@alice:localhost";

class RecoveryTest : public testing::EncryptedClientsTest {
 protected:
  // The bodies of the room's messages that `client` can decrypt, oldest first; "?" for one it cannot.
  std::vector<std::string> readable(Client& client, const std::string& room_id) {
    auto page = call(client, http::Method::get, "/rooms/" + http::path_segment(room_id) + "/messages?dir=f&limit=50");
    std::vector<std::string> bodies;
    for (const auto& value : page.at("chunk").as_array()) {
      if (value.at("type") != "m.room.encrypted") continue;
      auto event = sync::Event::from_json(value, sync::EventShape::room);
      if (!event) throw std::runtime_error(event.error().chain_text());
      auto decrypted = client.encryption()->decrypt(room_id, *event);
      bodies.push_back(decrypted ? std::string(decrypted->event.at("content").at("body").as_string()) : "?");
    }
    return bodies;
  }

  // alice's first device: cross-signing set up, and recovery enabled; returns the recovery key.
  std::string set_up_recovery(Client& alice) {
    auto encryption = alice.encryption();
    check(run_coroutine(io, encryption->bootstrap_cross_signing("alice-password")));
    check(run_coroutine(io, encryption->check_recovery_state()));
    EXPECT_EQ(encryption->recovery_state(), RecoveryState::disabled);
    auto key = run_coroutine(io, encryption->enable_recovery());
    if (!key) throw std::runtime_error(key.error().chain_text());
    EXPECT_EQ(encryption->recovery_state(), RecoveryState::enabled);
    return *key;
  }

  // Two devices of alice, each verified by the other (as an emoji comparison would have it).
  void verify_each_other(Client& one, Client& other) {
    check(run_coroutine(io, one.encryption()->query_own_keys()));
    check(run_coroutine(io, other.encryption()->query_own_keys()));
    check(run_coroutine(io, one.encryption()->verify_device(alice_id, other.session()->device_id)));
    check(run_coroutine(io, other.encryption()->verify_device(alice_id, one.session()->device_id)));
  }

  std::size_t backed_up_keys(Client& client) {
    auto version = call(client, http::Method::get, "/room_keys/version");
    auto keys =
        call(client, http::Method::get, "/room_keys/keys?version=" + std::string(version.at("version").as_string()));
    std::size_t count = 0;
    for (const auto& [room, sessions] : keys.at("rooms").as_object())
      count += sessions.at("sessions").as_object().size();
    return count;
  }

  TempDir alice_dir, alice2_dir, bob_dir;
};

TEST_F(RecoveryTest, RecoveryKeyOnANewDeviceReadsOldMessagesThroughTheBackup) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room_id = encrypted_room(alice, bob);
  send_text(bob, room_id, "before recovery");
  sync(alice);
  const std::string recovery_key = set_up_recovery(alice);
  EXPECT_EQ(backed_up_keys(alice), 1u);

  // Keys arriving later go up to the backup as they come, each once.
  send_text(bob, room_id, "after recovery");
  sync(alice);
  EXPECT_EQ(backed_up_keys(alice), 2u);
  sync(alice);
  EXPECT_EQ(backed_up_keys(alice), 2u);

  // Known from the login on, before any sync.
  Client alice2 = login("alice", alice2_dir.path());
  auto encryption = alice2.encryption();
  EXPECT_EQ(encryption->recovery_state(), RecoveryState::incomplete);
  sync(alice2);
  EXPECT_EQ(readable(alice2, room_id), (std::vector<std::string>{"?", "?"}));
  check(run_coroutine(io, encryption->query_own_keys()));
  EXPECT_FALSE(encryption->own_device_cross_signed());

  check(run_coroutine(io, encryption->recover(recovery_key)));
  EXPECT_EQ(encryption->recovery_state(), RecoveryState::enabled);
  EXPECT_EQ(readable(alice2, room_id), (std::vector<std::string>{"before recovery", "after recovery"}));
  check(run_coroutine(io, encryption->query_own_keys()));
  EXPECT_TRUE(encryption->own_device_cross_signed());
  EXPECT_TRUE(encryption->is_user_verified(alice_id));

  // A message whose key never reached this device is fetched from the backup once the first device has it there.
  send_text(bob, room_id, "only for the first device");
  sync(alice);
  EXPECT_EQ(backed_up_keys(alice), 3u);
  sync(alice2);
  EXPECT_EQ(readable(alice2, room_id),
            (std::vector<std::string>{"before recovery", "after recovery", "only for the first device"}));
  EXPECT_EQ(backed_up_keys(alice), 3u);
}

TEST_F(RecoveryTest, BadKeysAndDamagedSecretsFailWithoutTakingAnything) {
  Client alice = login("alice", alice_dir.path());
  const std::string recovery_key = set_up_recovery(alice);
  Client alice2 = login("alice", alice2_dir.path());
  sync(alice2);
  auto encryption = alice2.encryption();

  const std::string other_key = [&] {
    TempDir dir;
    Client bob = login("bob", dir.path());
    check(run_coroutine(io, bob.encryption()->bootstrap_cross_signing("bob-password")));
    return run_coroutine(io, bob.encryption()->enable_recovery()).value();
  }();
  struct Case {
    std::string key;
    std::string error;
  };
  for (const Case& bad : {Case{"not a recovery key", "the recovery key is malformed"},
                          Case{recovery_key.substr(0, recovery_key.size() - 2), "the recovery key is malformed"},
                          Case{other_key, "the recovery key does not fit the account's secret storage"}}) {
    auto recovered = run_coroutine(io, encryption->recover(bad.key));
    ASSERT_FALSE(recovered) << bad.key;
    EXPECT_NE(recovered.error().chain_text().find(bad.error), std::string::npos) << recovered.error().chain_text();
  }

  // A stored secret whose MAC fails stops the recovery before any secret is taken.
  const std::string path = "/user/" + http::path_segment(alice_id) + "/account_data/m.megolm_backup.v1";
  auto stored = call(alice, http::Method::get, path);
  auto damaged = stored.as_object();
  for (auto& [key_id, secret] : damaged.at("encrypted").as_object()) {
    auto& mac = secret.as_object()["mac"];
    std::string text(mac.as_string());
    text[0] = text[0] == 'A' ? 'B' : 'A';
    mac = text;
  }
  call(alice, http::Method::put, path, damaged);
  auto recovered = run_coroutine(io, encryption->recover(recovery_key));
  ASSERT_FALSE(recovered);
  EXPECT_NE(recovered.error().chain_text().find("opening the secret m.megolm_backup.v1"), std::string::npos)
      << recovered.error().chain_text();
  EXPECT_FALSE(encryption->is_user_verified(alice_id));
  check(run_coroutine(io, encryption->query_own_keys()));
  EXPECT_FALSE(encryption->own_device_cross_signed());
  EXPECT_NE(encryption->recovery_state(), RecoveryState::enabled);

  // Nothing was lost: with the secret mended, the same key recovers.
  call(alice, http::Method::put, path, stored.as_object());
  check(run_coroutine(io, encryption->recover(recovery_key)));
  EXPECT_EQ(encryption->recovery_state(), RecoveryState::enabled);
}

TEST_F(RecoveryTest, NewDeviceGetsTheSecretsFromAVerifiedOwnDevice) {
  Client alice = login("alice", alice_dir.path());
  set_up_recovery(alice);
  Client alice2 = login("alice", alice2_dir.path());
  sync(alice2);
  sync(alice);
  auto encryption = alice2.encryption();

  // Unverified, the new device asks in vain.
  check(run_coroutine(io, encryption->request_secrets()));
  sync(alice);
  sync(alice2);
  EXPECT_FALSE(encryption->is_user_verified(alice_id));

  verify_each_other(alice, alice2);
  check(run_coroutine(io, encryption->request_secrets()));
  sync(alice);
  sync(alice2);
  EXPECT_TRUE(encryption->is_user_verified(alice_id));
  EXPECT_EQ(encryption->recovery_state(), RecoveryState::enabled);
}

TEST_F(RecoveryTest, AFailingSecretRequestDoesNotCostTheSecretsOfTheSameSync) {
  Client alice = login("alice", alice_dir.path());
  set_up_recovery(alice);
  Client alice2 = login("alice", alice2_dir.path());
  sync(alice2);
  sync(alice);
  const std::string second = alice2.session()->device_id;
  auto encryption = alice2.encryption();
  verify_each_other(alice, alice2);

  // A third device without an Olm session: answering a request from it needs a key claim, which will fail.
  TempDir alice3_dir;
  Client alice3 = login("alice", alice3_dir.path());
  check(run_coroutine(io, encryption->query_own_keys()));
  check(run_coroutine(io, encryption->request_secrets()));
  call(alice3, http::Method::put, "/sendToDevice/m.secret.request/t1",
       {{"messages",
         {{alice_id,
           {{second,
             {{"action", "request"},
              {"name", "m.megolm_backup.v1"},
              {"requesting_device_id", alice3.session()->device_id},
              {"request_id", "from-the-third-device"}}}}}}}});
  sync(alice);  // answers after the request above, in the same batch for the new device

  server.inject_fault(
      {.path_prefix = "/_matrix/client/v3/keys/claim", .count = 100, .status = 400, .errcode = "M_UNKNOWN"});
  sync(alice2);
  server.clear_faults();
  EXPECT_TRUE(encryption->is_user_verified(alice_id));
  EXPECT_EQ(encryption->recovery_state(), RecoveryState::enabled);
}

TEST_F(RecoveryTest, IdentityResetOnlyAfterADeviceQueryThatSucceeded) {
  Client alice = login("alice", alice_dir.path());
  const std::string old_version = [&] {
    set_up_recovery(alice);
    return std::string(call(alice, http::Method::get, "/room_keys/version").at("version").as_string());
  }();
  Client alice2 = login("alice", alice2_dir.path());
  sync(alice2);
  auto encryption = alice2.encryption();

  // The first device is cross-signed, so it could approve; a failing query tells nothing, and is an error.
  auto can = run_coroutine(io, encryption->other_device_can_approve());
  ASSERT_TRUE(can) << can.error().chain_text();
  EXPECT_TRUE(*can);
  server.inject_fault({.path_prefix = "/_matrix/client/v3/keys/query", .count = 100, .status = 500});
  can = run_coroutine(io, encryption->other_device_can_approve());
  server.clear_faults();
  ASSERT_FALSE(can);
  EXPECT_NE(can.error().chain_text().find("finding a device that can approve this one"), std::string::npos);

  // Until the server took the new keys, the old backup and secret storage stay: a rejected token is a failure, and a
  // refused password leaves everything in place.
  const std::string default_key_path =
      "/user/" + http::path_segment(alice_id) + "/account_data/m.secret_storage.default_key";
  const auto old_identity_kept = [&] {
    EXPECT_EQ(std::string(call(alice2, http::Method::get, "/room_keys/version").at("version").as_string()),
              old_version);
    EXPECT_FALSE(call(alice2, http::Method::get, default_key_path).at("key").as_string().empty());
    EXPECT_NE(encryption->recovery_state(), RecoveryState::disabled);
  };
  server.inject_fault(
      {.path_prefix = "/_matrix/client/v3/keys/device_signing/upload", .status = 401, .errcode = "M_MISSING_TOKEN"});
  auto rejected = run_coroutine(io, encryption->reset_identity());
  server.clear_faults();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().http_status, 401);
  old_identity_kept();

  // The reset: new keys under the password, this device signed by them, then backup and secret storage off.
  auto pending = run_coroutine(io, encryption->reset_identity());
  ASSERT_TRUE(pending) << pending.error().chain_text();
  ASSERT_TRUE(*pending);
  EXPECT_TRUE((*pending)->user_interactive);
  ASSERT_TRUE((*pending)->session);
  old_identity_kept();
  boost::json::object wrong{{"type", "m.login.password"},
                            {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                            {"password", "not alice's"},
                            {"session", *(*pending)->session}};
  auto refused = run_coroutine(io, encryption->complete_identity_reset(**pending, wrong));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 401);
  old_identity_kept();
  auto again = run_coroutine(io, encryption->reset_identity());
  ASSERT_TRUE(again && *again && (*again)->session);
  boost::json::object auth{{"type", "m.login.password"},
                           {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                           {"password", "alice-password"},
                           {"session", *(*again)->session}};
  check(run_coroutine(io, encryption->complete_identity_reset(**again, auth)));
  check(run_coroutine(io, encryption->query_own_keys()));
  EXPECT_TRUE(encryption->own_device_cross_signed());
  EXPECT_TRUE(encryption->is_user_verified(alice_id));
  http::MatrixRequest version{.path = "/_matrix/client/v3/room_keys/version"};
  auto gone = run_coroutine(io, alice2.http().request(std::move(version)));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().http_status, 404);
  check(run_coroutine(io, encryption->check_recovery_state()));
  EXPECT_EQ(encryption->recovery_state(), RecoveryState::disabled);
  auto first_device_state = alice.encryption()->watch_recovery_state();
  sync(alice);
  EXPECT_EQ(*first_device_state.borrow(), RecoveryState::disabled);

  // The first device is no longer cross-signed by the new identity: nobody can approve now.
  can = run_coroutine(io, encryption->other_device_can_approve());
  ASSERT_TRUE(can);
  EXPECT_FALSE(*can);
  auto key = run_coroutine(io, encryption->enable_recovery());
  ASSERT_TRUE(key) << key.error().chain_text();
  EXPECT_NE(std::string(call(alice2, http::Method::get, "/room_keys/version").at("version").as_string()), old_version);
  // The first device follows: its secrets are no longer the account's.
  sync(alice);
  EXPECT_EQ(alice.encryption()->recovery_state(), RecoveryState::incomplete);
}

}  // namespace
}  // namespace zirk::matrix::client
