/*
 * Checks end-to-end encryption of rooms through whole clients and a real server: sending,
 * receiving, late keys, restarts, attachments, key backup and export, and a server that lies. Most
 * tests follow one path: alice and bob log in, encrypted_room() joins them, alice sends, bob
 * syncs, and the test looks at what his event handler or timeline shows. The room starts a new
 * Megolm session for each message, so a message is readable only once its own key has come. Tests
 * use that to hold a key back, or to tell stored keys from fresh ones. A restart is played by
 * ending the client's scope and building another over the same directory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>
#include "homeserver/homeserver.hpp"

#include "base/log.hpp"
#include "encrypted_clients.hpp"
#include "matrix/api/timeline.hpp"
#include "matrix/client/attachment.hpp"
#include "matrix/client/client.hpp"
#include "matrix/crypto/olm/pk.hpp"
#include "support.hpp"
#include "test_support/run_coroutine.hpp"

namespace zirk::matrix::client {
namespace {

using namespace std::chrono_literals;
using testing::cheap_store;
using testing::store_passphrase;
using testing::TempDir;
using zirk::testing::run_coroutine;

// Parses a raw event as one of a room's timeline, so that a test can hand it to the decryptor
// itself. Throws when the JSON is not a valid event.
sync::Event room_event(boost::json::value json) {
  auto event = sync::Event::from_json(std::move(json), sync::EventShape::room);
  if (!event) throw std::runtime_error(event.error().chain_text());
  return std::move(*event);
}

// What bob's event handler saw of one room message.
struct Seen {
  std::string type;
  std::string body;
  // A decrypted event has `info` and its inner type; one that could not be decrypted has `error`
  // and keeps the type m.room.encrypted.
  std::optional<crypto::EncryptionInfo> info;
  std::optional<std::string> error;
  boost::json::value event;
};

class EncryptionTest : public testing::EncryptedClientsTest {
 protected:
  // The handler keeps a reference to `seen`, so the client must not deliver events once the vector
  // is gone.
  void watch(Client& client, std::vector<Seen>& seen) {
    client.add_event_handler([&seen](const EventNotice& notice) {
      if (notice.membership != room::RoomState::joined) return;
      const auto& event = notice.event.as_object();
      std::string type(event.at("type").as_string());
      // Both types are kept, because an event that fails to decrypt is reported under its outer
      // type. State events from setting up the room are passed over.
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
    auto timeline = run_coroutine(io, client.timeline(room_id));
    if (!timeline) throw std::runtime_error(timeline.error().chain_text());
    return *timeline;
  }

  // Lets the clients' own tasks (the send queue's) run until `done`; false when they never get there.
  template <class Done>
  bool settle(Done done) {
    // At most 1000 rounds of 10 ms, about ten seconds. `done` is tested before each round, so a
    // condition that already holds costs no time.
    for (int round = 0; round < 1000 && !done(); ++round) {
      // A context that has run out of work stays stopped, and run_for() would then return at once
      // without running anything.
      io.restart();
      io.run_for(10ms);
    }
    return done();
  }

  // The event of the timeline with this id (event or transaction id), if shown.
  static std::optional<timeline::EventItem> item_of(const timeline::Timeline& timeline, const std::string& id) {
    // A message from the send queue can be looked up by its transaction ID before the server has
    // given it an event ID. The result is a copy, so it does not change when the timeline does;
    // look the item up again to see a new state.
    for (const auto& item : timeline.items())
      if (const auto* event = item.event(); event && (item.id == id || event->event_id == id)) return *event;
    return std::nullopt;
  }

  static std::string body_of(const timeline::EventItem& event) {
    // Content that is not a message, such as UnableToDecrypt, gives "". Tests rely on this to tell
    // an unreadable item from a readable one.
    const auto* message = std::get_if<timeline::Message>(&event.content);
    return message ? message->body : std::string();
  }

  // The body of the event's item: "" while it cannot be decrypted, nothing while it is not shown.
  static std::optional<std::string> shown_body(const timeline::Timeline& timeline, const std::string& event_id) {
    auto event = item_of(timeline, event_id);
    return event ? std::optional(body_of(*event)) : std::nullopt;
  }

  // A message sent through alice's send queue, once the server has it: its event id.
  std::string send_and_wait(Client& alice, const std::string& room_id, const std::string& body) {
    // Queues the text, then follows its local echo in alice's timeline by transaction ID until the
    // send state is no longer `sending`. alice does not sync here, so the item is still her echo
    // when this returns.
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
    // Catches three outcomes: the item is gone, the send failed or timed out, or it was marked
    // sent without an event ID. The queue's own error text goes into the exception.
    if (!sent || sent->send_state.kind != timeline::SendState::Kind::sent || !sent->event_id)
      throw std::runtime_error("the message was not sent: " + (sent ? sent->send_state.error : std::string()));
    return *sent->event_id;
  }

  // One directory for each device; alice2_dir is for a second device of alice's account. As
  // members of the fixture they outlive the clients in the test bodies, whose stores lie in them.
  TempDir alice_dir, bob_dir, carol_dir, alice2_dir;
};

TEST_F(EncryptionTest, MessagesDecryptAndLateKeysDecryptWhenTheyArrive) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  std::vector<Seen> seen;
  watch(bob, seen);
  const std::string room_id = encrypted_room(alice, bob);
  // Drops whatever the handler saw while the room was set up, so that the sizes checked below
  // count just the message sent next.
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
  // Subscribed before the key can arrive, so that its news is waiting in the channel when recv()
  // is called after the second sync.
  auto keys = bob.encryption()->room_keys_received();
  seen.clear();
  // This message has a session of its own, so the key that opened "hello bob" does not help bob
  // here.
  send_text(alice, room_id, "before its key");
  sync(bob);
  // The handler still gets the event, in its encrypted form and with the reason. It is not held
  // back until the key comes.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, "m.room.encrypted");
  ASSERT_TRUE(seen[0].error);
  EXPECT_NE(seen[0].error->find("no room key"), std::string::npos) << *seen[0].error;
  EXPECT_FALSE(seen[0].info);
  // Kept as the handler saw it, still encrypted, to be decrypted by hand once the key is there.
  const sync::Event late = room_event(seen[0].event);
  const std::string session_id(late.content().at("session_id").as_string());

  sync(bob);
  auto arrived = run_coroutine(io, keys.recv());
  // Index 0 of the variant is a delivered value, here the set of session IDs whose keys arrived.
  // The handler is not called a second time for the old message in this test, so this news is what
  // tells a listener to try again.
  ASSERT_EQ(arrived.index(), 0u);
  EXPECT_TRUE(std::get<0>(arrived).contains(session_id));
  // What a timeline does on that news: the item decrypts now.
  auto decrypted = bob.encryption()->timeline_decryptor(room_id)->decrypt(late);
  ASSERT_TRUE(decrypted) << decrypted.error().chain_text();
  EXPECT_EQ(decrypted->event.at("content").at("body"), "before its key");
  EXPECT_EQ(decrypted->info.session_id, session_id);
  EXPECT_EQ(decrypted->info.device_id, alice.session()->device_id);
}

// Follows bob's counters through a readable mention, an edit of it, and a mention whose key is
// late. The fourth number stays 0 throughout, which shows that the client does the counting and
// not the server.
TEST_F(EncryptionTest, UnreadCountsSeeMentionsInsideEncryptedMessagesOnceTheyDecrypt) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room_id = encrypted_room(alice, bob);
  const boost::json::object mention{{"user_ids", {"@bob:localhost"}}};
  // messages, notifications, mentions; then the server's highlight count
  auto counts = [&] {
    // The state is read inside the callback and the numbers are copied out. The room must be known
    // to bob already, since the pointer to it is used without a check.
    return bob.with_state([&](const room::AccountState* state) {
      const room::Room& room = *state->room(room_id);
      return std::vector<std::int64_t>{static_cast<std::int64_t>(room.unread_count()),
                                       static_cast<std::int64_t>(room.notification_count()),
                                       static_cast<std::int64_t>(room.mention_count()), room.server_highlight_count()};
    });
  };

  const std::string first =
      send_content(alice, room_id, {{"msgtype", "m.text"}, {"body", "bob, look"}, {"m.mentions", mention}});
  sync(bob);
  // The server cannot see the mention.
  EXPECT_EQ(counts(), (std::vector<std::int64_t>{1, 1, 1, 0}));

  // An edit whose relation travels outside the ciphertext, as other clients send it: nothing new to read.
  send_content(alice, room_id,
               {{"msgtype", "m.text"},
                {"body", "* bob, look!"},
                {"m.new_content", {{"msgtype", "m.text"}, {"body", "bob, look!"}, {"m.mentions", mention}}},
                {"m.mentions", mention}},
               {{"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", first}}}});
  sync(bob);
  // The edit mentions bob again, so counting it as a message of its own would give {2, 2, 2, 0}.
  // The relation has to be taken from the clear part for the edit to be recognised.
  EXPECT_EQ(counts(), (std::vector<std::int64_t>{1, 1, 1, 0}));

  // The room key of the next message comes one sync after the message (see above).
  Client carol = login("carol", carol_dir.path(), false);
  const std::string bob_device = bob.session()->device_id;
  for (int i = 0; i < 100; ++i) {
    call(carol, http::Method::put, "/sendToDevice/org.example.filler/f" + std::to_string(i),
         {{"messages", {{"@bob:localhost", {{bob_device, {{"n", i}}}}}}}});
  }
  send_content(alice, room_id, {{"msgtype", "m.text"}, {"body", "bob, again"}, {"m.mentions", mention}});
  sync(bob);
  // While the message cannot be read it adds to none of the counters, not even to the unread one.
  EXPECT_EQ(counts(), (std::vector<std::int64_t>{1, 1, 1, 0}));
  // This sync brings the key but no new message. The waiting one is counted now, and each of the
  // client's three counters goes from 1 to 2.
  sync(bob);
  EXPECT_EQ(counts(), (std::vector<std::int64_t>{2, 2, 2, 0}));
}

TEST_F(EncryptionTest, RestartedClientKeepsDecrypting) {
  Client alice = login("alice", alice_dir.path());
  std::vector<Seen> seen;
  std::optional<Session> bob_session;
  std::string room_id;
  {
    // The inner scope ends this client before another one opens the same directory. `seen` and the
    // session are declared outside because they are needed after it.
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
  // The session is restored rather than made by a new login, so bob goes on as the same device,
  // the one alice shares her keys with.
  check(bob.restore_session(*bob_session));
  std::vector<Seen> after;
  watch(bob, after);
  // A new message means a new room key, sent to bob's device through Olm. Reading it shows that
  // the device's own keys came back from the store, not just the room keys.
  send_text(alice, room_id, "after restart");
  sync(bob);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].body, "after restart") << after[0].error.value_or("");
  EXPECT_TRUE(after[0].info);

  // The stored Megolm session still opens the message from before the restart.
  const std::string event_id(seen[0].event.at("event_id").as_string());
  // Fetched from the server as ciphertext, so the text can come from decryption alone and not from
  // something bob had stored in the clear.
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
    // The starting point: bob tracks alice and knows one device of hers. Without this check the
    // count of 2 at the end would prove less.
    ASSERT_EQ(bob.encryption()->devices("@alice:localhost").size(), 1u);
    bob_session = bob.session();
  }
  // bob has no running client at this moment, so the news of this login waits on the server for
  // whichever client syncs his store next.
  Client alice2 = login("alice", alice2_dir.path());
  {
    Client plain = build(bob_dir.path(), false);
    check(plain.restore_session(*bob_session));
    // Uses up the device list change: the store's sync position moves past it, so the encrypting
    // client's next sync will not be told of alice's login again.
    sync(plain);
  }
  // With the request refused, bob cannot find out who changed and has to ask again for the users
  // he tracks. The expected result is the same in both cases: two devices.
  if (refuse_changes)
    server.inject_fault(
        {.path_prefix = "/_matrix/client/v3/keys/changes", .status = 400, .errcode = "M_INVALID_PARAM"});
  Client bob = build(bob_dir.path(), true);
  check(bob.restore_session(*bob_session));
  sync(bob);
  EXPECT_EQ(bob.encryption()->devices("@alice:localhost").size(), 2u);
}

// Interrupts an encryption halfway, calls start() again and then lets it finish. Starting for the
// same user and device has to leave the machine in place, while a different device is refused.
TEST_F(EncryptionTest, StartingAgainKeepsTheMachineThatAStepInFlightHolds) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room_id = encrypted_room(alice, bob);
  auto encryption = alice.encryption();
  const Session session = *alice.session();
  // Sharing the room key waits for the server with the driver in hand.
  std::optional<Result<RoomEventToSend>> sent;
  // What the coroutine needs is passed as parameters instead of captured: parameters are kept in
  // the coroutine's frame, captures in the lambda object. `sent` is a reference and has to outlive
  // the run.
  auto send = [](std::shared_ptr<Encryption> encryption, std::string room_id,
                 std::optional<Result<RoomEventToSend>>& sent) -> boost::asio::awaitable<void> {
    std::vector<std::string> members{"@alice:localhost", "@bob:localhost"};
    boost::json::object settings{{"algorithm", "m.megolm.v1.aes-sha2"}};
    boost::json::object content{{"msgtype", "m.text"}, {"body", "in flight"}};
    sent.emplace(co_await encryption->encrypt_room_event(std::move(room_id), std::move(members), std::move(settings),
                                                         "m.room.message", std::move(content)));
  };
  boost::asio::co_spawn(io, send(encryption, room_id, sent), boost::asio::detached);
  io.restart();
  // poll() runs what is ready and does not wait for the network, so the send starts and is then
  // left suspended on its request to the server.
  io.poll();
  EXPECT_TRUE(encryption->start(session.user_id, session.device_id));
  EXPECT_FALSE(encryption->start(session.user_id, "ANOTHERDEVICE"));
  io.restart();
  // Runs until no work is left, which lets the suspended send go on with the machine it was
  // holding. An empty `sent` afterwards would mean that it never finished.
  io.run();
  ASSERT_TRUE(sent && *sent) << (sent ? sent->error().chain_text() : "not finished");
  EXPECT_EQ((*sent)->type, "m.room.encrypted");
}

TEST_F(EncryptionTest, KeysChangesOnRestoreRequeriesChangedUsers) {
  expect_new_device_found_after_restore(false);
}

TEST_F(EncryptionTest, RefusedKeysChangesRequeriesEveryTrackedUser) {
  expect_new_device_found_after_restore(true);
}

TEST_F(EncryptionTest, CachedEventsThatCannotBeDecryptedAreLogged) {
  // A function-level static, so logging is installed once for the process even when the test is
  // repeated.
  [[maybe_unused]] static const bool logging = (log::install(), true);
  std::string room_id, event_id;
  std::optional<Session> session;
  {
    Client alice = login("alice", alice_dir.path());
    Client bob = login("bob", bob_dir.path());
    room_id = encrypted_room(alice, bob);
    // No device has shared a key for this session, so the event stays unreadable however often
    // alice syncs.
    auto injected = server.inject_event(room_id, "@bob:localhost", "m.room.encrypted",
                                        {{"algorithm", "m.megolm.v1.aes-sha2"},
                                         {"sender_key", "c2VuZGVyIGtleSBvZiBub2JvZHk"},
                                         {"device_id", "NOBODY"},
                                         {"session_id", "bm8gc3VjaCBzZXNzaW9u"},
                                         {"ciphertext", "bm90IGEgY2lwaGVydGV4dA"}});
    ASSERT_TRUE(injected) << injected.error().chain_text();
    event_id = *injected;
    // Puts the unreadable event into alice's store, from which the next client will load it.
    sync(alice);
    session = alice.session();
  }
  Client alice = build(alice_dir.path(), true);
  check(alice.restore_session(*session));
  ::testing::internal::CaptureStdout();
  // The new client has not synced, so the timeline is filled from the cache. Output is captured
  // around this step alone, which ties the log record to loading the cached event.
  auto timeline = run_coroutine(io, alice.timeline(room_id));
  // Taken before the next assertion, because a failing ASSERT returns from the test and would
  // leave the output captured.
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(timeline) << timeline.error().chain_text();
  const auto line = logged.find("a cached event cannot be decrypted");
  ASSERT_NE(line, std::string::npos) << logged;
  // The record from the message text to the end of its line. Both IDs are looked for in this
  // piece, so a mention of them elsewhere in the log does not count.
  const std::string record = logged.substr(line, logged.find('\n', line) - line);
  EXPECT_NE(record.find(room_id), std::string::npos) << record;
  EXPECT_NE(record.find(event_id), std::string::npos) << record;
}

// Uploads the same bytes encrypted, through the client, and in the clear. The shape of the
// returned content tells the cases apart: `file` for an encrypted upload, `url` for a plain one.
TEST_F(EncryptionTest, AttachmentsOfEncryptedRoomsAreUploadedEncrypted) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room_id = encrypted_room(alice, bob);
  EXPECT_TRUE(alice.is_room_encrypted(room_id));
  EXPECT_FALSE(alice.is_room_encrypted("!unknown:localhost"));

  TempDir media_dir;
  // A separate store for the media object made below, apart from the one that alice's client keeps
  // in its own directory.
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
  // A plain download of the encrypted file returns the stored bytes as they are. They must differ
  // from the photo, and download_encrypted() must turn them back into it.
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
  // The test's own media object opens what the client uploaded: the `file` entry in the content
  // carries what is needed to decrypt it.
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
  // Both timelines are open before the message is sent, so they have to take it in as an update
  // and not as loaded history.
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
  // Counts the items with this text. A remote echo added beside the local one, instead of
  // replacing it, would give 2.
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
    // The whole event is searched, not just its body, so the text may not leak through any other
    // field either.
    EXPECT_EQ(boost::json::serialize(event.json()).find("secret hello"), std::string::npos);
    if (event.event_id() == event_id) {
      found = true;
      EXPECT_EQ(event.type(), "m.room.encrypted");
    }
  }
  // Without this the loop would also pass on an empty history, or on one that lacks the message.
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

  // Delivers the message together with the 100 queued fillers, so the item appears without its
  // key.
  sync(bob);
  auto items = bob_timeline->items();
  // The position is remembered, as the test is about the item changing where it stands and not
  // about a new one being added.
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (const auto* event = items[i].event(); event && event->event_id == event_id) index = i;
  ASSERT_TRUE(index);
  const auto* undecryptable = std::get_if<timeline::UnableToDecrypt>(&items[*index].event()->content);
  ASSERT_NE(undecryptable, nullptr);
  ASSERT_TRUE(undecryptable->session_id);
  // Copied out, because `undecryptable` points into an item of `items`, and that list is replaced
  // after the next sync.
  const std::string session_id = *undecryptable->session_id;

  // Brings the key and no new message. The open timeline has to retry the waiting item by itself;
  // the test does not ask it to.
  sync(bob);
  items = bob_timeline->items();
  ASSERT_GT(items.size(), *index);
  const auto* event = items[*index].event();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->event_id, event_id);
  EXPECT_EQ(body_of(*event), "before its key");
  ASSERT_TRUE(event->encryption_info);
  // The same session ID as before links the readable item to the key it was waiting for.
  EXPECT_EQ(event->encryption_info->session_id, session_id);
}

// Edits that the server, or another device of alice's, could have made are newer than her real one, and all fail.
TEST_F(EncryptionTest, EncryptedMessageShowsOnlyEditsEncryptedByItsSendersDevice) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room_id = encrypted_room(alice, bob);
  auto bob_timeline = open(bob, room_id);
  const std::string original = send_and_wait(alice, room_id, "original");
  sync(bob);
  auto shown = item_of(*bob_timeline, original);
  ASSERT_TRUE(shown && shown->encryption_info);
  // A copy of how the original was encrypted, to compare with the edit that is shown in the end.
  const timeline::EncryptionInfo original_info = *shown->encryption_info;

  const boost::json::object relation{{"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", original}}}};
  auto edit_content = [&](const std::string& body) {
    boost::json::object content{
        {"msgtype", "m.text"}, {"body", "* " + body}, {"m.new_content", {{"msgtype", "m.text"}, {"body", body}}}};
    return content;
  };
  auto send_raw = [&](Client& client, const std::string& type, boost::json::object content) {
    // Sends the content exactly as given, encrypted or not, which lets a test put events into the
    // room that a client's own send path would not make.
    call(client, http::Method::put,
         "/rooms/" + http::path_segment(room_id) + "/send/" + http::path_segment(type) + "/e" + std::to_string(++txn_),
         std::move(content));
  };
  // Encrypted as the sender's device does it; the relation goes in the clear, with `clear_extra` added there.
  auto send_encrypted_edit = [&](Client& client, const std::string& body, boost::json::object clear_extra) {
    auto event = run_coroutine(io, client.encrypt_room_event(room_id, "m.room.message", edit_content(body)));
    if (!event) throw std::runtime_error(event.error().chain_text());
    ASSERT_EQ(event->type, "m.room.encrypted");
    event->content["m.relates_to"] = relation.at("m.relates_to");
    for (auto& [key, value] : clear_extra)
      event->content[key] = value;
    send_raw(client, event->type, std::move(event->content));
  };

  // alice's device edits; the server adds new content of its own to the edit's clear part.
  send_encrypted_edit(alice, "fixed", {{"m.new_content", {{"msgtype", "m.text"}, {"body", "forged by the server"}}}});
  // The server speaks for alice in the clear.
  boost::json::object clear = edit_content("forged in the clear");
  clear["m.relates_to"] = relation.at("m.relates_to");
  // Sent from alice's own account, so the sender matches; what it lacks is encryption. An
  // encrypted original does not accept a replacement in the clear.
  send_raw(alice, "m.room.message", std::move(clear));
  // Another device of alice's (one the server could have made up) encrypts an edit.
  Client alice2 = login("alice", alice2_dir.path());
  // The new device has to know the room and its encryption settings before it can encrypt into it.
  sync(alice2);
  send_encrypted_edit(alice2, "forged by another device", {});

  sync(bob);
  sync(bob);
  shown = item_of(*bob_timeline, original);
  ASSERT_TRUE(shown);
  // "fixed" is the oldest of the three edits. Taking the newest one by the same user would show
  // "forged by another device".
  EXPECT_EQ(body_of(*shown), "fixed");
  ASSERT_TRUE(shown->encryption_info);
  EXPECT_EQ(shown->encryption_info->device_id, alice.session()->device_id);
  EXPECT_EQ(shown->encryption_info->sender_key, original_info.sender_key);
  // The edit has its own session, since the room starts a new one for each message. What ties it
  // to the original is the device's sender key, which is the same, and not the session.
  EXPECT_NE(shown->encryption_info->session_id, original_info.session_id);
  // bob could read the other device's edit: it was refused, not undecryptable.
  auto decrypt_newest = [&]() {
    // A limit of 1 asks for the last event in the room, the edit by alice's second device. That it
    // decrypts shows that a missing key was not the reason for leaving it out.
    auto history = run_coroutine(io, api::get_messages(bob.http(), {.room_id = room_id, .limit = 1}));
    EXPECT_TRUE(history) << history.error().chain_text();
    return bob.encryption()->timeline_decryptor(room_id)->decrypt(history->chunk.at(0));
  };
  auto other_device_edit = decrypt_newest();
  ASSERT_TRUE(other_device_edit) << other_device_edit.error().chain_text();
  EXPECT_EQ(other_device_edit->event.at("content").at("m.new_content").at("body"), "forged by another device");
}

TEST_F(EncryptionTest, TimelineDecryptsOnAnotherThreadWhileSyncing) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room_id = encrypted_room(alice, bob);
  const std::string event_id = send_and_wait(alice, room_id, "first");
  sync(bob);
  // The encrypted form from the server, so that each pass of the reader does a real decryption.
  // The event is const and is shared with the reader thread.
  const sync::Event encrypted = room_event(
      call(bob, http::Method::get, "/rooms/" + http::path_segment(room_id) + "/event/" + http::path_segment(event_id)));
  auto decryptor = bob.encryption()->timeline_decryptor(room_id);

  std::atomic<bool> stop{false};
  std::atomic<int> decrypted{0};
  std::atomic<int> failed{0};
  std::thread reader([&] {
    while (!stop) {
      auto event = decryptor->decrypt(encrypted);
      // The conditional picks which counter to increase: a failed decryption and a wrong text both
      // count as failed.
      ++(event && event->event.at("content").as_object().at("body").as_string() == "first" ? decrypted : failed);
    }
  });
  // Each message brings a new room key, which bob's syncs take into the machine while the reader decrypts.
  for (int i = 0; i < 5; ++i) {
    send_text(alice, room_id, "more " + std::to_string(i));
    sync(bob);
  }
  // Set before join(), because the reader loops until it sees the flag.
  stop = true;
  reader.join();
  // Shows that the reader got at least one decryption done; with none, a failure count of 0 would
  // say nothing.
  EXPECT_GT(decrypted, 0);
  EXPECT_EQ(failed, 0);
}

TEST_F(EncryptionTest, CachedHistoryReadsDecryptedAfterRestart) {
  Client alice = login("alice", alice_dir.path());
  std::optional<Session> bob_session;
  std::string room_id;
  std::vector<std::string> event_ids;
  {
    Client bob = login("bob", bob_dir.path());
    room_id = encrypted_room(alice, bob);
    open(bob, room_id);
    for (const char* body : {"first", "second"})
      event_ids.push_back(send_and_wait(alice, room_id, body));
    // One sync brings both messages and their two keys, and leaves them in bob's store for the
    // next client.
    sync(bob);
    bob_session = bob.session();
  }
  // A new client over the same store, before any sync: the history comes from the event cache.
  Client bob = build(bob_dir.path(), true);
  check(bob.restore_session(*bob_session));
  auto timeline = open(bob, room_id);
  // Each message needs its own stored room key, so both the cached events and the keys must have
  // survived the restart.
  EXPECT_EQ(shown_body(*timeline, event_ids[0]), "first");
  EXPECT_EQ(shown_body(*timeline, event_ids[1]), "second");
}

// bob's new devices join after alice's messages, so alice never sent them the keys; bob's first device has them.
TEST_F(EncryptionTest, KeysFromAnExportFileOrTheBackupDecryptTheOpenTimeline) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room_id = encrypted_room(alice, bob);
  const std::string event_id = send_and_wait(alice, room_id, "history");
  sync(bob);
  const std::vector<std::string> rooms{room_id};

  auto backup_key = crypto::PkDecryption::generate().value();
  // The server is given just the public half. The private half stays in the test and is handed to
  // the clients that write or read the backup.
  call(bob, http::Method::post, "/room_keys/version",
       {{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
        {"auth_data", {{"public_key", backup_key.public_key()}}}});
  // A backup whose key we do not hold gets nothing.
  auto stranger = crypto::PkDecryption::generate().value();
  // The key pair is valid but does not match the public key of the server's backup version, so the
  // upload is refused.
  EXPECT_FALSE(run_coroutine(io, bob.encryption()->backup_room_keys(rooms, stranger.private_key().value())));
  auto uploaded = run_coroutine(io, bob.encryption()->backup_room_keys(rooms, backup_key.private_key().value()));
  ASSERT_TRUE(uploaded) << uploaded.error().chain_text();
  EXPECT_GE(*uploaded, 1u);
  auto file = bob.encryption()->export_room_keys(rooms, "a passphrase", 1000);
  ASSERT_TRUE(file) << file.error().chain_text();

  TempDir restored_dir;
  Client restored = login("bob", restored_dir.path());
  sync(restored);
  auto restored_timeline = open(restored, room_id);
  // An empty string means that the item is shown but cannot be read; a missing item would give
  // nullopt. The restore below therefore has something to unlock.
  ASSERT_EQ(shown_body(*restored_timeline, event_id), "");
  auto restore = run_coroutine(io, restored.encryption()->restore_backup(backup_key.private_key().value()));
  ASSERT_TRUE(restore) << restore.error().chain_text();
  EXPECT_GE(restore->imported, 1u);
  // No sync happens between the restore and this check, so the imported keys themselves must have
  // made the timeline decrypt the item.
  EXPECT_EQ(shown_body(*restored_timeline, event_id), "history");

  TempDir imported_dir;
  Client imported = login("bob", imported_dir.path());
  sync(imported);
  auto imported_timeline = open(imported, room_id);
  ASSERT_EQ(shown_body(*imported_timeline, event_id), "");
  // Two bad imports, each with the words its error must contain: the whole file with a wrong
  // passphrase, and the first half of the file with the right one. Both tuples have the same type,
  // as the braced list requires.
  for (const auto& [file_text, passphrase, error] :
       {std::tuple{*file, "wrong", "wrong passphrase"},
        std::tuple{file->substr(0, file->size() / 2), "a passphrase", "truncated"}}) {
    auto refused = imported.encryption()->import_room_keys(file_text, passphrase);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().chain_text().find(error), std::string::npos) << refused.error().chain_text();
  }
  // The refused imports left the item unreadable, so the success below comes from the valid
  // import.
  EXPECT_EQ(shown_body(*imported_timeline, event_id), "");
  auto import = imported.encryption()->import_room_keys(*file, "a passphrase");
  ASSERT_TRUE(import) << import.error().chain_text();
  EXPECT_GE(import->imported, 1u);
  // This device had no key for the message, so each key in the file is new to it and none is
  // passed over as already known.
  EXPECT_EQ(import->imported, import->total);
  EXPECT_EQ(shown_body(*imported_timeline, event_id), "history");
}

TEST_F(EncryptionTest, ServerCannotTurnEncryptionOffByResettingTheRoom) {
  Client alice = login("alice", alice_dir.path());
  std::optional<Session> bob_session;
  std::string room_id;
  // Reads `room_id` when called, since the ID is not known until the room has been created in the
  // scope below.
  const auto room_path = [&] { return "/rooms/" + http::path_segment(room_id); };
  // What the server holds of one sent event: it must be ciphertext.
  const auto expect_sent_encrypted = [&](Client& sender, const std::string& event_id, const std::string& text) {
    auto stored = call(sender, http::Method::get, room_path() + "/event/" + http::path_segment(event_id));
    EXPECT_EQ(stored.at("type"), "m.room.encrypted");
    EXPECT_EQ(boost::json::serialize(stored).find(text), std::string::npos);
  };
  {
    Client bob = login("bob", bob_dir.path());
    room_id = encrypted_room(alice, bob);

    // The server shows bob the room as an invitation (which clears its state), then as joined again with no
    // m.room.encryption in it.
    server.inject_fault(
        {.path_prefix = "/_matrix/client/v3/sync", .rewrite = [&](boost::json::value& body) {
           // A sync response may leave out `rooms` or `invite`, so they are created where missing.
           // The room is also taken out of `join`; otherwise bob would be told that he is both
           // joined and invited.
           auto& rooms = body.as_object()["rooms"];
           if (!rooms.is_object()) rooms = boost::json::object();
           if (auto* join = rooms.as_object().if_contains("join"); join && join->is_object())
             join->as_object().erase(room_id);
           auto& invite = rooms.as_object()["invite"];
           if (!invite.is_object()) invite = boost::json::object();
           invite.as_object()[room_id] = {
               {"invite_state",
                {{"events", boost::json::array{boost::json::object{{"type", "m.room.member"},
                                                                   {"state_key", "@bob:localhost"},
                                                                   {"sender", "@alice:localhost"},
                                                                   {"content", {{"membership", "invite"}}}}}}}}};
         }});
    sync(bob);
    // Gives the room something new, so that it appears among bob's joined rooms in the next sync.
    call(alice, http::Method::put, room_path() + "/state/m.room.topic", {{"topic", "back"}});
    sync(bob);
    ASSERT_TRUE(server.state_event(room_id, "m.room.encryption").has_value());  // the server only lied
    // The room state that bob was shown no longer says that the room is encrypted. The answer has
    // to come from what he recorded when he first saw the setting.
    EXPECT_TRUE(bob.is_room_encrypted(room_id));

    // Both ways of sending still encrypt.
    expect_sent_encrypted(bob, send_and_wait(bob, room_id, "queued after the reset"), "queued after the reset");
    // The way around the queue, through encrypt_room_event(); send_content() checks that the
    // result is m.room.encrypted.
    send_text(bob, room_id, "direct after the reset");

    // The room's encryption event replaced by an empty one: the recorded settings still hold.
    ASSERT_TRUE(server.inject_event(room_id, "@alice:localhost", "m.room.encryption", {}, ""));
    sync(bob);
    send_text(bob, room_id, "after the empty event");
    bob_session = bob.session();
  }

  // The record outlives the client.
  Client bob = build(bob_dir.path(), true);
  check(bob.restore_session(*bob_session));
  sync(bob);
  EXPECT_TRUE(bob.is_room_encrypted(room_id));
  // This client learned the settings from the store alone, as the room's state on the server now
  // holds the empty event.
  expect_sent_encrypted(bob, send_and_wait(bob, room_id, "after the restart"), "after the restart");

  // A room first seen with an empty encryption event: encrypted, but with unknown settings nothing is sent.
  auto created = call(alice, http::Method::post, "/createRoom", {{"invite", boost::json::array{"@bob:localhost"}}});
  room_id = std::string(created.at("room_id").as_string());
  // Injected before bob's first sync of this room, so he has no earlier settings to fall back on,
  // unlike in the first room.
  ASSERT_TRUE(server.inject_event(room_id, "@alice:localhost", "m.room.encryption", {}, ""));
  sync(bob);
  call(bob, http::Method::post, "/join/" + http::path_segment(room_id));
  sync(bob);
  // The event's presence is enough to count as encrypted. Falling back to "not encrypted" would
  // let messages go out in the clear.
  EXPECT_TRUE(bob.is_room_encrypted(room_id));
  auto refused = run_coroutine(
      io, bob.encrypt_room_event(room_id, "m.room.message", boost::json::object{{"msgtype", "m.text"}, {"body", "x"}}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain_text().find("settings are unknown"), std::string::npos);
}

// bob can join the room and sync it without encryption, as neither needs any keys. Sending is
// where he must be stopped, both through the queue and directly.
TEST_F(EncryptionTest, ClientWithoutEncryptionSendsNothingIntoAnEncryptedRoom) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path(), false);
  const std::string room_id = encrypted_room(alice, bob);
  auto txn = run_coroutine(io, bob.send_message(room_id, {{"msgtype", "m.text"}, {"body", "in the clear?"}}));
  // Queuing succeeds even though the message cannot be sent. The refusal shows up later, as the
  // send state of the echo.
  ASSERT_TRUE(txn) << txn.error().chain_text();
  auto timeline = open(bob, room_id);
  ASSERT_TRUE(settle([&] {
    auto item = item_of(*timeline, *txn);
    return item && item->send_state.kind != timeline::SendState::Kind::sending;
  }));
  // Used without a check below, because settle() has just confirmed that the item exists.
  const auto item = item_of(*timeline, *txn);
  EXPECT_EQ(item->send_state.kind, timeline::SendState::Kind::failed);
  EXPECT_NE(item->send_state.error.find("encryption is not enabled"), std::string::npos) << item->send_state.error;
  // The direct way is refused as well; it does not hand back the content unencrypted for the
  // caller to send.
  EXPECT_FALSE(run_coroutine(io, bob.encrypt_room_event(room_id, "m.room.message", {{"body", "x"}})));
}

}  // namespace
}  // namespace zirk::matrix::client
