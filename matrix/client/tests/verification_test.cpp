/*
 * Takes two clients through emoji verification against a homeserver that the fixture starts, and
 * checks who counts as verified afterwards. A test logs both clients in, wraps each in a Side that
 * records its verification updates, sends a request, and then runs `compare` and `confirm`.
 * Nothing moves between the clients until they sync, so each step sends one message and then calls
 * `sync_until` to wait for its effect on the other side. Coroutines run to their end on the
 * fixture's one io_context.
 */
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

// Helpers that return a value throw on failure, because ASSERT macros need a void function. In the
// void helpers an ASSERT only leaves the helper itself, so tests call those inside
// ASSERT_NO_FATAL_FAILURE.
class VerificationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    for (const char* name : {"alice", "bob"})
      ASSERT_TRUE(server.create_user(name, std::string(name) + "-password"));
  }

  // The password follows the pattern used in `SetUp` and is needed twice, for the login and for
  // the upload of the cross-signing keys. Pass `cross_sign` as false for a further device of a
  // user whose first login has already made the cross-signing identity.
  Client login(const std::string& name, const std::filesystem::path& dir, bool cross_sign = true) {
    ClientBuilder builder;
    builder.homeserver_url(server.base_url())
        .store(dir, store_passphrase, cheap_store())
        .request_timeout(10s)
        .retry_policy(http::RetryPolicy{.first_delay = 10ms, .max_delay = 100ms})
        .encryption(true);
    auto client = builder.build(io.get_executor());
    if (!client) throw std::runtime_error(client.error().chain_text());
    check(run_coroutine(io, client->login_password(name, name + "-password", "Test PC")));
    if (cross_sign) check(run_coroutine(io, client->encryption()->bootstrap_cross_signing(name + "-password")));
    return std::move(*client);
  }

  template <class T>
  static void check(const Result<T>& status) {
    // gtest reports the uncaught exception as a failure of the running test, with the whole error
    // chain as its text.
    if (!status) throw std::runtime_error(status.error().chain_text());
  }

  void sync(Client& client) { check(run_coroutine(io, client.sync_once({}))); }

  // Syncs both until `done` holds; false when it never does.
  template <class Done>
  bool sync_until(Client& a, Client& b, Done done) {
    // `done` is asked before each round, so a condition that already holds costs no sync. The call
    // after the loop covers a condition first met in round 20.
    for (int round = 0; round < 20 && !done(); ++round) {
      sync(a);
      sync(b);
    }
    return done();
  }

  // One client's view of the flow with `other_user`, as its changes announce it.
  struct Side {
    // Held by reference, so the client must outlive its Side and stay in place.
    Client& client;
    std::string other_user;
    // Must stay declared after `client`, which it is initialized from. The tests build both Sides
    // before they send the request, so that its first update is not missed.
    runtime::BroadcastReceiver<crypto::VerificationInfo> changes = client.encryption()->verification_changes();
    // Kept because an update leaves the receiver once it is read. Empty until the first one
    // arrives.
    std::optional<crypto::VerificationInfo> last;

    // Drains the waiting updates and keeps the newest, so states passed through between two calls
    // are not seen. Wait only for a state in which the flow rests until the test acts. Items of
    // another kind are skipped.
    const std::optional<crypto::VerificationInfo>& update() {
      while (auto item = changes.try_recv())
        if (auto* info = std::get_if<crypto::VerificationInfo>(&*item)) last = *info;
      return last;
    }
    // False while there is no update or no SAS yet, and also when the SAS has already moved past
    // `state`.
    bool at(crypto::SasState state) { return update() && last->sas && last->sas->state == state; }
  };

  // From `asker`'s request to the comparison, which the asker starts; both sides must show the same emoji.
  void compare(Side& asker, Side& answerer, const std::string& flow) {
    // The request has to arrive before it can be accepted, because the answerer's client knows the
    // flow only from its syncs.
    ASSERT_TRUE(sync_until(asker.client, answerer.client, [&] { return answerer.update().has_value(); }));
    EXPECT_EQ(answerer.last->flow_id, flow);
    EXPECT_EQ(answerer.last->state, crypto::VerificationRequestState::requested);
    EXPECT_EQ(answerer.last->other_user_id, answerer.other_user);
    check(run_coroutine(io, answerer.client.encryption()->accept_verification(answerer.other_user, flow)));
    ASSERT_TRUE(sync_until(asker.client, answerer.client, [&] {
      return asker.update() && asker.last->state == crypto::VerificationRequestState::ready;
    }));
    auto started = run_coroutine(io, asker.client.encryption()->start_sas(asker.other_user, flow));
    // The call can succeed without starting anything, so the value inside the result is checked as
    // well.
    ASSERT_TRUE(started && *started);
    ASSERT_TRUE(sync_until(asker.client, answerer.client, [&] { return answerer.at(crypto::SasState::started); }));
    check(run_coroutine(io, answerer.client.encryption()->accept_sas(answerer.other_user, flow)));
    ASSERT_TRUE(sync_until(asker.client, answerer.client, [&] {
      // Evaluated before the `&&` so that both sides take in their updates in each round, even
      // while the answerer is not there yet.
      const bool asker_ready = asker.at(crypto::SasState::keys_exchanged);
      return answerer.at(crypto::SasState::keys_exchanged) && asker_ready;
    }));
    // Asserted before the loop, which indexes seven entries.
    ASSERT_EQ(asker.last->sas->emoji.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i)
      EXPECT_EQ(asker.last->sas->emoji[i].symbol, answerer.last->sas->emoji[i].symbol);
  }

  // Both users say the emoji match; the flow ends done on both sides.
  void confirm(Side& asker, Side& answerer, const std::string& flow) {
    // No sync happens between the two confirmations, so each side learns of the other's only in
    // the loop below.
    check(run_coroutine(io, answerer.client.encryption()->confirm_sas(answerer.other_user, flow)));
    check(run_coroutine(io, asker.client.encryption()->confirm_sas(asker.other_user, flow)));
    ASSERT_TRUE(sync_until(asker.client, answerer.client, [&] {
      const bool asker_done = asker.update() && asker.last->is_done();
      return answerer.update() && answerer.last->is_done() && asker_done;
    }));
  }

  // A direct, encrypted room of alice's that bob joined; both have synced it.
  std::string encrypted_room(Client& alice, Client& bob) {
    // Putting the encryption event into `initial_state` makes the room encrypted from its
    // creation, before bob joins. The invite is what lets him in.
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
    // Bob sees the invite before he accepts it.
    sync(bob);
    http::MatrixRequest join{.method = http::Method::post,
                             .path = "/_matrix/client/v3/join/" + http::path_segment(room_id),
                             .body = boost::json::object{}};
    if (auto joined = run_coroutine(io, bob.http().request(std::move(join))); !joined)
      throw std::runtime_error(joined.error().chain_text());
    sync(bob);
    // Alice syncs last, after the join, so her client knows bob as a member before anything is
    // sent in the room.
    sync(alice);
    return room_id;
  }

  // Clients are locals of the test bodies, so they are destroyed before the context and the server
  // they use.
  boost::asio::io_context io;
  homeserver::Homeserver server;
  // `second_dir` is for a second device of alice's, which needs a store of its own.
  TempDir alice_dir, bob_dir, second_dir;
};

