#include "matrix/send_queue/send_queue.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/try.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace zirk::matrix::send_queue {

using boost::asio::awaitable;

namespace {

// Queued events: group = room id, key = transaction id. The room index lets a restart find the rooms with queued
// events, since the store lists entries only within a group.
constexpr std::string_view items_ns = "send_queue";
constexpr std::string_view rooms_ns = "send_queue_rooms";
constexpr std::string_view rooms_group = "rooms";

enum class ItemState { queued, sending, failed };

struct Item {
  std::int64_t seq = 0;
  std::string txn_id;
  OutgoingEvent event;
  ItemState state = ItemState::queued;
  // Set for an event that failed for good: it is kept, and reported failed again after a restart.
  std::string failure;
};

std::string new_txn_id() {
  // 128 random bits: unique per device without any bookkeeping.
  std::random_device random;
  std::array<std::uint32_t, 4> words{random(), random(), random(), random()};
  std::string out;
  for (std::uint32_t word : words) {
    std::array<char, 9> hex{};
    std::snprintf(hex.data(), hex.size(), "%08x", word);
    out += hex.data();
  }
  return out;
}

std::string item_json(const Item& item) {
  boost::json::object object;
  object["seq"] = item.seq;
  object["type"] = item.event.event_type;
  object["content"] = item.event.content;
  if (!item.failure.empty()) object["failed"] = item.failure;
  return boost::json::serialize(object);
}

// Reads a stored item; an unreadable one is dropped.
std::optional<Item> parse_item(const store::Entry& entry) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(entry.value, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const boost::json::object& object = value.get_object();
  const boost::json::value* seq = object.if_contains("seq");
  const boost::json::value* type = object.if_contains("type");
  const boost::json::value* content = object.if_contains("content");
  if (!seq || !seq->is_int64() || !type || !type->is_string() || !content || !content->is_object()) return std::nullopt;
  Item item;
  item.seq = seq->get_int64();
  item.txn_id = entry.key;
  item.event = OutgoingEvent{std::string(type->get_string()), content->get_object()};
  if (const boost::json::value* failed = object.if_contains("failed"); failed && failed->is_string()) {
    item.failure = std::string(failed->get_string());
    item.state = ItemState::failed;
  }
  return item;
}

Status store_item(store::Store& store, const std::string& room_id, const Item& item) {
  std::string value = item_json(item);
  return store.write([&](store::Writer& writer) -> Status {
    if (auto put = writer.put(items_ns, room_id, item.txn_id, value); !put) return put;
    return writer.put(rooms_ns, rooms_group, room_id, "");
  });
}

Status forget_item(store::Store& store, const std::string& room_id, const std::string& txn_id) {
  return store.write([&](store::Writer& writer) -> Status {
    if (auto removed = writer.remove(items_ns, room_id, txn_id); !removed) return removed;
    auto left = ZIRK_TRY(writer.entries(items_ns, room_id));
    if (left.empty()) return writer.remove(rooms_ns, rooms_group, room_id);
    return Status{};
  });
}

// Every stored item by room, oldest first.
Result<std::map<std::string, std::vector<Item>>> load_items(store::Store& store) {
  return store.read([](const store::Reader& reader) -> Result<std::map<std::string, std::vector<Item>>> {
    auto rooms = ZIRK_TRY(reader.entries(rooms_ns, rooms_group));
    std::map<std::string, std::vector<Item>> out;
    for (const store::Entry& room : rooms) {
      auto entries = ZIRK_TRY(reader.entries(items_ns, room.key));
      std::vector<Item> items;
      for (const store::Entry& entry : entries) {
        if (auto item = parse_item(entry)) items.push_back(std::move(*item));
      }
      std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.seq < b.seq; });
      if (!items.empty()) out.emplace(room.key, std::move(items));
    }
    return out;
  });
}

// Runs a request as a task of its own and waits for it. When the waiting task is aborted, the request is left to
// finish by itself instead of being cancelled: Asio 1.81 hands a cancellation over to the HTTP client's strand
// through a handler that the request's completion may already have freed.
awaitable<Result<boost::json::value>> request_shielded(std::shared_ptr<http::MatrixHttp> http,
                                                       http::MatrixRequest request) {
  auto run = [](std::shared_ptr<http::MatrixHttp> client,
                http::MatrixRequest sent) -> awaitable<Result<boost::json::value>> {
    auto answer = co_await client->request(std::move(sent));
    co_return answer;
  };
  auto executor = co_await boost::asio::this_coro::executor;
  runtime::JoinHandle<Result<boost::json::value>> task =
      runtime::spawn(executor, run(std::move(http), std::move(request)));
  task.detach();
  ZIRK_CO_TRY(auto joined, co_await task.join());
  co_return std::move(joined);
}

