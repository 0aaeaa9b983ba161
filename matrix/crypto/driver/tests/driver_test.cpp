/*
 * Runs real drivers against an in-process homeserver, so keys, sessions and events travel over
 * HTTP between separate clients. The fixture's party logs a device in and uploads its keys, sync
 * feeds one server response to the driver and flushes what the machine then wants to send, and
 * send and read wrap the full path of a message. Coroutines are driven one at a time by run on a
 * shared io_context. Each party remembers its own sync position, so the order of the sync calls
 * decides which events a later read can see.
 */
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "base/try.hpp"
#include "homeserver/homeserver.hpp"
#include "matrix/crypto/driver/driver.hpp"
#include "matrix/http/client.hpp"
#include "matrix/http/matrix_http.hpp"
#include "matrix/store/store.hpp"
#include "matrix/sync/response.hpp"

namespace zirk::matrix::crypto {
namespace {

namespace asio = boost::asio;

// One of our clients: its own connection, store, machine and driver.
struct Party {
  std::string user_id;
  std::unique_ptr<http::MatrixHttp> http;
  store::Stores stores;
  std::unique_ptr<OlmMachine> machine;
  std::mutex machine_mutex;
  std::unique_ptr<CryptoDriver> driver;
  // Empty until the first sync, which therefore asks for the full state.
  std::optional<std::string> since;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    // Process id and test name keep tests running side by side out of each other's stores; the
    // removal below clears what an earlier run under the same id may have left.
    dir = std::filesystem::temp_directory_path() / ("zirk-driver-test-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    auto made = http::Client::create(io.get_executor());
    ASSERT_TRUE(made);
    client.emplace(std::move(*made));
  }

  void TearDown() override {
    // Parties go first: they hold stores open in dir and connections to the server, both of which
    // are taken away next.
    parties.clear();
    server.stop();
    std::filesystem::remove_all(dir);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
    // The previous io.run left the context stopped when its work ran out; without a restart the
    // next run would return at once and out would stay empty.
    io.restart();
    io.run();
    return std::move(*out);
  }

  // A new device of `localpart`, made on first use.
  Party& party(const std::string& localpart, const std::string& device_id) {
    const std::string full_id = "@" + localpart + ":" + server.server_name();
    bool known = false;
    for (const auto& p : parties)
      known = known || p->user_id == full_id;
    auto user_id = known ? Result<std::string>(full_id) : server.create_user(localpart, "a password");
    EXPECT_TRUE(user_id);
    auto token = server.login(*user_id, device_id);
    EXPECT_TRUE(token);
    auto p = std::make_unique<Party>();
    p->user_id = *user_id;
    p->http = std::make_unique<http::MatrixHttp>(*client, server.base_url());
    p->http->set_tokens(http::SessionTokens{.access_token = *token});
    // One directory per device, so two devices of the same user share no keys. The small kdf
    // limits keep opening a store cheap.
    auto stores = store::open_stores(dir / (localpart + device_id), "a test passphrase",
                                     {.kdf = {.opslimit = 1, .memlimit = 8192}});
    EXPECT_TRUE(stores) << stores.error().chain_text();
    p->stores = std::move(*stores);
    auto machine = OlmMachine::open(
        {.user_id = *user_id, .device_id = device_id, .store = p->stores.client, .pickle_key = Bytes(32, 1)});
    EXPECT_TRUE(machine) << machine.error().chain_text();
    p->machine = std::move(*machine);
    p->driver = std::make_unique<CryptoDriver>(*p->http, *p->machine, p->machine_mutex);
    // Publishes the device and one-time keys right away; until then other parties could neither
    // find this device nor open a session to it.
    auto uploaded = run(p->driver->send_outgoing_requests());
    EXPECT_TRUE(uploaded) << uploaded.error().chain_text();
    parties.push_back(std::move(p));
    return *parties.back();
  }

  boost::json::value call(Party& p, http::Method method, std::string path, boost::json::object body) {
    http::MatrixRequest request{
        .method = method, .path = "/_matrix/client/v3" + path, .body = boost::json::value(body)};
    auto answer = run(p.http->request(std::move(request)));
    EXPECT_TRUE(answer) << answer.error().chain_text();
    return answer ? *answer : boost::json::value();
  }