// Over to-device messages or in a room; the users find that the emoji match, or that they do not.
class VerificationTest : public VerificationFixture, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

using OwnDevicesTest = VerificationFixture;

// Bob asks and alice answers. After a match each user must count as verified for the other; after
// a mismatch neither may, even though alice has already confirmed.
TEST_P(VerificationTest, TwoClientsCompareEmoji) {
  const auto [in_room, emoji_match] = GetParam();
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  std::string room_id;
  if (in_room) room_id = encrypted_room(alice, bob);
  Side on_alice{alice, bob_id};
  Side on_bob{bob, alice_id};

  auto flow = in_room ? run_coroutine(io, bob.encryption()->request_verification_in_room(room_id, alice_id))
                      : run_coroutine(io, bob.encryption()->request_verification(alice_id));
  ASSERT_TRUE(flow) << flow.error().chain_text();
  ASSERT_NO_FATAL_FAILURE(compare(on_bob, on_alice, *flow));
  if (!emoji_match) {
    // Alice confirms while bob cancels, which shows that one user's confirmation is not enough.
    check(run_coroutine(io, alice.encryption()->confirm_sas(bob_id, *flow)));
    check(run_coroutine(
        io, bob.encryption()->cancel_verification(alice_id, *flow, std::string(crypto::cancel_mismatched_sas))));
    ASSERT_TRUE(sync_until(alice, bob, [&] { return on_alice.update() && on_alice.last->is_cancelled(); }));
    EXPECT_EQ(on_alice.last->cancel->reason, "The SAS did not match.");
    EXPECT_EQ(on_alice.last->sas->state, crypto::SasState::cancelled);
    // One more sync each gives a wrongly sent signature the chance to arrive before the checks
    // below.
    sync(alice);
    sync(bob);
    EXPECT_FALSE(alice.encryption()->is_user_verified(bob_id));
    EXPECT_FALSE(bob.encryption()->is_user_verified(alice_id));
    return;
  }
  ASSERT_NO_FATAL_FAILURE(confirm(on_bob, on_alice, *flow));
  // The signatures went up with the done messages; the next syncs bring the identities back.
  EXPECT_TRUE(sync_until(alice, bob, [&] {
    return alice.encryption()->is_user_verified(bob_id) && bob.encryption()->is_user_verified(alice_id);
  }));
}

