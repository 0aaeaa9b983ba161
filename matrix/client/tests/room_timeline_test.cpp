/*
 * Drives real clients against a local test homeserver and checks what a room's timeline shows
 * after sends, syncs, restarts, pagination, redactions, receipts and leaving. Each test logs in
 * one or more clients, lets one act through plain HTTP calls or the client's own API, then syncs
 * and compares the items with the messages sent. Every helper runs its coroutine to its result on
 * the shared io_context before it returns, so the steps of a test happen strictly in the order
 * written. A timeline sees another user's message only after a sync, which is why nearly each
 * check follows one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/json/serialize.hpp>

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
using timeline::Batch;
using timeline::TimelineItem;
using zirk::testing::run_coroutine;

// Yields an empty string both for virtual items, whose event() is null, and for events that are
// not messages, so callers cannot tell these from a message with an empty body.
std::string body_of(const TimelineItem& item) {
  const auto* event = item.event();
  if (event == nullptr) return {};
  if (const auto* message = std::get_if<timeline::Message>(&event->content)) return message->body;
  return {};
}

// Items without a message body drop out here, so expected lists name messages alone and need not
// count room state, redacted events or virtual items.
std::vector<std::string> bodies(const std::vector<TimelineItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (auto body = body_of(item); !body.empty()) out.push_back(body);
  return out;
}

// An item that began as a local echo is found by its transaction id, even after the remote echo
// arrived; one that came by sync is found by its event id.
std::optional<std::size_t> index_of(const std::vector<TimelineItem>& items, const std::string& id) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].id == id) return i;
  return std::nullopt;
}

// Clients are locals of the test bodies, so they are destroyed before the io_context, the server
// and the store directories held here.
class RoomTimelineTest : public ::testing::Test {
 protected:
  // The passwords follow the pattern that login() relies on: "alice" gets "alice-password". A
  // fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(server.start());
    for (const char* name : {"alice", "bob"})
      ASSERT_TRUE(server.create_user(name, std::string(name) + "-password"));
  }

  // Gives a client without a session; the restart tests call this directly and then restore a
  // saved one. Helpers that return a value cannot use ASSERT macros, so errors are thrown, which
  // fails the test.
  Client build(const std::filesystem::path& dir, SendQueueOptions queue = {}, http::RetryPolicy retry = {}) {
    ClientBuilder builder;
    builder.homeserver_url(server.base_url())
        .store(dir, store_passphrase, cheap_store())
        .request_timeout(10s)
        .retry_policy(retry)
        .send_queue_options(queue);
    auto client = builder.build(io.get_executor());
    if (!client) throw std::runtime_error(client.error().chain_text());
    return std::move(*client);
  }

  // Unlike build(), this defaults to short retry delays of 10 to 100 ms, so a retried request
  // costs little time.
  Client login(const std::string& name, const std::filesystem::path& dir, SendQueueOptions queue = {},
               http::RetryPolicy retry = {.first_delay = 10ms, .max_delay = 100ms}) {
    Client client = build(dir, queue, retry);
    auto status = run_coroutine(io, client.login_password(name, name + "-password", "Test PC"));
    if (!status) throw std::runtime_error(status.error().chain_text());
    return client;
  }

  // The path is relative to the client API prefix, and its variable segments must already be
  // escaped by the caller. Errors are returned rather than thrown, so a test can assert on them.
  Result<boost::json::value> call(Client& client, http::Method method, std::string path,
                                  boost::json::object body = {}) {
    http::MatrixRequest request{.method = method, .path = "/_matrix/client/v3" + path, .body = std::move(body)};
    return run_coroutine(io, client.http().request(std::move(request)));
  }

  // Alice's room, which Bob has joined.
  std::string shared_room(Client& alice, Client& bob) {
    // The public_chat preset lets Bob join without an invitation.
    auto created = call(alice, http::Method::post, "/createRoom", {{"preset", "public_chat"}, {"name", "Lounge"}});
    if (!created) throw std::runtime_error(created.error().chain_text());
    std::string room_id(created->at("room_id").as_string());
    if (auto joined = call(bob, http::Method::post, "/join/" + http::path_segment(room_id)); !joined)
      throw std::runtime_error(joined.error().chain_text());
    return room_id;
  }

  // Goes straight to the HTTP layer instead of through send_message, so there is no transaction id
  // of the client's own to follow; the returned event id identifies the message.
  std::string send_raw(Client& client, const std::string& room_id, const std::string& body) {
    // Both clients share the counter, giving "raw1", "raw2" and so on. A reused transaction id
    // from the same device would count as a retransmission and create no second event.
    auto answer = call(client, http::Method::put,
                       "/rooms/" + http::path_segment(room_id) + "/send/m.room.message/raw" + std::to_string(++txn_),
                       {{"msgtype", "m.text"}, {"body", body}});
    if (!answer) throw std::runtime_error(answer.error().chain_text());
    return std::string(answer->at("event_id").as_string());
  }

  // Without a filter the server's default timeline limit applies; the tests that need a truncated
  // timeline pass an inline JSON filter.
  void sync(Client& client, std::optional<std::string> filter = std::nullopt) {
    auto status = run_coroutine(io, client.sync_once({.filter = std::move(filter)}));
    if (!status) throw std::runtime_error(status.error().chain_text());
  }

  std::shared_ptr<timeline::Timeline> open(Client& client, const std::string& room_id) {
    auto timeline = run_coroutine(io, client.timeline(room_id));
    if (!timeline) throw std::runtime_error(timeline.error().chain_text());
    return *timeline;
  }

  // The batches published so far, without waiting for more.
  std::vector<Batch> pending(runtime::BroadcastReceiver<Batch>& batches) {
    std::vector<Batch> out;
    for (;;) {
      std::optional<runtime::BroadcastItem<Batch>> item;
      boost::asio::cancellation_signal cancel;
      // Each turn starts one receive whose result lands in the local item; if no batch is ready,
      // the coroutine stays suspended and item stays empty.
      boost::asio::co_spawn(
          io, [&]() -> boost::asio::awaitable<void> { item.emplace(co_await batches.recv()); },
          boost::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
      // An io_context that ran out of work is stopped, and poll() would return at once without
      // this restart. poll() runs just the handlers that are ready and does not wait.
      io.restart();
      io.poll();
      // The suspended receive refers to locals of this function, so it is cancelled and given
      // another poll to unwind before they go out of scope.
      if (!item) {
        cancel.emit(boost::asio::cancellation_type::all);
        io.restart();
        io.poll();
        return out;
      }
      // Anything other than a batch also ends the collection, and what was gathered until then is
      // returned.
      if (!std::holds_alternative<Batch>(*item)) return out;
      out.push_back(std::get<Batch>(std::move(*item)));
    }
  }

  // The limit of 50 rounds keeps a timeline that never reports its start from looping forever.
  // Pages of 7 make the longer histories take several rounds: 25 missing messages need at least
  // four.
  void paginate_to_start(timeline::Timeline& timeline) {
    for (int page = 0; page < 50; ++page) {
      auto reached = run_coroutine(io, timeline.paginate_back(7));
      if (!reached) throw std::runtime_error(reached.error().chain_text());
      if (*reached) return;
    }
    // FAIL returns from this helper alone; the calling test continues with its own checks.
    FAIL() << "the start was not reached";
  }

  boost::asio::io_context io;
  homeserver::Homeserver server;
  TempDir alice_dir, bob_dir;
  int txn_ = 0;
};

TEST_F(RoomTimelineTest, LocalEchoTurnsIntoTheRemoteEchoInPlace) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room = shared_room(alice, bob);
  sync(alice);
  auto timeline = open(alice, room);
  auto subscription = timeline->subscribe();
  // This copy changes through the published diffs alone, so its comparison with the timeline's
  // items at the end shows that the diffs describe every change.
  std::vector<TimelineItem> list = subscription.items;

  auto txn = run_coroutine(io, alice.send_message(room, {{"msgtype", "m.text"}, {"body", "hello there"}}));
  ASSERT_TRUE(txn) << txn.error().chain_text();
  auto sent = pending(subscription.batches);
  ASSERT_FALSE(sent.empty());
  // The first change is the echo itself, added at the end.
  ASSERT_EQ(sent.front().size(), 1u);
  // An addition at the end may be published in either of two forms, and both are accepted.
  const auto* append = std::get_if<timeline::VectorDiff<TimelineItem>::Append>(&sent.front().front().change);
  const auto* push = std::get_if<timeline::VectorDiff<TimelineItem>::PushBack>(&sent.front().front().change);
  ASSERT_TRUE(append != nullptr || push != nullptr);
  for (const auto& batch : sent)
    timeline::apply_diffs(list, batch);
  // send_message returns the transaction id, which is also the id of the echo's item.
  const auto echo_index = index_of(list, *txn);
  ASSERT_TRUE(echo_index);
  EXPECT_TRUE(list[*echo_index].event()->is_local_echo);

  // The remote echo takes the echo's place: only in-place changes (receipts may move as well), one of them there.
  sync(alice);
  bool replaced = false;
  for (const auto& batch : pending(subscription.batches)) {
    for (const auto& diff : batch) {
      // Set neither inserts nor removes, so positions do not shift and echo_index stays valid
      // through all these batches.
      const auto* set = std::get_if<timeline::VectorDiff<TimelineItem>::Set>(&diff.change);
      ASSERT_NE(set, nullptr) << "only in-place changes are expected";
      if (set->index == *echo_index && !set->value.event()->is_local_echo) replaced = true;
    }
    timeline::apply_diffs(list, batch);
  }
  EXPECT_TRUE(replaced);
  EXPECT_EQ(list, timeline->items());
  const auto& item = list[*echo_index];
  // The item keeps the transaction id as its identity; the server's id appears separately in
  // event_id.
  EXPECT_EQ(item.id, *txn);
  EXPECT_FALSE(item.event()->is_local_echo);
  EXPECT_TRUE(item.event()->event_id);
  EXPECT_EQ(bodies(list), std::vector<std::string>{"hello there"});

  // Bob sees it once.
  sync(bob);
  EXPECT_EQ(bodies(open(bob, room)->items()), std::vector<std::string>{"hello there"});
}

TEST_F(RoomTimelineTest, UnsentMessagesAreSentAfterARestart) {
  // One attempt per layer, so that the server's failures end the attempts at once.
  const SendQueueOptions once{.max_attempts = 1, .first_delay = 10ms, .max_delay = 10ms};
  const http::RetryPolicy no_retry{.max_attempts = 1};
  std::optional<Session> session;
  std::string room;
  {
    Client alice = login("alice", alice_dir.path(), once, no_retry);
    Client bob = login("bob", bob_dir.path());
    room = shared_room(alice, bob);
    sync(alice);
    // Just PUT requests below this path fail, and a count of 100 is far more than the two sends
    // use up.
    server.inject_fault({.path_prefix = "/_matrix/client/v3/rooms/",
                         .method = "PUT",
                         .count = 100,
                         .status = 503,
                         .errcode = "M_UNKNOWN"});
    // Success here means that the message was queued, not delivered: it holds although the server
    // answers each send with 503.
    for (const char* body : {"first", "second"})
      ASSERT_TRUE(run_coroutine(io, alice.send_message(room, {{"msgtype", "m.text"}, {"body", body}})));
    // Nobody holds the room's timeline, and many others are opened meanwhile: its unsent echoes stay.
    for (int other = 0; other < 12; ++other)
      open(alice, "!elsewhere" + std::to_string(other) + ":localhost");
    const auto items = open(alice, room)->items();
    EXPECT_EQ(bodies(items), (std::vector<std::string>{"first", "second"}));
    for (const auto& item : items)
      if (item.event() && item.event()->is_local_echo) {
        // A send that used up its single attempt stays in the list, marked as failed, instead of
        // vanishing.
        EXPECT_EQ(item.event()->send_state.kind, timeline::SendState::Kind::failed);
      }
    // The session must outlive this block, at whose end the first client is destroyed before a
    // second one opens the same store directory.
    session = alice.session();
  }
  server.clear_faults();

  // Built and restored rather than logged in, since a new login would be a new device and not a
  // restart of the old one.
  Client alice = build(alice_dir.path(), once, no_retry);
  ASSERT_TRUE(alice.restore_session(*session));
  // run() returns when no work is left on the context, so the stored messages have had their
  // attempt before the sync fetches the result.
  io.restart();
  io.run();
  sync(alice);
  const auto items = open(alice, room)->items();
  EXPECT_EQ(bodies(items), (std::vector<std::string>{"first", "second"}));
  for (const auto& item : items)
    if (item.event()) {
      EXPECT_FALSE(item.event()->is_local_echo);
    }
}

TEST_F(RoomTimelineTest, ARestartedClientShowsTheCachedEventsBeforeAnySync) {
  std::optional<Session> session;
  std::string room;
  {
    Client alice = login("alice", alice_dir.path());
    Client bob = login("bob", bob_dir.path());
    room = shared_room(alice, bob);
    send_raw(bob, room, "kept one");
    sync(alice);
    // Fed while nobody has it open.
    send_raw(bob, room, "kept two");
    sync(alice);
    session = alice.session();
  }
  Client alice = build(alice_dir.path());
  ASSERT_TRUE(alice.restore_session(*session));
  // Counted after the restore, so the equality below shows that opening the timeline itself made
  // no request.
  const auto served = server.requests_served();
  EXPECT_EQ(bodies(open(alice, room)->items()), (std::vector<std::string>{"kept one", "kept two"}));
  EXPECT_EQ(server.requests_served(), served);
}

TEST_F(RoomTimelineTest, BackPaginationReachesTheStart) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room = shared_room(alice, bob);
  std::vector<std::string> sent;
  for (int i = 0; i < 30; ++i)
    sent.push_back("message " + std::to_string(i)), send_raw(bob, room, sent.back());
  // The 30 messages are newer than the room's creation events, so a limit of 5 brings exactly the
  // last five messages.
  sync(alice, R"({"room":{"timeline":{"limit":5}}})");
  auto timeline = open(alice, room);
  EXPECT_EQ(bodies(timeline->items()).size(), 5u);
  EXPECT_FALSE(timeline->reached_start());

  paginate_to_start(*timeline);
  EXPECT_TRUE(timeline->reached_start());
  const auto items = timeline->items();
  // Comparing whole lists checks order as well as completeness, oldest first.
  EXPECT_EQ(bodies(items), sent);
  ASSERT_FALSE(items.empty());
  // The index test comes first because std::get throws when the item is not a virtual one.
  EXPECT_TRUE(items.front().kind.index() == 1 &&
              std::holds_alternative<timeline::TimelineStart>(std::get<timeline::VirtualItem>(items.front().kind)));
  // Checks all items, including state events and virtual items that bodies() leaves out.
  std::set<std::string> ids;
  for (const auto& item : items)
    EXPECT_TRUE(ids.insert(item.id).second) << item.id;
}

TEST_F(RoomTimelineTest, RedactionAndEditShowInPlace) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room = shared_room(alice, bob);
  const std::string kept = send_raw(alice, room, "typo hree");
  const std::string removed = send_raw(alice, room, "oops");
  sync(alice);
  auto timeline = open(alice, room);
  const auto before = timeline->items();
  const auto kept_index = index_of(before, kept);
  const auto removed_index = index_of(before, removed);
  ASSERT_TRUE(kept_index && removed_index);

  // The outer body is the fallback for clients that do not know edits; the timeline must show the
  // text from m.new_content.
  ASSERT_TRUE(
      run_coroutine(io, alice.send_message(room, {{"msgtype", "m.text"},
                                                  {"body", "* typo here"},
                                                  {"m.new_content", {{"msgtype", "m.text"}, {"body", "typo here"}}},
                                                  {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", kept}}}})));
  ASSERT_TRUE(run_coroutine(io, alice.redact(room, removed, std::string("mistake"))));
  sync(alice);
  const auto after = timeline->items();
  // Equal positions mean that neither change moved its target or put a new item ahead of it.
  ASSERT_EQ(index_of(after, kept), kept_index);
  ASSERT_EQ(index_of(after, removed), removed_index);
  const auto* edited = std::get_if<timeline::Message>(&after[*kept_index].event()->content);
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(edited->body, "typo here");
  EXPECT_TRUE(edited->edited);
  EXPECT_TRUE(std::holds_alternative<timeline::Redacted>(after[*removed_index].event()->content));
  // The edit adds no message of its own, and the redacted one has lost its body, so one text
  // remains.
  EXPECT_EQ(bodies(after), std::vector<std::string>{"typo here"});
}

TEST_F(RoomTimelineTest, ReadReceiptsAreDeduplicated) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room = shared_room(alice, bob);
  send_raw(bob, room, "one");
  send_raw(bob, room, "two");
  sync(alice);

  // The server's request count is what reveals whether a receipt was really sent: one more request
  // the first time, none for the repeat.
  auto served = server.requests_served();
  ASSERT_TRUE(run_coroutine(io, alice.send_read_receipt(room)));
  EXPECT_EQ(server.requests_served(), served + 1);
  // Nothing new since: no second receipt.
  served = server.requests_served();
  ASSERT_TRUE(run_coroutine(io, alice.send_read_receipt(room)));
  EXPECT_EQ(server.requests_served(), served);

  // A newer event gets the receipt, which the next sync shows on it.
  const std::string third = send_raw(bob, room, "three");
  sync(alice);
  ASSERT_TRUE(run_coroutine(io, alice.send_read_receipt(room)));
  sync(alice);
  const auto items = open(alice, room)->items();
  // Compares event_id rather than the item's id; virtual items have no event and must be skipped
  // first.
  const auto on_third = std::find_if(items.begin(), items.end(), [&](const TimelineItem& item) {
    return item.event() && item.event()->event_id == third;
  });
  ASSERT_NE(on_third, items.end());
  EXPECT_TRUE(on_third->event()->read_receipts.contains("@alice:localhost"));

  // Another device whose newest event already carries the user's receipt (known from its sync) sends nothing.
  TempDir other;
  Client again = login("alice", other.path());
  sync(again);
  // Taken after the login and the sync, whose own requests must not count.
  served = server.requests_served();
  ASSERT_TRUE(run_coroutine(io, again.send_read_receipt(room)));
  EXPECT_EQ(server.requests_served(), served);
}

TEST_F(RoomTimelineTest, LimitedSyncGapIsFilledWithoutDuplicatesOrHoles) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room = shared_room(alice, bob);
  const std::string filter = R"({"room":{"timeline":{"limit":10}}})";
  std::vector<std::string> sent;
  for (int i = 0; i < 5; ++i)
    sent.push_back("before " + std::to_string(i)), send_raw(bob, room, sent.back());
  // Five messages fit into the limit of 10, so the timeline starts out holding all of them.
  sync(alice, filter);
  auto timeline = open(alice, room);
  for (int i = 0; i < 25; ++i)
    sent.push_back("while away " + std::to_string(i)), send_raw(bob, room, sent.back());
  // Of the 25 new messages the limit lets through the newest 10, leaving 15 between them and the
  // five already known.
  sync(alice, filter);
  const auto newest = bodies(timeline->items());
  // At least the 10 new messages must show, but fewer than all 30; whether the older five are
  // visible beyond the gap is left open.
  ASSERT_GE(newest.size(), 10u);
  EXPECT_LT(newest.size(), sent.size()) << "the sync was expected to leave a gap";
  EXPECT_EQ(newest.back(), sent.back());

  paginate_to_start(*timeline);
  const auto items = timeline->items();
  // The 15 missing messages must land between the two known parts, each once and in order.
  EXPECT_EQ(bodies(items), sent);
  std::set<std::string> ids;
  for (const auto& item : items)
    EXPECT_TRUE(ids.insert(item.id).second) << item.id;
}

TEST_F(RoomTimelineTest, LeavingShowsInTheTimeline) {
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  const std::string room = shared_room(alice, bob);
  sync(bob);
  auto timeline = open(bob, room);
  ASSERT_TRUE(call(bob, http::Method::post, "/rooms/" + http::path_segment(room) + "/leave"));
  // The filter asks for rooms the user has left to be included in the answer.
  sync(bob, R"({"room":{"include_leave":true}})");
  const auto items = timeline->items();
  ASSERT_FALSE(items.empty());
  // The departure must be the very last item, with no virtual item after it.
  ASSERT_NE(items.back().event(), nullptr);
  const auto* left = std::get_if<timeline::MembershipEvent>(&items.back().event()->content);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->user_id, "@bob:localhost");
  EXPECT_EQ(left->change, timeline::MembershipChange::left);
}

TEST_F(RoomTimelineTest, AttachmentUploadAndDownload) {
  Client alice = login("alice", alice_dir.path());
  // The zero byte and the 255 would expose any step that treats the data as text or stops at a
  // terminator.
  const Bytes file{'a', 't', 't', 0, 1, 2, 255};
  auto created = call(alice, http::Method::post, "/createRoom", {{"preset", "public_chat"}});
  ASSERT_TRUE(created) << created.error().chain_text();
  sync(alice);
  auto content = run_coroutine(
      io, alice.upload(std::string(created->at("room_id").as_string()), file, "application/octet-stream", "blob.bin"));
  ASSERT_TRUE(content) << content.error().chain_text();
  // In an encrypted room the content would carry a "file" object with the key; this room is
  // unencrypted, so the address stands directly under "url".
  EXPECT_FALSE(content->contains("file"));
  auto uri = media::parse_mxc_uri(content->at("url").as_string());
  ASSERT_TRUE(uri) << uri.error().chain_text();
  auto downloaded = run_coroutine(io, alice.download(*uri));
  ASSERT_TRUE(downloaded) << downloaded.error().chain_text();
  EXPECT_EQ(*downloaded, file);
}

}  // namespace
}  // namespace zirk::matrix::client
