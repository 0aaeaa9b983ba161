#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>

#include <boost/json/serialize.hpp>
#include "homeserver/homeserver.hpp"

#include "matrix/api/timeline.hpp"
#include "matrix/client/attachment.hpp"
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

sync::Event room_event(boost::json::value json) {
  auto event = sync::Event::from_json(std::move(json), sync::EventShape::room);
  if (!event) throw std::runtime_error(event.error().chain_text());
  return std::move(*event);
}

// What bob's event handler saw of one room message.
struct Seen {
  std::string type;
  std::string body;
  std::optional<crypto::EncryptionInfo> info;
  std::optional<std::string> error;
  boost::json::value event;
};

class EncryptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    for (const char* name : {"alice", "bob", "carol"})
      ASSERT_TRUE(server.create_user(name, std::string(name) + "-password"));
  }

  Client build(const std::filesystem::path& dir, bool encryption) {
    ClientBuilder builder;
    builder.homeserver_url(server.base_url())
        .store(dir, store_passphrase, cheap_store())
        .request_timeout(10s)
        .retry_policy(http::RetryPolicy{.first_delay = 10ms, .max_delay = 100ms})
        .encryption(encryption);
    auto client = builder.build(io.get_executor());
    if (!client) throw std::runtime_error(client.error().chain_text());
    return std::move(*client);
  }

  Client login(const std::string& name, const std::filesystem::path& dir, bool encryption = true) {
    Client client = build(dir, encryption);
    check(run_coroutine(io, client.login_password(name, name + "-password", "Test PC")));
    return client;
  }

  static void check(const Status& status) {
    if (!status) throw std::runtime_error(status.error().chain_text());
  }

  boost::json::value call(Client& client, http::Method method, std::string path, boost::json::object body = {}) {
    http::MatrixRequest request{.method = method, .path = "/_matrix/client/v3" + path, .body = std::move(body)};
    if (method == http::Method::get) request.body.reset();
    auto answer = run_coroutine(io, client.http().request(std::move(request)));
    if (!answer) throw std::runtime_error(answer.error().chain_text());
    return std::move(*answer);
  }

  void sync(Client& client) { check(run_coroutine(io, client.sync_once({}))); }

  // Sends a text through the client's encryption, as the send queue does.
  void send_text(Client& client, const std::string& room_id, const std::string& body) {
    auto event =
        run_coroutine(io, client.encrypt_room_event(room_id, "m.room.message",
                                                    boost::json::object{{"msgtype", "m.text"}, {"body", body}}));
    if (!event) throw std::runtime_error(event.error().chain_text());
    EXPECT_EQ(event->type, "m.room.encrypted");
    call(client, http::Method::put,
         "/rooms/" + http::path_segment(room_id) + "/send/" + http::path_segment(event->type) + "/t" +
             std::to_string(++txn_),
         std::move(event->content));
  }

  // alice's encrypted room (a new Megolm session for every message), joined by bob; both have synced it.
  std::string encrypted_room(Client& alice, Client& bob) {
    auto created = call(
        alice, http::Method::post, "/createRoom",
        {{"invite", boost::json::array{"@bob:localhost"}},
         {"initial_state", boost::json::array{boost::json::object{
                               {"type", "m.room.encryption"},
                               {"state_key", ""},
                               {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_msgs", 1}}}}}}});
    std::string room_id(created.at("room_id").as_string());
    sync(bob);
    call(bob, http::Method::post, "/join/" + http::path_segment(room_id));
    sync(bob);
    sync(alice);
    return room_id;
  }

  void watch(Client& client, std::vector<Seen>& seen) {
    client.add_event_handler([&seen](const EventNotice& notice) {
      if (notice.membership != room::RoomState::joined) return;
      const auto& event = notice.event.as_object();
      std::string type(event.at("type").as_string());
      if (type != "m.room.message" && type != "m.room.encrypted") return;
      Seen out{.type = type, .event = notice.event};
      if (const auto* body = event.at("content").as_object().if_contains("body")) out.body = body->as_string();
      if (notice.encryption_info) out.info = *notice.encryption_info;
      if (notice.decryption_error) out.error = notice.decryption_error->chain_text();
      seen.push_back(std::move(out));
    });
  }

  void expect_new_device_found_after_restore(bool refuse_changes);

  std::shared_ptr<timeline::Timeline> open(Client& client, const std::string& room_id) {
    auto timeline = client.timeline(room_id);
    if (!timeline) throw std::runtime_error(timeline.error().chain_text());
    return *timeline;
  }

  // Lets the clients' own tasks (the send queue's) run until `done`; false when they never get there.
  template <class Done>
  bool settle(Done done) {
    for (int round = 0; round < 1000 && !done(); ++round) {
      io.restart();
      io.run_for(10ms);
    }
    return done();
  }

  // The event of the timeline with this id (event or transaction id), if shown.
  static std::optional<timeline::EventItem> item_of(const timeline::Timeline& timeline, const std::string& id) {
    for (const auto& item : timeline.items())
      if (const auto* event = item.event(); event && (item.id == id || event->event_id == id)) return *event;
    return std::nullopt;
  }

  static std::string body_of(const timeline::EventItem& event) {
    const auto* message = std::get_if<timeline::Message>(&event.content);
    return message ? message->body : std::string();
  }

  // A message sent through alice's send queue, once the server has it: its event id.
  std::string send_and_wait(Client& alice, const std::string& room_id, const std::string& body) {
    auto txn = run_coroutine(io, alice.send_message(room_id, {{"msgtype", "m.text"}, {"body", body}}));
    if (!txn) throw std::runtime_error(txn.error().chain_text());
    auto timeline = open(alice, room_id);
    auto echo = item_of(*timeline, *txn);
    EXPECT_TRUE(echo && echo->is_local_echo);
    EXPECT_TRUE(settle([&] {
      auto item = item_of(*timeline, *txn);
      return item && item->send_state.kind != timeline::SendState::Kind::sending;
    }));
    auto sent = item_of(*timeline, *txn);
    if (!sent || sent->send_state.kind != timeline::SendState::Kind::sent || !sent->event_id)
      throw std::runtime_error("the message was not sent: " + (sent ? sent->send_state.error : std::string()));
    return *sent->event_id;
  }

  boost::asio::io_context io;
  homeserver::Homeserver server;
  TempDir alice_dir, bob_dir, carol_dir, alice2_dir;
  int txn_ = 0;
};

TEST_F(EncryptionTest, MessagesDecryptAndLateKeysDecryptWhenTheyArrive) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  std::vector<Seen> seen;
  watch(bob, seen);
  const std::string room_id = encrypted_room(alice, bob);
  seen.clear();

  send_text(alice, room_id, "hello bob");
  sync(bob);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, "m.room.message");
  EXPECT_EQ(seen[0].body, "hello bob");
  EXPECT_FALSE(seen[0].error);
  ASSERT_TRUE(seen[0].info);
  EXPECT_EQ(seen[0].info->sender, "@alice:localhost");
  EXPECT_EQ(seen[0].info->sender_device, alice.session()->device_id);
  EXPECT_TRUE(seen[0].info->sender_key_matches_device);
  EXPECT_TRUE(seen[0].event.as_object().contains("event_id"));

  // The server hands out at most 100 to-device events per sync: 100 of carol's messages queued first make the room
  // key of alice's next message come one sync after the message itself.
  Client carol = login("carol", carol_dir.path(), false);
  const std::string bob_device = bob.session()->device_id;
  for (int i = 0; i < 100; ++i) {
    call(carol, http::Method::put, "/sendToDevice/org.example.filler/f" + std::to_string(i),
         {{"messages", {{"@bob:localhost", {{bob_device, {{"n", i}}}}}}}});
  }
  auto keys = bob.encryption()->room_keys_received();
  seen.clear();
  send_text(alice, room_id, "before its key");
  sync(bob);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, "m.room.encrypted");
  ASSERT_TRUE(seen[0].error);
  EXPECT_NE(seen[0].error->find("no room key"), std::string::npos) << *seen[0].error;
  EXPECT_FALSE(seen[0].info);
  const sync::Event late = room_event(seen[0].event);
  const std::string session_id(late.content().at("session_id").as_string());

  sync(bob);
  auto arrived = run_coroutine(io, keys.recv());
  ASSERT_EQ(arrived.index(), 0u);
  EXPECT_TRUE(std::get<0>(arrived).contains(session_id));
  // What a timeline does on that news: the item decrypts now.
  auto decrypted = bob.encryption()->timeline_decryptor(room_id)->decrypt(late);
  ASSERT_TRUE(decrypted) << decrypted.error().chain_text();
  EXPECT_EQ(decrypted->event.at("content").at("body"), "before its key");
  EXPECT_EQ(decrypted->info.session_id, session_id);
  EXPECT_EQ(decrypted->info.device_id, alice.session()->device_id);
}

TEST_F(EncryptionTest, RestartedClientKeepsDecrypting) {
  Client alice = login("alice", alice_dir.path());
  std::vector<Seen> seen;
  std::optional<Session> bob_session;
  std::string room_id;
  {
    Client bob = login("bob", bob_dir.path());
    watch(bob, seen);
    room_id = encrypted_room(alice, bob);
    seen.clear();
    send_text(alice, room_id, "before restart");
    sync(bob);
    bob_session = bob.session();
  }
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].body, "before restart");

  Client bob = build(bob_dir.path(), true);
  check(bob.restore_session(*bob_session));
  std::vector<Seen> after;
  watch(bob, after);
  send_text(alice, room_id, "after restart");
  sync(bob);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].body, "after restart") << after[0].error.value_or("");
  EXPECT_TRUE(after[0].info);

  // The stored Megolm session still opens the message from before the restart.
  const std::string event_id(seen[0].event.at("event_id").as_string());
  const sync::Event encrypted = room_event(
      call(bob, http::Method::get, "/rooms/" + http::path_segment(room_id) + "/event/" + http::path_segment(event_id)));
  auto decrypted = bob.encryption()->decrypt(room_id, encrypted);
  ASSERT_TRUE(decrypted) << decrypted.error().chain_text();
  EXPECT_EQ(decrypted->event.at("content").at("body"), "before restart");
}

