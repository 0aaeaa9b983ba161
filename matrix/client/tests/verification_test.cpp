#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>

#include "homeserver/homeserver.hpp"
#include "matrix/client/client.hpp"
#include "support.hpp"
#include "test_support/run_coroutine.hpp"

namespace zirk::matrix::client {
namespace {

using namespace std::chrono_literals;
using testing::cheap_store;
using testing::store_passphrase;
using testing::TempDir;
using zirk::testing::run_coroutine;

const std::string alice_id = "@alice:localhost";
const std::string bob_id = "@bob:localhost";

// Over to-device messages or in a room; the users find that the emoji match, or that they do not.
class VerificationTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    for (const char* name : {"alice", "bob"})
      ASSERT_TRUE(server.create_user(name, std::string(name) + "-password"));
  }

  Client login(const std::string& name, const std::filesystem::path& dir) {
    ClientBuilder builder;
    builder.homeserver_url(server.base_url())
        .store(dir, store_passphrase, cheap_store())
        .request_timeout(10s)
        .retry_policy(http::RetryPolicy{.first_delay = 10ms, .max_delay = 100ms})
        .encryption(true);
    auto client = builder.build(io.get_executor());
    if (!client) throw std::runtime_error(client.error().chain_text());
    check(run_coroutine(io, client->login_password(name, name + "-password", "Test PC")));
    check(run_coroutine(io, client->encryption()->bootstrap_cross_signing(name + "-password")));
    return std::move(*client);
  }

  static void check(const Status& status) {
    if (!status) throw std::runtime_error(status.error().chain_text());
  }

  void sync(Client& client) { check(run_coroutine(io, client.sync_once({}))); }

  // Syncs both until `done` holds; false when it never does.
  template <class Done>
  bool sync_until(Client& a, Client& b, Done done) {
    for (int round = 0; round < 20 && !done(); ++round) {
      sync(a);
      sync(b);
    }
    return done();
  }

  // The latest news of a flow that `changes` announced, if any.
  static std::optional<crypto::VerificationInfo> latest(runtime::BroadcastReceiver<crypto::VerificationInfo>& changes,
                                                        std::optional<crypto::VerificationInfo> last = std::nullopt) {
    while (auto item = changes.try_recv())
      if (auto* info = std::get_if<crypto::VerificationInfo>(&*item)) last = *info;
    return last;
  }

