#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/result.hpp"
#include "matrix/client/encryption.hpp"
#include "matrix/http/matrix_http.hpp"
#include "matrix/room/account_state.hpp"
#include "matrix/send_queue/send_queue.hpp"
#include "matrix/store/store.hpp"
#include "matrix/sync/response.hpp"
#include "matrix/timeline/timeline.hpp"

namespace zirk::matrix::client::detail {

// The client's room timelines, one per joined room, kept for the client's life once opened: a timeline with an
// event cache must see every sync chunk of its room, so each joined room's timeline is opened at its first chunk and
// fed from then on, open in the interface or not. Also where the send queue's local echoes go.
class RoomTimelines : public LocalEchoSink {
 public:
  // Without `encryption`, encrypted events show as undecryptable.
  RoomTimelines(std::shared_ptr<http::MatrixHttp> http, std::shared_ptr<store::Store> store,
                std::shared_ptr<Encryption> encryption);

  // Timelines are opened only once the account is known.
  void set_own_user(std::string user_id);

  // The room's timeline, opened (with its cached events) when it is not yet.
  Result<std::shared_ptr<timeline::Timeline>> get(const std::string& room_id);

  // Lets go of a forgotten room's timeline.
  void forget(const std::string& room_id);

  // Feeds the timeline chunks of joined and left rooms, and the joined rooms' receipts and fully-read markers, of an
  // applied response.
  void apply(const sync::Response& response, const room::AccountState& account);

  // Tries again to decrypt the undecryptable items of the open timelines, only those of the given Megolm sessions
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
  std::shared_ptr<timeline::Timeline> get_for_echo(const std::string& room_id);
  // Applies a sync chunk to the room's timeline, opening it when needed; none when it cannot be opened.
  std::shared_ptr<timeline::Timeline> feed(const std::string& room_id, const sync::Timeline& chunk,
                                           const room::AccountState& account);
  // The last event that matches.
  std::optional<Positioned> last_where(const std::string& room_id,
                                       const std::function<bool(const timeline::EventItem&)>& match);

  std::shared_ptr<timeline::HistoryFetcher> fetcher_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Encryption> encryption_;

  std::mutex mutex_;
  std::string own_user_id_;
  std::map<std::string, std::shared_ptr<timeline::Timeline>, std::less<>> timelines_;
  std::map<std::string, std::string, std::less<>> anchors_;
};

}  // namespace zirk::matrix::client::detail