// bob's store syncs on without its crypto state seeing the sync that told of alice's new device; restored with
// encryption, bob must learn of the device. `refuse_changes` makes the server refuse /keys/changes.
void EncryptionTest::expect_new_device_found_after_restore(bool refuse_changes) {
  Client alice = login("alice", alice_dir.path());
  std::optional<Session> bob_session;
  {
    Client bob = login("bob", bob_dir.path());
    encrypted_room(alice, bob);
    sync(bob);
    ASSERT_EQ(bob.encryption()->devices("@alice:localhost").size(), 1u);
    bob_session = bob.session();
  }
  Client alice2 = login("alice", alice2_dir.path());
  {
    Client plain = build(bob_dir.path(), false);
    check(plain.restore_session(*bob_session));
    sync(plain);
  }
  if (refuse_changes)
    server.inject_fault(
        {.path_prefix = "/_matrix/client/v3/keys/changes", .status = 400, .errcode = "M_INVALID_PARAM"});
  Client bob = build(bob_dir.path(), true);
  check(bob.restore_session(*bob_session));
  sync(bob);
  EXPECT_EQ(bob.encryption()->devices("@alice:localhost").size(), 2u);
}

TEST_F(EncryptionTest, KeysChangesOnRestoreRequeriesChangedUsers) {
  expect_new_device_found_after_restore(false);
}