  // A direct, encrypted room of alice's that bob joined; both have synced it.
  std::string encrypted_room(Client& alice, Client& bob) {
    http::MatrixRequest create{
        .method = http::Method::post,
        .path = "/_matrix/client/v3/createRoom",
        .body = boost::json::object{{"invite", boost::json::array{bob_id}},
                                    {"is_direct", true},
                                    {"initial_state", boost::json::array{boost::json::object{
                                                          {"type", "m.room.encryption"},
                                                          {"state_key", ""},
                                                          {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}}};
    auto created = run_coroutine(io, alice.http().request(std::move(create)));
    if (!created) throw std::runtime_error(created.error().chain_text());
    std::string room_id(created->at("room_id").as_string());
    sync(bob);
    http::MatrixRequest join{.method = http::Method::post,
                             .path = "/_matrix/client/v3/join/" + http::path_segment(room_id),
                             .body = boost::json::object{}};
    if (auto joined = run_coroutine(io, bob.http().request(std::move(join))); !joined)
      throw std::runtime_error(joined.error().chain_text());
    sync(bob);
    sync(alice);
    return room_id;
  }

  boost::asio::io_context io;
  homeserver::Homeserver server;
  TempDir alice_dir, bob_dir;
};

TEST_P(VerificationTest, TwoClientsCompareEmoji) {
  const auto [in_room, emoji_match] = GetParam();
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  std::string room_id;
  if (in_room) room_id = encrypted_room(alice, bob);
  auto alice_changes = alice.encryption()->verification_changes();
  auto bob_changes = bob.encryption()->verification_changes();

  // Bob asks; alice learns of the request from her next sync.
  auto flow = in_room ? run_coroutine(io, bob.encryption()->request_verification_in_room(room_id, alice_id))
                      : run_coroutine(io, bob.encryption()->request_verification(alice_id));
  ASSERT_TRUE(flow) << flow.error().chain_text();
  std::optional<crypto::VerificationInfo> on_alice;
  ASSERT_TRUE(sync_until(alice, bob, [&] { return (on_alice = latest(alice_changes, on_alice)).has_value(); }));
  EXPECT_EQ(on_alice->flow_id, *flow);
  EXPECT_EQ(on_alice->state, crypto::VerificationRequestState::requested);
  EXPECT_EQ(on_alice->other_user_id, bob_id);

  check(run_coroutine(io, alice.encryption()->accept_verification(bob_id, *flow)));
  std::optional<crypto::VerificationInfo> on_bob;
  ASSERT_TRUE(sync_until(alice, bob, [&] {
    on_bob = latest(bob_changes, on_bob);
    return on_bob && on_bob->state == crypto::VerificationRequestState::ready;
  }));
  auto started = run_coroutine(io, bob.encryption()->start_sas(alice_id, *flow));
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(sync_until(alice, bob, [&] {
    on_alice = latest(alice_changes, on_alice);
    return on_alice->sas && on_alice->sas->state == crypto::SasState::started;
  }));
  check(run_coroutine(io, alice.encryption()->accept_sas(bob_id, *flow)));
  auto keys_exchanged = [](const std::optional<crypto::VerificationInfo>& info) {
    return info && info->sas && info->sas->state == crypto::SasState::keys_exchanged;
  };
  ASSERT_TRUE(sync_until(alice, bob, [&] {
    on_alice = latest(alice_changes, on_alice);
    on_bob = latest(bob_changes, on_bob);
    return keys_exchanged(on_alice) && keys_exchanged(on_bob);
  }));
  ASSERT_EQ(on_alice->sas->emoji.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i)
    EXPECT_EQ(on_alice->sas->emoji[i].symbol, on_bob->sas->emoji[i].symbol);

  check(run_coroutine(io, alice.encryption()->confirm_sas(bob_id, *flow)));
  if (!emoji_match) {
    check(run_coroutine(
        io, bob.encryption()->cancel_verification(alice_id, *flow, std::string(crypto::cancel_mismatched_sas))));
    ASSERT_TRUE(sync_until(alice, bob, [&] { return (on_alice = latest(alice_changes, on_alice))->is_cancelled(); }));
    EXPECT_EQ(on_alice->cancel->reason, "The SAS did not match.");
    EXPECT_EQ(on_alice->sas->state, crypto::SasState::cancelled);
    sync(alice);
    sync(bob);
    EXPECT_FALSE(alice.encryption()->is_user_verified(bob_id));
    EXPECT_FALSE(bob.encryption()->is_user_verified(alice_id));
    return;
  }
  check(run_coroutine(io, bob.encryption()->confirm_sas(alice_id, *flow)));
  ASSERT_TRUE(sync_until(alice, bob, [&] {
    on_alice = latest(alice_changes, on_alice);
    on_bob = latest(bob_changes, on_bob);
    return on_alice->is_done() && on_bob->is_done();
  }));
  // The signatures went up with the done messages; the next syncs bring the identities back.
  EXPECT_TRUE(sync_until(alice, bob, [&] {
    return alice.encryption()->is_user_verified(bob_id) && bob.encryption()->is_user_verified(alice_id);
  }));
}

INSTANTIATE_TEST_SUITE_P(ToDeviceAndInRoom, VerificationTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "InRoom" : "ToDevice") +
                                  (std::get<1>(info.param) ? "Match" : "Mismatch");
                         });

}  // namespace
}  // namespace zirk::matrix::client
