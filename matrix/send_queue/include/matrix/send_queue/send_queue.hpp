#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "matrix/http/matrix_http.hpp"
#include "matrix/store/store.hpp"

namespace zirk::matrix::send_queue {

// Where the send queue reports what becomes of the events it holds, so that the room's timeline can show them as
// local echoes. Calls come from the queue's own tasks, one at a time and never after the queue is destroyed. A
// sink must not call back into the queue from inside a call.
class LocalEchoSink {
 public:
  virtual ~LocalEchoSink() = default;
  // A queued event, to be shown at once as being sent.
  virtual void add_local_echo(const std::string& room_id, const std::string& txn_id, const std::string& event_type,
                              const boost::json::object& content) = 0;
  virtual void mark_sent(const std::string& room_id, const std::string& txn_id, const std::string& event_id) = 0;
  virtual void mark_failed(const std::string& room_id, const std::string& txn_id, const Error& error) = 0;
  // A queued event that was cancelled before it went out.
  virtual void remove_local_echo(const std::string& room_id, const std::string& txn_id) = 0;
};

// An event as it goes to the server.
struct OutgoingEvent {
  std::string event_type;
  boost::json::object content;
};

// Encrypts events for rooms with end-to-end encryption. An event of an encrypted room goes out only as what
// `encrypt` returns; when it fails, the event is marked failed and nothing is sent in the clear. Called from the
// queue's tasks, on any thread of its executor.
class RoomEventEncryptor {
 public:
  virtual ~RoomEventEncryptor() = default;
  virtual bool is_encrypted(const std::string& room_id) = 0;
  virtual boost::asio::awaitable<Result<OutgoingEvent>> encrypt(std::string room_id, OutgoingEvent event) = 0;
};

struct SendQueueOptions {
  // Attempts per event while the server or the network fails in a way that may pass (429, 5xx, no connection).
  int max_attempts = 6;
  // Back-off before the second attempt, doubled for each later one up to `max_delay`.
  std::chrono::milliseconds first_delay{std::chrono::seconds(1)};
  std::chrono::milliseconds max_delay{std::chrono::seconds(30)};
  // A server asking to wait longer than this (429 with retry_after_ms) fails the attempt series at once.
  std::chrono::milliseconds max_retry_after{std::chrono::seconds(60)};
};

// Sends the events of each room one after the other, in the order they were queued, with a transaction id each so
// that a repeated request cannot post an event twice. Queued events are kept in the store until the server has
// them, so a restart sends what was left; an event the server refused for good stays, marked failed, until it is
// cancelled. Also sends redactions and read receipts.
class SendQueue {
 public:
  struct Shared;

  // Loads what an earlier run left in the store, reports it to the sink (failed events as failed) and starts
  // sending it. Reads the store: call it off the interface thread.
  static Result<std::unique_ptr<SendQueue>> open(boost::asio::any_io_executor executor,
                                                 std::shared_ptr<http::MatrixHttp> http,
                                                 std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<LocalEchoSink> sink, SendQueueOptions options = {},
                                                 std::shared_ptr<RoomEventEncryptor> encryptor = nullptr);
  // Stops sending; nothing reaches the sink once it returns. Events not yet sent stay in the store.
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Stores the event, reports its local echo and returns its new transaction id; sending follows in the background.
  boost::asio::awaitable<Result<std::string>> enqueue(std::string room_id, std::string event_type,
                                                      boost::json::object content);
  // Takes a queued or failed event out of the queue. An event that is being sent, or is gone already, cannot be.
  boost::asio::awaitable<Status> cancel(std::string room_id, std::string txn_id);
  // Redacts an event on the server. Given the transaction id of an event still in the queue, cancels it instead.
  boost::asio::awaitable<Status> redact(std::string room_id, std::string event_id, std::optional<std::string> reason);

  // Sends a public read receipt ("m.read") for the event at `position` in the room's timeline (larger is newer),
  // unless the user's receipt is already at or after that position: then nothing is sent.
  boost::asio::awaitable<Status> send_read_receipt(std::string room_id, std::string event_id, std::int64_t position);
  // Records where the user's receipt already is (from another device or an earlier run), as seen in a sync.
  void note_read_receipt(const std::string& room_id, std::int64_t position);

 private:
  explicit SendQueue(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace zirk::matrix::send_queue