TEST_F(EncryptionTest, RefusedKeysChangesRequeriesEveryTrackedUser) {
  expect_new_device_found_after_restore(true);
}

TEST_F(EncryptionTest, AttachmentsOfEncryptedRoomsAreUploadedEncrypted) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room_id = encrypted_room(alice, bob);
  EXPECT_TRUE(alice.is_room_encrypted(room_id));
  EXPECT_FALSE(alice.is_room_encrypted("!unknown:localhost"));

  TempDir media_dir;
  auto stores = store::open_stores(media_dir.path(), store_passphrase, cheap_store());
  ASSERT_TRUE(stores) << stores.error().chain_text();
  // Non-owning: the client outlives the media object.
  std::shared_ptr<http::MatrixHttp> http(std::shared_ptr<void>(), &alice.http());
  media::Media media(http, stores->media, {});
  const Bytes photo = {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5, 6, 7, 8};

  auto encrypted = run_coroutine(io, upload_attachment(media, true, photo, "image/png", "photo.png"));
  ASSERT_TRUE(encrypted) << encrypted.error().chain_text();
  EXPECT_FALSE(encrypted->contains("url"));
  ASSERT_TRUE(encrypted->contains("file"));
  auto file = media::parse_encrypted_file(zirk::json::ObjectRef(encrypted->at("file").as_object()));
  ASSERT_TRUE(file) << file.error().chain_text();
  auto stored = run_coroutine(io, media.download(file->url));
  ASSERT_TRUE(stored) << stored.error().chain_text();
  EXPECT_NE(*stored, photo);
  auto opened = run_coroutine(io, media.download_encrypted(*file));
  ASSERT_TRUE(opened) << opened.error().chain_text();
  EXPECT_EQ(*opened, photo);

  // The client's upload takes the same path for the room.
  auto through_client = run_coroutine(io, alice.upload(room_id, photo, "image/png", "photo.png"));
  ASSERT_TRUE(through_client) << through_client.error().chain_text();
  EXPECT_FALSE(through_client->contains("url"));
  auto client_file = media::parse_encrypted_file(zirk::json::ObjectRef(through_client->at("file").as_object()));
  ASSERT_TRUE(client_file) << client_file.error().chain_text();
  auto client_opened = run_coroutine(io, media.download_encrypted(*client_file));
  ASSERT_TRUE(client_opened) << client_opened.error().chain_text();
  EXPECT_EQ(*client_opened, photo);

  auto plain = run_coroutine(io, upload_attachment(media, false, photo, "image/png", "photo.png"));
  ASSERT_TRUE(plain) << plain.error().chain_text();
  EXPECT_FALSE(plain->contains("file"));
  auto uri = media::parse_mxc_uri(plain->at("url").as_string());
  ASSERT_TRUE(uri) << uri.error().chain_text();
  auto downloaded = run_coroutine(io, media.download(*uri));
  ASSERT_TRUE(downloaded) << downloaded.error().chain_text();
  EXPECT_EQ(*downloaded, photo);
}