Result<std::string> event_id_of(const boost::json::value& answer) {
  if (const boost::json::object* object = answer.if_object()) {
    if (const boost::json::value* id = object->if_contains("event_id");
        id && id->is_string() && !id->get_string().empty())
      return std::string(id->get_string());
  }
  return Error("the server's answer has no event_id");
}

}  // namespace

struct RoomQueue {
  std::vector<Item> items;  // by seq
  bool worker_running = false;
  std::uint64_t worker_generation = 0;
  std::optional<runtime::JoinHandle<void>> worker;
};

struct SendQueue::Shared {
  boost::asio::any_io_executor executor;
  std::shared_ptr<http::MatrixHttp> http;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<LocalEchoSink> sink;
  SendQueueOptions options;
  std::shared_ptr<RoomEventEncryptor> encryptor;

  std::mutex mutex;
  std::map<std::string, RoomQueue> rooms;
  std::map<std::string, std::int64_t> receipts;
  std::int64_t next_seq = 0;
  bool closed = false;

  // Held around every sink call, so that none happens once the queue is destroyed.
  std::mutex sink_mutex;
  bool sink_closed = false;

  template <class F>
  void report(F&& call) {
    std::lock_guard lock(sink_mutex);
    if (!sink_closed) call(*sink);
  }

  Item* find(RoomQueue& room, const std::string& txn_id) {
    auto it = std::find_if(room.items.begin(), room.items.end(), [&](const Item& i) { return i.txn_id == txn_id; });
    return it == room.items.end() ? nullptr : &*it;
  }
  void erase(RoomQueue& room, const std::string& txn_id) {
    std::erase_if(room.items, [&](const Item& i) { return i.txn_id == txn_id; });
  }
};

namespace {

using Shared = SendQueue::Shared;

// Sends one event, retrying while the failure may pass. The error of the last attempt when it does not go out.
awaitable<Result<std::string>> send_event(std::shared_ptr<Shared> shared, std::string room_id, Item item) {
  OutgoingEvent event = std::move(item.event);
  if (shared->encryptor && shared->encryptor->is_encrypted(room_id)) {
    ZIRK_CO_TRY_CONTEXT(auto encrypted, "encrypting the event",
                        co_await shared->encryptor->encrypt(room_id, std::move(event)));
    event = std::move(encrypted);
  }
  http::MatrixRequest request;
  request.method = http::Method::put;
  request.path = http::room_path(room_id) + "/send/" + http::path_segment(event.event_type) + "/" +
                 http::path_segment(item.txn_id);
  request.body = boost::json::value(std::move(event.content));

  const SendQueueOptions& options = shared->options;
  std::chrono::milliseconds backoff = options.first_delay;
  for (int attempt = 1;; ++attempt) {
    auto answer = co_await request_shielded(shared->http, request);
    if (answer) co_return event_id_of(*answer);
    Error failure = std::move(answer).error();
    if (attempt >= options.max_attempts || !http::is_transient(failure)) co_return failure;
    std::chrono::milliseconds wait = backoff;
    if (failure.matrix && failure.matrix->retry_after_ms) {
      if (*failure.matrix->retry_after_ms > options.max_retry_after.count()) co_return failure;
      wait = std::chrono::milliseconds(*failure.matrix->retry_after_ms);
    }
    backoff = std::min(backoff * 2, options.max_delay);
    co_await runtime::sleep(wait);
  }
}

// Sends the room's queued events one at a time, oldest first, and ends when none is left.
awaitable<void> run_room(std::shared_ptr<Shared> shared, std::string room_id) {
  for (;;) {
    std::optional<Item> next;
    {
      std::lock_guard lock(shared->mutex);
      RoomQueue& room = shared->rooms[room_id];
      for (Item& item : room.items) {
        if (item.state != ItemState::queued) continue;
        item.state = ItemState::sending;
        next = item;
        break;
      }
      if (!next) {
        room.worker_running = false;
        co_return;
      }
    }
    auto sent = co_await send_event(shared, room_id, *next);
    if (!sent && sent.error().transport == TransportKind::cancelled) co_return;

    if (sent) {
      // Once the server has the event it must not come back after a restart; should forgetting it fail, the
      // resend after a restart carries the same transaction id and the server answers with the same event.
      auto forget = [&] { return forget_item(*shared->store, room_id, next->txn_id); };
      (void)co_await runtime::spawn_blocking(forget);
      {
        std::lock_guard lock(shared->mutex);
        shared->erase(shared->rooms[room_id], next->txn_id);
      }
      shared->report([&](LocalEchoSink& sink) { sink.mark_sent(room_id, next->txn_id, *sent); });
      continue;
    }

    Error failure = std::move(sent).error().context("sending the event");
    if (!http::is_transient(failure)) {
      // Kept as failed, so that a restart shows it again instead of sending it again (should storing the mark
      // fail, a restart tries the event once more).
      next->failure = failure.chain_text();
      auto keep = [&] { return store_item(*shared->store, room_id, *next); };
      (void)co_await runtime::spawn_blocking(keep);
    }
    {
      std::lock_guard lock(shared->mutex);
      if (Item* item = shared->find(shared->rooms[room_id], next->txn_id)) {
        item->state = ItemState::failed;
        item->failure = next->failure;
      }
    }
    shared->report([&](LocalEchoSink& sink) { sink.mark_failed(room_id, next->txn_id, failure); });
  }
}

// Starts the room's worker unless one runs. Called without the lock held: spawning may run the worker's first steps
// on this very thread, and they take the lock.
void ensure_worker(const std::shared_ptr<Shared>& shared, const std::string& room_id) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared->mutex);
    RoomQueue& room = shared->rooms[room_id];
    if (room.worker_running || shared->closed) return;
    room.worker_running = true;
    generation = ++room.worker_generation;
  }
  runtime::JoinHandle<void> worker = runtime::spawn(shared->executor, run_room(shared, room_id));
  std::lock_guard lock(shared->mutex);
  // A closed queue drops (aborts) the worker; a newer generation means this one has ended already.
  RoomQueue& room = shared->rooms[room_id];
  if (!shared->closed && room.worker_generation == generation) room.worker.emplace(std::move(worker));
}

}  // namespace