  // Alice's encrypted room with bob in it.
  std::string encrypted_room(Party& alice, Party& bob) {
    boost::json::object create{
        {"preset", "private_chat"},
        {"invite", boost::json::array{bob.user_id}},
        {"initial_state",
         boost::json::array{boost::json::object{
             {"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
    // The join below needs the invite made here, since a private_chat room admits only invited
    // users.
    auto room_id = std::string(call(alice, http::Method::post, "/createRoom", create).at("room_id").as_string());
    call(bob, http::Method::post, "/rooms/" + http::path_segment(room_id) + "/join", {});
    return room_id;
  }

  // One sync for `p`, its crypto parts fed to the driver; returns the room's timeline.
  std::vector<sync::Event> sync(Party& p, const std::string& room_id) {
    http::MatrixRequest request{.path = "/_matrix/client/v3/sync"};
    // With a position known, a timeout of 0 makes the server answer at once even when nothing is
    // new, so a test does not wait in a long poll.
    if (p.since) request.query = {{"since", *p.since}, {"timeout", "0"}};
    auto answer = run(p.http->request(std::move(request)));
    EXPECT_TRUE(answer) << answer.error().chain_text();
    if (!answer) return {};
    auto response = sync::parse_response(boost::json::serialize(*answer));
    EXPECT_TRUE(response) << response.error().chain_text();
    if (!response) return {};
    p.since = response->next_batch;
    // Feeding takes the to-device events out of the response but leaves the joined rooms, so the
    // timeline can still be returned below. Room keys are thus in the machine before the caller
    // tries to decrypt.
    EXPECT_TRUE(p.driver->feed_sync(*response));
    auto sent = run(p.driver->send_outgoing_requests());
    EXPECT_TRUE(sent) << sent.error().chain_text();
    auto room = response->join.find(room_id);
    if (room == response->join.end()) return {};
    return std::move(room->second.timeline.events);
  }

  // The body `p` reads in the room's newest encrypted event from the next sync, or the decryption error.
  std::string read(Party& p, const std::string& room_id) {
    std::optional<sync::Event> newest;
    for (auto& event : sync(p, room_id))
      if (event.type() == "m.room.encrypted") newest.emplace(std::move(event));
    if (!newest) return "no encrypted event";
    auto decrypted = p.driver->decrypt(room_id, *newest);
    // The error text is returned as if it were the body, so a failed comparison in a test shows
    // why decryption failed.
    if (!decrypted) return decrypted.error().chain_text();
    return std::string(decrypted->content.at("body").as_string());
  }

  Status send(Party& p, const std::string& room_id, const std::vector<std::string>& members, const std::string& body,
              const std::string& txn) {
    // Prepares before each message, not just the first. An error here returns before encrypting,
    // so the transaction id has not been used yet.
    auto prepared = run(p.driver->prepare_room_encryption(room_id, members, {}));
    if (!prepared) return prepared;
    boost::json::object content{{"msgtype", "m.text"}, {"body", body}};
    auto sent = ZIRK_TRY(run(p.driver->encrypt_and_send(room_id, "m.room.message", content, txn)));
    EXPECT_FALSE(sent.empty());
    return {};
  }

  homeserver::Homeserver server;
  asio::io_context io;
  std::optional<http::Client> client;
  std::filesystem::path dir;
  std::vector<std::unique_ptr<Party>> parties;
};

TEST_F(DriverTest, MessagesBothWaysThroughTheHomeserver) {
  auto& alice = party("alice", "ALICE");
  auto& bob = party("bob", "BOB");
  const auto room = encrypted_room(alice, bob);
  // These first syncs move both positions past the room's setup, leaving only new messages for the
  // reads below.
  sync(alice, room);
  sync(bob, room);
  const std::vector<std::string> members{alice.user_id, bob.user_id};

  ASSERT_TRUE(send(alice, room, members, "hello bob", "t1"));
  EXPECT_EQ(read(bob, room), "hello bob");
  // Reusing t1 does not clash with Alice's message, because transaction ids are kept apart per
  // device.
  ASSERT_TRUE(send(bob, room, members, "hello alice", "t1"));
  // Alice has not synced since before her own message, so this response holds both "hello bob" and
  // "hello alice"; read picks the later one.
  EXPECT_EQ(read(alice, room), "hello alice");
  // Sessions exist now, so the second message needs no claim and still reads.
  ASSERT_TRUE(send(alice, room, members, "again", "t2"));
  EXPECT_EQ(read(bob, room), "again");
}

// The machine counts the room key as shared once it made the request, so a to-device send the server refused must
// go out again, unchanged, or bob would never get the key.
TEST_F(DriverTest, RefusedToDeviceSendIsSentAgainLater) {
  auto& alice = party("alice", "ALICE");
  auto& bob = party("bob", "BOB");
  const auto room = encrypted_room(alice, bob);
  sync(alice, room);
  sync(bob, room);
  const std::vector<std::string> members{alice.user_id, bob.user_id};

  // Only to-device sends are hit, so the query and the claim pass and the failure comes at the
  // very last step, after the machine has made the room key message.
  server.inject_fault(
      {.path_prefix = "/_matrix/client/v3/sendToDevice", .method = "PUT", .status = 403, .errcode = "M_FORBIDDEN"});
  auto refused = send(alice, room, members, "hello bob", "t1");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain_text().find("M_FORBIDDEN"), std::string::npos) << refused.error().chain_text();
  boost::json::object content{{"msgtype", "m.text"}, {"body", "hello bob"}};
  // Calls encrypt_and_send directly: going through prepare_room_encryption would first resend the
  // waiting key and bob could read the event at once.
  ASSERT_TRUE(run(alice.driver->encrypt_and_send(room, "m.room.message", content, "t1")));
  auto timeline = sync(bob, room);
  ASSERT_FALSE(timeline.empty());
  const auto& event = timeline.back();
  // The event has arrived without its key. The failure must be the missing key and not some other
  // error, hence the check of the text.
  auto early = bob.driver->decrypt(room, event);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().chain_text().find("no room key"), std::string::npos) << early.error().chain_text();

  // Nothing new is asked of the machine here; the waiting to-device message in unsent_ is what
  // goes out. Bob's next sync brings it in, and the same event object then decrypts.
  ASSERT_TRUE(run(alice.driver->send_outgoing_requests()));
  sync(bob, room);
  auto late = bob.driver->decrypt(room, event);
  ASSERT_TRUE(late) << late.error().chain_text();
  EXPECT_EQ(late->content.at("body").as_string(), "hello bob");
}

// The first query (for alice and bob) is refused and sent again later; carol, tracked only then, must still be
// queried before the key is shared, or she could not read the message.
TEST_F(DriverTest, UsersTrackedWhileAQueryWaitsAreQueriedBeforeSharing) {
  auto& alice = party("alice", "ALICE");
  auto& bob = party("bob", "BOB");
  const auto room = encrypted_room(alice, bob);
  sync(alice, room);
  sync(bob, room);
  server.inject_fault(
      {.path_prefix = "/_matrix/client/v3/keys/query", .method = "POST", .status = 403, .errcode = "M_FORBIDDEN"});
  // Fails in the first round, which leaves a query naming only alice and bob in alice's unsent_.
  ASSERT_FALSE(run(alice.driver->prepare_room_encryption(room, {alice.user_id, bob.user_id}, {})));

  auto& carol = party("carol", "CAROL");
  call(alice, http::Method::post, "/rooms/" + http::path_segment(room) + "/invite", {{"user_id", carol.user_id}});
  call(carol, http::Method::post, "/rooms/" + http::path_segment(room) + "/join", {});
  // Puts carol's position after her join, so that her read below returns just the new message.
  sync(carol, room);
  // The first round resends the old query, which does not name carol. Because that counts as a
  // query, a second round runs and fetches her device in time for the claim and the key share.
  ASSERT_TRUE(send(alice, room, {alice.user_id, bob.user_id, carol.user_id}, "hello all", "t1"));
  EXPECT_EQ(read(carol, room), "hello all");
  EXPECT_EQ(read(bob, room), "hello all");
}

TEST_F(DriverTest, CrossSigningIsPublishedUnderPasswordAuthAndSeenByOthers) {
  auto& alice = party("alice", "ALICE");
  auto& bob = party("bob", "BOB");
  // The first keys need no authentication here; replacing them needs the password.
  auto first = run(alice.driver->bootstrap_cross_signing("a password"));
  ASSERT_TRUE(first) << first.error().chain_text();
  ASSERT_TRUE(run(alice.driver->send_outgoing_requests()));
  ASSERT_TRUE(alice.machine->has_cross_signing_keys());
  // Copied as the yardstick: it must survive the refused reset and differ after the accepted one.
  const auto first_master = alice.machine->user_identity(alice.user_id)->master_key;

  // The driver answers the challenge once with the wrong password and returns the second 401
  // instead of trying again. The status is still readable under the added context.
  auto refused = run(alice.driver->bootstrap_cross_signing("not the password", true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 401);
  // Queries the server again before looking at the keys, so the check also covers what the machine
  // makes of the published identity.
  ASSERT_TRUE(run(alice.driver->send_outgoing_requests()));
  EXPECT_TRUE(alice.machine->has_cross_signing_keys()) << "refused keys must not replace the published ones";

  auto reset = run(alice.driver->bootstrap_cross_signing("a password", true));
  ASSERT_TRUE(reset) << reset.error().chain_text();
  ASSERT_TRUE(run(alice.driver->send_outgoing_requests()));
  ASSERT_TRUE(alice.machine->has_cross_signing_keys());
  EXPECT_NE(alice.machine->user_identity(alice.user_id)->master_key, first_master);

  // A new device of Alice's leaves her identity alone, even with the password.
  auto& laptop = party("alice", "LAPTOP");
  // Without reset the driver queries first, finds Alice's identity and returns success without
  // making keys. The laptop therefore knows her public master key but holds no private keys of its
  // own.
  auto kept = run(laptop.driver->bootstrap_cross_signing("a password"));
  ASSERT_TRUE(kept) << kept.error().chain_text();
  EXPECT_FALSE(laptop.machine->has_cross_signing_keys());
  EXPECT_EQ(laptop.machine->user_identity(alice.user_id)->master_key,
            alice.machine->user_identity(alice.user_id)->master_key);

  // Bob sees Alice's device cross-signed, and verifying her makes it verified.
  ASSERT_TRUE(run(bob.driver->bootstrap_cross_signing("a password")));
  ASSERT_TRUE(bob.machine->update_tracked_users({alice.user_id}));
  ASSERT_TRUE(run(bob.driver->send_outgoing_requests()));
  auto seen = bob.machine->device_trust(alice.user_id, "ALICE");
  ASSERT_TRUE(seen);
  // Two separate facts: Alice's own identity has signed the device, but bob has not yet vouched
  // for that identity, so the device is not verified for him.
  EXPECT_TRUE(seen->signed_by_owner);
  EXPECT_FALSE(seen->is_verified());
  auto signature = bob.machine->verify_user(alice.user_id);
  ASSERT_TRUE(signature) << signature.error().chain_text();
  // The signature upload is returned by verify_user and not through outgoing_requests, so it has
  // to be handed to the driver explicitly.
  auto sent = run(bob.driver->send_request(std::move(*signature)));
  ASSERT_TRUE(sent) << sent.error().chain_text();
  ASSERT_TRUE(run(bob.driver->send_outgoing_requests()));
  EXPECT_TRUE(bob.machine->is_user_verified(alice.user_id));
  // Bob signed only Alice's identity, not this device; the device becomes verified through the
  // chain from his keys to her identity to her device.
  EXPECT_TRUE(bob.machine->device_trust(alice.user_id, "ALICE")->is_verified());
}

}  // namespace
}  // namespace zirk::matrix::crypto