// Both devices belong to alice, so each Side names her as the other user. The proof is the number
// of signatures the server holds for the second device.
TEST_F(OwnDevicesTest, NewDeviceIsCrossSignedOnceTheFirstVerifiedIt) {
  Client first = login("alice", alice_dir.path());
  Client second = login("alice", second_dir.path(), false);
  sync(first);
  sync(second);
  Side on_first{first, alice_id};
  Side on_second{second, alice_id};
  const std::string second_device = second.session()->device_id;
  // Signatures on the second device's keys as the server gives them to anyone.
  auto signatures = [&] {
    // The empty array asks for all of the user's devices. `at` throws if a level of the answer is
    // missing, so a device the server does not know fails the test.
    http::MatrixRequest query{.method = http::Method::post,
                              .path = "/_matrix/client/v3/keys/query",
                              .body = boost::json::object{{"device_keys", {{alice_id, boost::json::array{}}}}}};
    auto answer = run_coroutine(io, second.http().request(std::move(query)));
    if (!answer) throw std::runtime_error(answer.error().chain_text());
    return answer->at("device_keys").at(alice_id).at(second_device).at("signatures").at(alice_id).as_object().size();
  };
  // Only the device's own signature, since its login skipped cross-signing.
  EXPECT_EQ(signatures(), 1u);

  // The new device asks every other device of ours.
  auto flow = run_coroutine(io, second.encryption()->request_verification(alice_id));
  ASSERT_TRUE(flow) << flow.error().chain_text();
  ASSERT_NO_FATAL_FAILURE(compare(on_second, on_first, *flow));
  EXPECT_TRUE(on_first.last->is_self);
  ASSERT_NO_FATAL_FAILURE(confirm(on_second, on_first, *flow));
  // Its own signature, and now the self-signing key's.
  EXPECT_EQ(signatures(), 2u);
}

// Combine yields all four pairs. The first value picks the transport and the second the outcome,
// so (true, false) is named "InRoomMismatch". Names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(ToDeviceAndInRoom, VerificationTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "InRoom" : "ToDevice") +
                                  (std::get<1>(info.param) ? "Match" : "Mismatch");
                         });

}  // namespace
}  // namespace zirk::matrix::client
