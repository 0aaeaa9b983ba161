/*
 * Runs a SendQueue against a Homeserver object and checks what the server stores, what the
 * local-echo sink is told and what survives a restart. The fixture logs in a user, creates a room
 * and opens a temporary store; a test then opens a queue over them, often with injected faults,
 * and enqueues events. Outcomes arrive from the worker pool, so a test waits on the sink before it
 * reads the server's view. A restart is imitated by destroying the queue and opening another one
 * over the same, still open store with a fresh sink.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "homeserver/homeserver.hpp"
#include "matrix/send_queue/send_queue.hpp"
#include "runtime/runtime.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::matrix::send_queue {
namespace {

using boost::asio::awaitable;
using homeserver::Fault;

// Runs a coroutine on the worker pool and waits for its value.
template <class T>
T block_on(awaitable<T> task) {
  // The lambdas below hold this promise and the task by reference; that works because get() keeps
  // this frame alive until a value or an exception has been delivered. Call it from a test thread,
  // since it would block a pool worker.
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(
      boost::asio::make_strand(runtime::executor()),
      [&]() -> awaitable<void> { promise.set_value(co_await std::move(task)); },
      [&](std::exception_ptr failure) {
        // On normal completion `failure` is null and the promise already has its value; setting it
        // a second time would throw.
        if (failure) promise.set_exception(failure);
      });
  return future.get();
}

// Records what the queue reports, one line per call.
class RecordingSink : public LocalEchoSink {
 public:
  // The unnamed first argument is dropped in all four overrides, so recorded lines from different
  // rooms differ only by their transaction ids.
  void add_local_echo(const std::string&, const std::string& txn_id, const std::string& event_type,
                      const boost::json::object& content) override {
    push("echo " + txn_id + " " + event_type + " " + boost::json::serialize(content));
  }
  void mark_sent(const std::string&, const std::string& txn_id, const std::string& event_id) override {
    push("sent " + txn_id + " " + event_id);
  }
  void mark_failed(const std::string&, const std::string& txn_id, const Error& error) override {
    push("failed " + txn_id + " " + error.chain_text());
  }
  void remove_local_echo(const std::string&, const std::string& txn_id) override { push("removed " + txn_id); }

  // Returns a copy taken under the lock, because the queue may append from another thread while a
  // test walks the lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The calls about one event, in order.
  std::vector<std::string> about(const std::string& txn_id) {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      // Keeps only the first word of a matching line: "sent t7 $abc" asked about "t7" yields
      // "sent".
      if (line.find(" " + txn_id) != std::string::npos) out.push_back(line.substr(0, line.find(' ')));
    }
    return out;
  }
  // Waits (bounded, so that a fault ends the test instead of hanging it) until `count` calls ended an event.
  bool wait_outcomes(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Recounts from the first line at each wake-up, so outcomes that came in before the wait count
    // too. `count` is therefore a total since this sink was created, not a number of further
    // outcomes. Lines starting with "removed" do not count, and a timeout returns false.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      std::size_t done = 0;
      for (const std::string& line : lines_) {
        if (line.starts_with("sent ") || line.starts_with("failed ")) ++done;
      }
      return done >= count;
    });
  }
  std::string event_id_of(const std::string& txn_id) {
    for (const std::string& line : lines()) {
      // The prefix is "sent " (5 characters), the id and one space, hence 6 plus the id's length:
      // for "t7" the event id starts at index 8. Without a sent line the result is empty.
      if (line.starts_with("sent " + txn_id + " ")) return line.substr(6 + txn_id.size());
    }
    return {};
  }

 private:
  void push(std::string line) {
    {
      // The inner scope releases the mutex before notify_all, so a woken waiter does not block on
      // it straight away.
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Stands in for the end-to-end encryption machine, which lives elsewhere: it "encrypts" by wrapping the event.
class FakeEncryptor : public RoomEventEncryptor {
 public:
  explicit FakeEncryptor(bool works) : works_(works) {}
  bool is_encrypted(const std::string&) override { return true; }
  // With `works_` false the failure comes back as an error Result, not as an exception. Otherwise
  // both the original type and the content move inside "ciphertext", and the outer type changes,
  // which lets tests tell the two forms apart on the server.
  awaitable<Result<OutgoingEvent>> encrypt(std::string, OutgoingEvent event) override {
    if (!works_) co_return Error("no session with the room's devices");
    boost::json::object content;
    content["algorithm"] = "fake.wrapped";
    content["ciphertext"] = event.event_type + " " + boost::json::serialize(event.content);
    co_return OutgoingEvent{"m.room.encrypted", std::move(content)};
  }

 private:
  bool works_;
};

// A boost::json object keeps insertion order, and one test compares the serialized text, so
// "msgtype" has to be set before "body".
boost::json::object text(const std::string& body) {
  boost::json::object content;
  content["msgtype"] = "m.text";
  content["body"] = body;
  return content;
}

class SendQueueTest : public ::testing::Test {
 protected:
  // Each step needs the one before it: the server must run before it has a user, the login gives
  // the token, and the room can only be created once the client carries that token.
  void SetUp() override {
    ASSERT_TRUE(server.start());
    auto user = server.create_user("alice", "secret");
    ASSERT_TRUE(user);
    auto token = server.login(*user, "DEVICE");
    ASSERT_TRUE(token);
    // The queue retries by itself; one attempt per request here shows that it does.
    http = std::make_shared<http::MatrixHttp>(http::Client::create(runtime::executor()).value(), server.base_url(),
                                              http::RetryPolicy{.max_attempts = 1});
    http->set_tokens(http::SessionTokens{*token, std::nullopt});
    auto created = request(http::Method::post, "/_matrix/client/v3/createRoom", boost::json::object());
    room_id = std::string(created.at("room_id").as_string());

    // The very low Argon2id cost replaces the 64 MiB default because every test creates a new
    // store and would otherwise pay for a full key derivation.
    auto stores = store::open_stores(dir.path(), "passphrase", {.kdf = {.opslimit = 1, .memlimit = 8192}});
    ASSERT_TRUE(stores) << stores.error().chain_text();
    store = stores->client;
  }
  // The queue goes first, as it still uses the server and the store. The store is released before
  // the `dir` member deletes the folder under it.
  void TearDown() override {
    queue.reset();
    server.stop();
    store.reset();
  }

  // Uses the same client as the queue, so these calls also raise the server's request count. A
  // failure is recorded without ending the test and yields a null JSON value, on which a later
  // at() throws.
  boost::json::value request(http::Method method, std::string path, boost::json::object body = {}) {
    http::MatrixRequest request;
    request.method = method;
    request.path = std::move(path);
    if (method != http::Method::get) request.body = boost::json::value(std::move(body));
    auto answer = block_on(http->request(std::move(request)));
    EXPECT_TRUE(answer) << answer.error().chain_text();
    return answer ? *answer : boost::json::value();
  }

  // Callers reset an earlier queue before calling this. The assignment at the end would destroy
  // the old one only after the new one had opened, leaving both working on one store for a while.
  void open(SendQueueOptions options = fast, std::shared_ptr<RoomEventEncryptor> encryptor = nullptr) {
    // A new sink for each queue means that lines seen after a restart can only come from the new
    // queue.
    sink = std::make_shared<RecordingSink>();
    auto opened = SendQueue::open(runtime::executor(), http, store, sink, options, std::move(encryptor));
    ASSERT_TRUE(opened) << opened.error().chain_text();
    queue = std::move(*opened);
  }

  // Returns once the queue has accepted the event, which says nothing about its delivery. The
  // transaction id is empty on failure.
  std::string enqueue(const std::string& body) {
    auto txn = block_on(queue->enqueue(room_id, "m.room.message", text(body)));
    EXPECT_TRUE(txn) << txn.error().chain_text();
    return txn ? *txn : std::string();
  }

  std::string room_path() const { return "/_matrix/client/v3/rooms/" + http::path_segment(room_id); }

  // The room's events as the server has them, oldest first.
  std::vector<boost::json::object> server_events(const std::string& type = "m.room.message") {
    boost::json::value page = request(http::Method::get, room_path() + "/messages?dir=b&limit=100");
    std::vector<boost::json::object> out;
    for (const boost::json::value& event : page.at("chunk").as_array()) {
      // dir=b pages backwards from the newest event, so inserting at the front restores the order:
      // c, b, a becomes a, b, c. The page stops at 100 events of all types, room state included,
      // which a test must stay below.
      if (event.at("type").as_string() == type) out.insert(out.begin(), event.as_object());
    }
    return out;
  }
  // Only fits rooms whose messages still have a "body"; at() throws for a redacted one.
  std::vector<std::string> server_bodies() {
    std::vector<std::string> out;
    for (const boost::json::object& event : server_events())
      out.emplace_back(event.at("content").at("body").as_string());
    return out;
  }

  // So many attempts at no more than 20 ms apart keep an event retrying for as long as a test
  // holds a fault, yet let it out quickly once the fault is cleared.
  static constexpr SendQueueOptions fast{
      .max_attempts = 1000, .first_delay = std::chrono::milliseconds(5), .max_delay = std::chrono::milliseconds(20)};

  // Members are destroyed in reverse order, so the queue goes before the sink and store it uses,
  // and the store before its folder.
  homeserver::Homeserver server;
  std::shared_ptr<http::MatrixHttp> http;
  std::string room_id;
  zirk::testing::TempDir dir{"zirk-send-queue"};
  std::shared_ptr<store::Store> store;
  std::shared_ptr<RecordingSink> sink;
  std::unique_ptr<SendQueue> queue;
};

TEST_F(SendQueueTest, SentEventComesBackInSyncWithItsTransactionId) {
  open();
  std::string txn = enqueue("hello");
  ASSERT_FALSE(txn.empty());
  ASSERT_TRUE(sink->wait_outcomes(1));
  EXPECT_EQ(sink->about(txn), (std::vector<std::string>{"echo", "sent"}));
  // The first line must be the echo, since the user sees the message before the server has
  // answered.
  EXPECT_EQ(sink->lines().front(), "echo " + txn + " m.room.message {\"msgtype\":\"m.text\",\"body\":\"hello\"}");
  std::string event_id = sink->event_id_of(txn);

  boost::json::value sync = request(http::Method::get, "/_matrix/client/v3/sync");
  const boost::json::array& timeline = sync.at("rooms").at("join").at(room_id).at("timeline").at("events").as_array();
  auto found = std::find_if(timeline.begin(), timeline.end(), [&](const boost::json::value& event) {
    return event.at("event_id").as_string() == event_id;
  });
  ASSERT_NE(found, timeline.end());
  // The server hands the transaction id back to the sending device; a client uses it to match the
  // synced event with its local echo instead of showing the message twice.
  EXPECT_EQ(found->at("unsigned").at("transaction_id").as_string(), txn);
  EXPECT_EQ(found->at("content").at("body").as_string(), "hello");

  // Nothing is left in the store once the server has the event.
  queue.reset();
  open();
  EXPECT_TRUE(sink->lines().empty());
}

TEST_F(SendQueueTest, TransactionIdsAreUniqueAndOrderIsKeptPerRoom) {
  auto created = request(http::Method::post, "/_matrix/client/v3/createRoom", boost::json::object());
  std::string other_room(created.at("room_id").as_string());
  open();
  // Two rooms filled from two tasks at once: each room keeps its own order.
  std::vector<std::string> txns;
  // The two fills run on separate strands and may append at the same moment.
  std::mutex txns_mutex;
  auto fill = [&](std::string room, std::string prefix) -> awaitable<bool> {
    for (int i = 0; i < 6; ++i) {
      auto txn = co_await queue->enqueue(room, "m.room.message", text(prefix + std::to_string(i)));
      if (!txn) co_return false;
      // Locked only after the co_await and released at the end of each round: a std::mutex held
      // across a suspension could be unlocked on another thread.
      std::lock_guard lock(txns_mutex);
      txns.push_back(*txn);
    }
    co_return true;
  };
  // block_on blocks its caller, so the second room needs its own thread; otherwise the rooms would
  // be filled one after the other.
  auto other = std::async(std::launch::async, [&] { return block_on(fill(other_room, "other ")); });
  EXPECT_TRUE(block_on(fill(room_id, "message ")));
  EXPECT_TRUE(other.get());
  // Two rooms with six events each make 12 outcomes.
  ASSERT_TRUE(sink->wait_outcomes(12));
  // std::unique only finds neighbouring duplicates, hence the sort.
  std::sort(txns.begin(), txns.end());
  EXPECT_EQ(std::unique(txns.begin(), txns.end()), txns.end());
  EXPECT_EQ(server_bodies(),
            (std::vector<std::string>{"message 0", "message 1", "message 2", "message 3", "message 4", "message 5"}));
  // server_bodies() reads whichever room `room_id` names, so the fixture is pointed at the second
  // room.
  room_id = other_room;
  EXPECT_EQ(server_bodies(),
            (std::vector<std::string>{"other 0", "other 1", "other 2", "other 3", "other 4", "other 5"}));
}

TEST_F(SendQueueTest, RestartSendsWhatWasLeftInOrder) {
  // The server is down: the queue keeps retrying and the events stay queued.
  server.inject_fault(
      Fault{.path_prefix = "/_matrix/client/v3/rooms/", .method = "PUT", .count = 1000000, .status = 503});
  open();
  std::string first = enqueue("first");
  std::string second = enqueue("second");
  // The queue is destroyed before the faults are cleared, so it has no chance to deliver; whatever
  // arrives later was sent by the second queue from the store.
  queue.reset();

  server.clear_faults();
  open();
  ASSERT_TRUE(sink->wait_outcomes(2));
  // The restored events are echoed again under the ids that the first queue gave out.
  EXPECT_EQ(sink->about(first), (std::vector<std::string>{"echo", "sent"}));
  EXPECT_EQ(sink->about(second), (std::vector<std::string>{"echo", "sent"}));
  EXPECT_EQ(server_bodies(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(SendQueueTest, TooManyRequestsWaitsAsTheServerAsks) {
  // A back-off of an hour: only the server's retry_after_ms lets the event out within the test.
  SendQueueOptions slow{.max_attempts = 5,
                        .first_delay = std::chrono::hours(1),
                        .max_delay = std::chrono::hours(1),
                        .max_retry_after = std::chrono::seconds(60)};
  // Two refusals leave the third of five attempts to succeed, after about 20 ms of waiting. Had
  // the queue used its own back-off, wait_outcomes would give up after 30 seconds.
  server.inject_fault(Fault{.path_prefix = "/_matrix/client/v3/rooms/",
                            .method = "PUT",
                            .count = 2,
                            .status = 429,
                            .errcode = "M_LIMIT_EXCEEDED",
                            .retry_after_ms = 10});
  open(slow);
  std::string txn = enqueue("patient");
  ASSERT_TRUE(sink->wait_outcomes(1));
  EXPECT_EQ(sink->about(txn), (std::vector<std::string>{"echo", "sent"}));
  EXPECT_EQ(server_bodies(), std::vector<std::string>{"patient"});
}

TEST_F(SendQueueTest, TransientFailuresEndInFailedAfterTheLastAttemptButStayQueued) {
  // The count equals the max_attempts set below: the third failure ends the event and also uses up
  // the fault, so the reopened queue meets a working server. With a count of 2 the third attempt
  // would succeed.
  server.inject_fault(Fault{.path_prefix = "/_matrix/client/v3/rooms/", .method = "PUT", .count = 3, .status = 502});
  SendQueueOptions options = fast;
  options.max_attempts = 3;
  open(options);
  std::string txn = enqueue("later");
  ASSERT_TRUE(sink->wait_outcomes(1));
  EXPECT_EQ(sink->about(txn), (std::vector<std::string>{"echo", "failed"}));
  // This GET shares the fault's path prefix but gets through because the fault matches PUT only.
  EXPECT_TRUE(server_bodies().empty());

  queue.reset();
  open();
  ASSERT_TRUE(sink->wait_outcomes(1));
  EXPECT_EQ(sink->about(txn), (std::vector<std::string>{"echo", "sent"}));
}

TEST_F(SendQueueTest, RefusedEventFailsForGoodAndTheQueueMovesOn) {
  // The single fault hits the event enqueued first, because a room's events go out in order.
  server.inject_fault(Fault{.path_prefix = "/_matrix/client/v3/rooms/",
                            .method = "PUT",
                            .count = 1,
                            .status = 403,
                            .errcode = "M_FORBIDDEN"});
  open();
  std::string refused = enqueue("refused");
  std::string next = enqueue("next");
  ASSERT_TRUE(sink->wait_outcomes(2));
  EXPECT_EQ(sink->about(refused), (std::vector<std::string>{"echo", "failed"}));
  EXPECT_EQ(sink->about(next), (std::vector<std::string>{"echo", "sent"}));
  auto lines = sink->lines();
  auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("failed"); });
  ASSERT_NE(failed, lines.end());
  EXPECT_NE(failed->find("M_FORBIDDEN"), std::string::npos) << *failed;

  // After a restart the refused event shows as failed again and is not sent.
  queue.reset();
  open();
  // Checked without waiting, so open() has to report stored events, with their failed state,
  // before it returns.
  EXPECT_EQ(sink->about(refused), (std::vector<std::string>{"echo", "failed"}));
  Status cancelled = block_on(queue->cancel(room_id, refused));
  EXPECT_TRUE(cancelled) << cancelled.error().chain_text();
  // Cancelling also works on an event that has already failed, and is how it leaves the store for
  // good, as the next reopening confirms.
  EXPECT_EQ(sink->about(refused), (std::vector<std::string>{"echo", "failed", "removed"}));
  EXPECT_EQ(server_bodies(), std::vector<std::string>{"next"});

  queue.reset();
  open();
  EXPECT_TRUE(sink->lines().empty());
}

TEST_F(SendQueueTest, EventTooLargeForTheServerFails) {
  open();
  // The body alone is 71680 bytes, above Matrix's limit of 65536 bytes for a whole event.
  std::string txn = enqueue(std::string(70 * 1024, 'x'));
  ASSERT_TRUE(sink->wait_outcomes(1));
  EXPECT_EQ(sink->about(txn), (std::vector<std::string>{"echo", "failed"}));
  EXPECT_NE(sink->lines().back().find("M_TOO_LARGE"), std::string::npos) << sink->lines().back();
}

TEST_F(SendQueueTest, QueuedEventsCanBeCancelledSentOnesCannot) {
  // The first event is held in its retries while the others wait behind it.
  server.inject_fault(
      Fault{.path_prefix = "/_matrix/client/v3/rooms/", .method = "PUT", .count = 1000000, .status = 503});
  open();
  // Taken before the first enqueue, so that any rise in the count is an attempt by the queue.
  std::size_t before = server.requests_served();
  std::string first = enqueue("first");
  std::string second = enqueue("second");
  std::string third = enqueue("third");

  // Once the server has seen an attempt, the first event is being sent and cannot be taken back.
  while (server.requests_served() == before)
    std::this_thread::yield();
  // The 503 fault keeps the first event in its retries, and it counts as being sent for that whole
  // time, also between two attempts.
  Status busy = block_on(queue->cancel(room_id, first));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().chain_text(), "cancelling the event: the event is being sent");

  Status cancelled = block_on(queue->cancel(room_id, second));
  EXPECT_TRUE(cancelled) << cancelled.error().chain_text();
  // Deleting a local echo that has not gone out takes it out of the queue instead of redacting.
  Status redacted = block_on(queue->redact(room_id, third, std::nullopt));
  EXPECT_TRUE(redacted) << redacted.error().chain_text();
  // The second event has already left the queue, so cancelling it again is an error and not a
  // silent success.
  EXPECT_FALSE(block_on(queue->cancel(room_id, second)));

  server.clear_faults();
  // One outcome is enough: the two removed events never end in "sent" or "failed".
  ASSERT_TRUE(sink->wait_outcomes(1));
  EXPECT_EQ(sink->about(first), (std::vector<std::string>{"echo", "sent"}));
  EXPECT_EQ(sink->about(second), (std::vector<std::string>{"echo", "removed"}));
  EXPECT_EQ(sink->about(third), (std::vector<std::string>{"echo", "removed"}));
  // Once sent, the event is no longer queued, so the error differs from the earlier "being sent".
  Status late = block_on(queue->cancel(room_id, first));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().chain_text(), "cancelling the event: no queued event with this transaction id");
  EXPECT_EQ(server_bodies(), std::vector<std::string>{"first"});

  queue.reset();
  open();
  EXPECT_TRUE(sink->lines().empty());
}

TEST_F(SendQueueTest, ReadReceiptsOnlyMoveForward) {
  open();
  std::vector<std::string> events;
  for (const char* body : {"one", "two", "three", "four"}) {
    // Events are placed on the server directly, so the queue has nothing to send and the request
    // counts below come from receipts alone.
    auto id = server.inject_event(room_id, "@alice:localhost", "m.room.message", text(body));
    ASSERT_TRUE(id);
    events.push_back(*id);
  }
  // Returns how many requests one receipt caused. The index doubles as the event's position in the
  // timeline, which the queue compares to decide whether a receipt moves forward.
  auto sends = [&](std::size_t index) {
    std::size_t before = server.requests_served();
    Status sent = block_on(queue->send_read_receipt(room_id, events[index], static_cast<std::int64_t>(index)));
    EXPECT_TRUE(sent) << sent.error().chain_text();
    return server.requests_served() - before;
  };
  EXPECT_EQ(sends(1), 1u);
  EXPECT_EQ(sends(1), 0u);  // the same event again
  EXPECT_EQ(sends(0), 0u);  // an older one

  // A failed receipt does not count as sent.
  server.inject_fault(Fault{.path_prefix = room_path() + "/receipt/", .method = "POST", .count = 1, .status = 500});
  Status failed = block_on(queue->send_read_receipt(room_id, events[2], 2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain().front(), "sending read receipt");
  // One request shows that the failure left the mark at position 1; had it moved to 2, this call
  // would send nothing.
  EXPECT_EQ(sends(2), 1u);

  // A receipt the user already has from elsewhere is not sent again.
  queue->note_read_receipt(room_id, 3);
  // The noted position 3 raised the mark without a request, so the server still has the receipt on
  // events[2], as the sync below verifies.
  EXPECT_EQ(sends(3), 0u);

  boost::json::value sync = request(http::Method::get, "/_matrix/client/v3/sync");
  std::string receipts = boost::json::serialize(sync.at("rooms").at("join").at(room_id).at("ephemeral"));
  EXPECT_NE(receipts.find(events[2]), std::string::npos) << receipts;
  EXPECT_EQ(receipts.find(events[3]), std::string::npos) << receipts;
}

TEST_F(SendQueueTest, RedactsASentEventWithAReason) {
  open();
  std::string txn = enqueue("oops");
  ASSERT_TRUE(sink->wait_outcomes(1));
  std::string event_id = sink->event_id_of(txn);
  Status redacted = block_on(queue->redact(room_id, event_id, "typo"));
  ASSERT_TRUE(redacted) << redacted.error().chain_text();

  boost::json::value event = request(http::Method::get, room_path() + "/event/" + http::path_segment(event_id));
  // Redacting an m.room.message strips its whole content; the reason survives only in the
  // redaction event attached under "unsigned".
  EXPECT_TRUE(event.at("content").as_object().empty());
  EXPECT_EQ(event.at("unsigned").at("redacted_because").at("content").at("reason").as_string(), "typo");

  // This id names neither a queued event nor one on the server; the error must carry the queue's
  // own context as its outermost entry.
  Status unknown = block_on(queue->redact(room_id, "$missing", std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain().front(), "redacting the event");
}

TEST_F(SendQueueTest, EncryptedRoomGetsOnlyTheEncryptedEvent) {
  open(fast, std::make_shared<FakeEncryptor>(true));
  std::string txn = enqueue("secret");
  ASSERT_TRUE(sink->wait_outcomes(1));
  EXPECT_EQ(sink->about(txn), (std::vector<std::string>{"echo", "sent"}));
  // The local echo shows the clear text; the server gets the encrypted event only.
  EXPECT_NE(sink->lines().front().find("\"body\":\"secret\""), std::string::npos);
  // The default filter is m.room.message, so an empty result means no clear-text event reached the
  // room.
  EXPECT_TRUE(server_events().empty());
  auto encrypted = server_events("m.room.encrypted");
  ASSERT_EQ(encrypted.size(), 1u);
  EXPECT_EQ(encrypted[0].at("content").at("algorithm").as_string(), "fake.wrapped");
}

TEST_F(SendQueueTest, EventThatCannotBeEncryptedIsNeverSentInTheClear) {
  open(fast, std::make_shared<FakeEncryptor>(false));
  std::string txn = enqueue("secret");
  ASSERT_TRUE(sink->wait_outcomes(1));
  EXPECT_EQ(sink->about(txn), (std::vector<std::string>{"echo", "failed"}));
  // Both types are checked: neither a fallback to clear text nor a half-made encrypted event may
  // arrive.
  EXPECT_TRUE(server_events().empty());
  EXPECT_TRUE(server_events("m.room.encrypted").empty());
}

}  // namespace
}  // namespace zirk::matrix::send_queue
