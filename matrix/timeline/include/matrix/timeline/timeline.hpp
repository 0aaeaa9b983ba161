#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "matrix/room/room.hpp"
#include "matrix/store/store.hpp"
#include "matrix/sync/event.hpp"
#include "matrix/sync/response.hpp"
#include "matrix/timeline/diff.hpp"
#include "matrix/timeline/item.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/mutex.hpp"

namespace zirk::matrix::timeline {

using Batch = std::vector<VectorDiff<TimelineItem>>;

// One page of a room's history, as /messages gives it going backwards.
struct HistoryPage {
  // Newest first.
  std::vector<sync::Event> events;
  // The token to ask for the page before this one; absent when the server has nothing older.
  std::optional<std::string> end;
  // Member events of the page's senders (lazy-loaded members), used for their profiles.
  std::vector<sync::Event> state;
};

// Reads a room's history backwards from `from` (the live end when absent). Implemented over the HTTP client.
class HistoryFetcher {
 public:
  virtual ~HistoryFetcher() = default;
  virtual boost::asio::awaitable<Result<HistoryPage>> messages_backward(std::string room_id,
                                                                        std::optional<std::string> from,
                                                                        std::uint16_t limit) = 0;
};

struct DecryptedEvent {
  // The plaintext event: at least `type` and `content`.
  boost::json::object event;
  EncryptionInfo info;
};

// Decrypts m.room.encrypted events; implemented by the crypto layer. An error means "not now": the item shows as
// undecryptable until `retry_decryption` succeeds.
class Decryptor {
 public:
  virtual ~Decryptor() = default;
  virtual Result<DecryptedEvent> decrypt(const sync::Event& encrypted) = 0;
};

struct TimelineConfig {
  std::string room_id;
  std::string own_user_id;
  std::shared_ptr<HistoryFetcher> fetcher;
  // Optional: without one, encrypted events stay undecryptable.
  std::shared_ptr<Decryptor> decryptor;
  // Optional: the event cache. Synchronous; open the timeline off the interface thread.
  std::shared_ptr<store::Store> store;
  // Batches kept for a slow subscriber; one that falls further behind gets Lagged and subscribes again.
  std::size_t batch_capacity = 256;
};

struct Subscription {
  std::vector<TimelineItem> items;
  runtime::BroadcastReceiver<Batch> batches;
};

namespace detail {
struct State;
}

// The live timeline of one room, as its readers see it: the list of items, with every change published as one batch
// of diffs. Safe to use from several threads. What feeds it (sync chunks, local echoes, decryption results) is the
// owner's side, `TimelineController`.
class Timeline : public std::enable_shared_from_this<Timeline> {
 public:
  virtual ~Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // The current items and the batches that follow them, taken together so that none is missed.
  Subscription subscribe();
  std::vector<TimelineItem> items() const;

  // Pages back by up to `count` events, first into the newest gap a limited sync left. True once the start of the
  // room's history has been reached (and no gap remains). Keeps the timeline alive until the page is in.
  boost::asio::awaitable<Result<bool>> paginate_back(std::uint16_t count);
  bool reached_start() const;

 protected:
  explicit Timeline(std::unique_ptr<detail::State> state);
  std::unique_ptr<detail::State> state_;

 private:
  runtime::AsyncMutex paging_;
};

// The feeding side of a timeline, kept by whoever owns it (the client): sync chunks, history, local echoes and
// decryption results go in here. Hand readers the `Timeline` it is, never this.
// With a store, feed it every sync chunk of its room; while no timeline of the room is open, give the chunks to
// `cache_sync` instead, so that the cache stays whole.
class TimelineController final : public Timeline {
 public:
  // Shows the cached events of the room at once, when a store is given.
  static Result<std::shared_ptr<TimelineController>> open(TimelineConfig config);
  // Empties the room's event cache, within the caller's transaction.
  static Status remove_cache(store::Writer& writer, std::string_view room_id);
  // Writes a sync chunk of a room whose timeline is not open into its event cache, within the caller's transaction,
  // as the open timeline would have.
  static Status cache_sync(store::Writer& writer, std::string_view room_id, const sync::Timeline& chunk);
  // Hands `visit` the room's cached events from the newest back, until it returns true or the cache ends. Each page
  // is read in a transaction of its own and visited after it, so that `visit` may use the store (to decrypt).
  static Status visit_cache_backwards(store::Store& store, std::string_view room_id,
                                      const std::function<bool(const sync::Event&)>& visit);

  // A room's timeline section from /sync, with the room as this sync left it (for sender profiles).
  void apply_sync(const sync::Timeline& chunk, const room::Room& room);
  // An m.receipt event from the room's ephemeral section.
  void apply_receipts(const sync::Event& receipt_event);
  // The event of the room's m.fully_read account data.
  void set_fully_read(std::string event_id);

  // Local echoes, driven by the send queue. `content` is the event content about to be sent.
  void add_local_echo(std::string transaction_id, std::string event_type, boost::json::object content);
  Status mark_sent(const std::string& transaction_id, std::string event_id);
  Status mark_failed(const std::string& transaction_id, std::string error);
  Status remove_local_echo(const std::string& transaction_id);

  // Tries again to decrypt undecryptable items, only those of the given Megolm sessions when some are named.
  void retry_decryption(const std::set<std::string>& session_ids = {});

 private:
  using Timeline::Timeline;
};

}  // namespace zirk::matrix::timeline