TEST_F(EncryptionTest, SentMessageShowsDecryptedInTimelinesWhileTheServerSeesOnlyCiphertext) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room_id = encrypted_room(alice, bob);
  auto alice_timeline = open(alice, room_id);
  auto bob_timeline = open(bob, room_id);

  const std::string event_id = send_and_wait(alice, room_id, "secret hello");

  // alice's echo becomes the remote echo, decrypted by her own device.
  sync(alice);
  auto own = item_of(*alice_timeline, event_id);
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->is_local_echo);
  EXPECT_EQ(body_of(*own), "secret hello");
  ASSERT_TRUE(own->encryption_info);
  EXPECT_TRUE(own->encryption_info->trusted());
  std::size_t shown = 0;
  for (const auto& item : alice_timeline->items())
    if (const auto* event = item.event(); event && body_of(*event) == "secret hello") ++shown;
  EXPECT_EQ(shown, 1u);

  sync(bob);
  auto seen = item_of(*bob_timeline, event_id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(body_of(*seen), "secret hello");
  ASSERT_TRUE(seen->encryption_info);
  EXPECT_EQ(seen->encryption_info->device_id, alice.session()->device_id);
  EXPECT_FALSE(seen->encryption_info->session_id.empty());
  // Bob has the keys from Alice's device itself, but has not verified it.
  EXPECT_TRUE(seen->encryption_info->sender_key_matches_device);
  EXPECT_FALSE(seen->encryption_info->forwarded);
  EXPECT_FALSE(seen->encryption_info->trusted());

  // What the server holds of the room: the message only as m.room.encrypted, its text nowhere.
  auto stored =
      call(bob, http::Method::get, "/rooms/" + http::path_segment(room_id) + "/event/" + http::path_segment(event_id));
  EXPECT_EQ(stored.at("type"), "m.room.encrypted");
  auto history = run_coroutine(io, api::get_messages(bob.http(), {.room_id = room_id, .limit = 100}));
  ASSERT_TRUE(history) << history.error().chain_text();
  bool found = false;
  for (const auto& event : history->chunk) {
    EXPECT_EQ(boost::json::serialize(event.json()).find("secret hello"), std::string::npos);
    if (event.event_id() == event_id) {
      found = true;
      EXPECT_EQ(event.type(), "m.room.encrypted");
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(EncryptionTest, LateKeyDecryptsTheTimelineItemInPlace) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room_id = encrypted_room(alice, bob);
  auto bob_timeline = open(bob, room_id);

  // 100 of carol's to-device messages queued first make the room key of alice's next message (a new session for
  // every message) reach bob one sync after the message.
  Client carol = login("carol", carol_dir.path(), false);
  const std::string bob_device = bob.session()->device_id;
  for (int i = 0; i < 100; ++i) {
    call(carol, http::Method::put, "/sendToDevice/org.example.filler/f" + std::to_string(i),
         {{"messages", {{"@bob:localhost", {{bob_device, {{"n", i}}}}}}}});
  }
  const std::string event_id = send_and_wait(alice, room_id, "before its key");

  sync(bob);
  auto items = bob_timeline->items();
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (const auto* event = items[i].event(); event && event->event_id == event_id) index = i;
  ASSERT_TRUE(index);
  const auto* undecryptable = std::get_if<timeline::UnableToDecrypt>(&items[*index].event()->content);
  ASSERT_NE(undecryptable, nullptr);
  ASSERT_TRUE(undecryptable->session_id);
  const std::string session_id = *undecryptable->session_id;

  sync(bob);
  items = bob_timeline->items();
  ASSERT_GT(items.size(), *index);
  const auto* event = items[*index].event();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->event_id, event_id);
  EXPECT_EQ(body_of(*event), "before its key");
  ASSERT_TRUE(event->encryption_info);
  EXPECT_EQ(event->encryption_info->session_id, session_id);
}

TEST_F(EncryptionTest, TimelineDecryptsOnAnotherThreadWhileSyncing) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room_id = encrypted_room(alice, bob);
  const std::string event_id = send_and_wait(alice, room_id, "first");
  sync(bob);
  const sync::Event encrypted = room_event(
      call(bob, http::Method::get, "/rooms/" + http::path_segment(room_id) + "/event/" + http::path_segment(event_id)));
  auto decryptor = bob.encryption()->timeline_decryptor(room_id);

  std::atomic<bool> stop{false};
  std::atomic<int> decrypted{0};
  std::atomic<int> failed{0};
  std::thread reader([&] {
    while (!stop) {
      auto event = decryptor->decrypt(encrypted);
      ++(event && event->event.at("content").as_object().at("body").as_string() == "first" ? decrypted : failed);
    }
  });
  // Each message brings a new room key, which bob's syncs take into the machine while the reader decrypts.
  for (int i = 0; i < 5; ++i) {
    send_text(alice, room_id, "more " + std::to_string(i));
    sync(bob);
  }
  stop = true;
  reader.join();
  EXPECT_GT(decrypted, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace zirk::matrix::client