SendQueue::SendQueue(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<std::unique_ptr<SendQueue>> SendQueue::open(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<http::MatrixHttp> http,
                                                   std::shared_ptr<store::Store> store,
                                                   std::shared_ptr<LocalEchoSink> sink, SendQueueOptions options,
                                                   std::shared_ptr<RoomEventEncryptor> encryptor) {
  auto loaded = ZIRK_TRY_CONTEXT("loading the send queue", load_items(*store));
  auto shared = std::make_shared<Shared>();
  shared->executor = std::move(executor);
  shared->http = std::move(http);
  shared->store = std::move(store);
  shared->sink = std::move(sink);
  shared->options = options;
  shared->encryptor = std::move(encryptor);

  for (auto& [room_id, items] : loaded) {
    for (const Item& item : items) {
      shared->next_seq = std::max(shared->next_seq, item.seq + 1);
      shared->report([&, &room_id = room_id](LocalEchoSink& s) {
        s.add_local_echo(room_id, item.txn_id, item.event.event_type, item.event.content);
        if (item.state == ItemState::failed) s.mark_failed(room_id, item.txn_id, Error(item.failure));
      });
    }
    shared->rooms[room_id].items = std::move(items);
  }
  for (const auto& [room_id, items] : loaded)
    ensure_worker(shared, room_id);
  return std::unique_ptr<SendQueue>(new SendQueue(std::move(shared)));
}

SendQueue::~SendQueue() {
  {
    std::lock_guard lock(shared_->sink_mutex);
    shared_->sink_closed = true;
  }
  std::vector<runtime::JoinHandle<void>> workers;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    for (auto& [room_id, room] : shared_->rooms) {
      if (room.worker) workers.push_back(std::move(*room.worker));
      room.worker.reset();
    }
  }
  // Dropping the handles aborts the workers at their next await.
}

