#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "matrix/client/encryption.hpp"
#include "matrix/http/matrix_http.hpp"
#include "matrix/room/account_state.hpp"
#include "matrix/send_queue/send_queue.hpp"
#include "matrix/store/store.hpp"
#include "matrix/sync/response.hpp"
#include "matrix/timeline/timeline.hpp"

namespace zirk::matrix::client::detail {

// The client's room timelines, loaded on demand: a room's timeline stays in memory while someone holds it, while
// it shows a local echo that is not yet sent, or while it is among the few opened most recently. Every sync chunk of
// a joined or left room goes to its loaded timeline, or else straight into its event cache, so that a timeline
// opened later shows the room's history as it came. Also where the send queue's local echoes go.
// Its mutex is the timelines' lock of the client's lock order (client.hpp).
class RoomTimelines : public send_queue::LocalEchoSink {
 public:
  // Calls `read` with the room as the syncs so far left it (null when unknown), under the client's state lock.
  using RoomReader =
      std::function<void(const std::string& room_id, const std::function<void(const room::Room*)>& read)>;

  // Without `encryption`, encrypted events show as undecryptable.
  RoomTimelines(std::shared_ptr<http::MatrixHttp> http, std::shared_ptr<store::Store> store,
                std::shared_ptr<Encryption> encryption, RoomReader read_room);

  // Timelines are opened only once the account is known.
  void set_own_user(std::string user_id);

  // The room's timeline: the loaded one, or one opened with its cached events. Reads the store.
  Result<std::shared_ptr<timeline::TimelineController>> get(const std::string& room_id);

  // How many timelines are in memory.
  std::size_t loaded_count();

  // Lets go of a forgotten room's timeline.
  void forget(const std::string& room_id);

  // Feeds the timeline chunks of joined and left rooms, and the joined rooms' receipts and fully-read markers, of an
  // applied response. Called with the client's state lock held.
  void apply(const sync::Response& response, const room::AccountState& account);

  // Tries again to decrypt the undecryptable items of the loaded timelines, only those of the given Megolm sessions
  // when some are named.
  void retry_decryption(const std::set<std::string>& session_ids);

  // An event of the timeline with where it stands among the room's remote events, larger being newer: counted from
  // an anchor event fixed at the first look, so that paging older history in does not move it.
  struct Positioned {
    std::string event_id;
    std::int64_t position = 0;
  };
  // The newest remote event shown, if any.
  std::optional<Positioned> newest_event(const std::string& room_id);
  // The event carrying the user's own read receipt, if it is shown.
  std::optional<Positioned> own_receipt(const std::string& room_id);

  void add_local_echo(const std::string& room_id, const std::string& txn_id, const std::string& event_type,
                      const boost::json::object& content) override;
  void mark_sent(const std::string& room_id, const std::string& txn_id, const std::string& event_id) override;
  void mark_failed(const std::string& room_id, const std::string& txn_id, const Error& error) override;
  void remove_local_echo(const std::string& room_id, const std::string& txn_id) override;

 private:
  // Timelines opened most recently, kept loaded after their last holder lets go.
  static constexpr std::size_t recent_capacity = 8;

  // The loaded timeline, if any. Holds mutex_.
  std::shared_ptr<timeline::TimelineController> loaded(const std::string& room_id);
  // Opens the room's timeline from the cache, with the receipts and fully-read marker `room` holds.
  Result<std::shared_ptr<timeline::TimelineController>> open(const std::string& room_id, const room::Room* room,
                                                             const std::string& own_user_id);
  // Writes the chunks of rooms without a loaded timeline into their event caches, in one transaction.
  void cache_closed(const std::vector<std::pair<const std::string*, const sync::Timeline*>>& closed);
  // Makes the timeline the most recently used. Holds mutex_.
  void keep_recent(const std::shared_ptr<timeline::TimelineController>& timeline, const std::string& room_id);
  std::shared_ptr<timeline::TimelineController> get_for_echo(const std::string& room_id);
  // Lets the room's timeline go once none of its echoes is waiting to be sent.
  void release_echo(const std::string& room_id, const std::string& txn_id);
  // The last event that matches.
  std::optional<Positioned> last_where(const std::string& room_id,
                                       const std::function<bool(const timeline::EventItem&)>& match);

  std::shared_ptr<timeline::HistoryFetcher> fetcher_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Encryption> encryption_;
  RoomReader read_room_;

  std::mutex mutex_;
  std::string own_user_id_;
  std::map<std::string, std::weak_ptr<timeline::TimelineController>, std::less<>> loaded_;
  // Most recent first.
  std::deque<std::pair<std::string, std::shared_ptr<timeline::TimelineController>>> recent_;
  struct Echoes {
    std::shared_ptr<timeline::TimelineController> timeline;
    std::set<std::string> txn_ids;
  };
  std::map<std::string, Echoes, std::less<>> echoes_;
  std::map<std::string, std::string, std::less<>> anchors_;
};

}  // namespace zirk::matrix::client::detail