awaitable<Result<std::string>> SendQueue::enqueue(std::string room_id, std::string event_type,
                                                  boost::json::object content) {
  std::shared_ptr<Shared> shared = shared_;
  Item item;
  item.txn_id = new_txn_id();
  item.event = OutgoingEvent{std::move(event_type), std::move(content)};
  {
    std::lock_guard lock(shared->mutex);
    if (shared->closed) co_return Error("the send queue is closed");
    item.seq = shared->next_seq++;
  }
  auto persist = [&] { return store_item(*shared->store, room_id, item); };
  Status stored = co_await runtime::spawn_blocking(persist);
  if (!stored) co_return std::move(stored).error().context("queueing the event");

  // The echo goes out before the worker can see the item, so that it always precedes the item's outcome.
  shared->report([&](LocalEchoSink& sink) {
    sink.add_local_echo(room_id, item.txn_id, item.event.event_type, item.event.content);
  });
  std::string txn_id = item.txn_id;
  {
    std::lock_guard lock(shared->mutex);
    RoomQueue& room = shared->rooms[room_id];
    auto at = std::upper_bound(room.items.begin(), room.items.end(), item.seq,
                               [](std::int64_t seq, const Item& other) { return seq < other.seq; });
    room.items.insert(at, std::move(item));
  }
  ensure_worker(shared, room_id);
  co_return txn_id;
}

awaitable<Status> SendQueue::cancel(std::string room_id, std::string txn_id) {
  std::shared_ptr<Shared> shared = shared_;
  {
    std::lock_guard lock(shared->mutex);
    auto room = shared->rooms.find(room_id);
    Item* item = room == shared->rooms.end() ? nullptr : shared->find(room->second, txn_id);
    if (!item) co_return Error("no queued event with this transaction id").context("cancelling the event");
    if (item->state == ItemState::sending) co_return Error("the event is being sent").context("cancelling the event");
    shared->erase(room->second, txn_id);
  }
  auto forget = [&] { return forget_item(*shared->store, room_id, txn_id); };
  Status forgotten = co_await runtime::spawn_blocking(forget);
  shared->report([&](LocalEchoSink& sink) { sink.remove_local_echo(room_id, txn_id); });
  if (!forgotten) co_return std::move(forgotten).error().context("cancelling the event");
  co_return Status{};
}

awaitable<Status> SendQueue::redact(std::string room_id, std::string event_id, std::optional<std::string> reason) {
  bool queued = false;
  {
    std::lock_guard lock(shared_->mutex);
    auto room = shared_->rooms.find(room_id);
    queued = room != shared_->rooms.end() && shared_->find(room->second, event_id) != nullptr;
  }
  if (queued) {
    Status cancelled = co_await cancel(std::move(room_id), std::move(event_id));
    co_return cancelled;
  }
  boost::json::object body;
  if (reason) body["reason"] = *reason;
  http::MatrixRequest request;
  request.method = http::Method::put;
  request.path =
      http::room_path(room_id) + "/redact/" + http::path_segment(event_id) + "/" + http::path_segment(new_txn_id());
  request.body = boost::json::value(std::move(body));
  auto answer = co_await request_shielded(shared_->http, std::move(request));
  if (!answer) co_return std::move(answer).error().context("redacting the event");
  co_return Status{};
}

awaitable<Status> SendQueue::send_read_receipt(std::string room_id, std::string event_id, std::int64_t position) {
  std::shared_ptr<Shared> shared = shared_;
  std::optional<std::int64_t> previous;
  {
    std::lock_guard lock(shared->mutex);
    auto known = shared->receipts.find(room_id);
    if (known != shared->receipts.end()) {
      if (position <= known->second) co_return Status{};
      previous = known->second;
    }
    shared->receipts[room_id] = position;
  }
  http::MatrixRequest request;
  request.method = http::Method::post;
  request.path = http::room_path(room_id) + "/receipt/m.read/" + http::path_segment(event_id);
  request.body = boost::json::value(boost::json::object());
  request.retry_safe = true;
  auto answer = co_await request_shielded(shared->http, std::move(request));
  if (answer) co_return Status{};
  {
    // Not sent: let a later call try again, unless a newer receipt went out meanwhile.
    std::lock_guard lock(shared->mutex);
    auto known = shared->receipts.find(room_id);
    if (known != shared->receipts.end() && known->second == position) {
      if (previous)
        known->second = *previous;
      else
        shared->receipts.erase(known);
    }
  }
  co_return std::move(answer).error().context("sending read receipt");
}

void SendQueue::note_read_receipt(const std::string& room_id, std::int64_t position) {
  std::lock_guard lock(shared_->mutex);
  auto [it, inserted] = shared_->receipts.emplace(room_id, position);
  if (!inserted) it->second = std::max(it->second, position);
}

}  // namespace zirk::matrix::send_queue
