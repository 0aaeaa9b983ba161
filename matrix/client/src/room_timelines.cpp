/*
 * Finds or opens the timeline of a room and feeds the loaded ones with what a sync brings. A
 * timeline is remembered weakly; a short list of recently used ones and the local echoes still
 * under way keep some loaded without an outside holder. Sync chunks go to the loaded timeline or
 * else into the stored event cache, from which a later opening starts. The mutex guards the
 * bookkeeping and is not held while a timeline is opened or updated. It may be taken under the
 * client's state lock, so the state lock must not be requested while holding it.
 */
#include "room_timelines.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/try.hpp"
#include "matrix/api/timeline.hpp"

namespace zirk::matrix::client::detail {

namespace {

constexpr std::string_view log_target = "zirk::matrix::client";

// The queue reports only echoes it added, so a timeline that does not know one has lost track of it.
void warn_if_failed(const std::string& room_id, const Status& status) {
  if (!status)
    log::warn(log_target, "a local echo cannot be updated",
              {{"room", room_id}, {"error", status.error().chain_text()}});
}

// History from the cache that stays closed would otherwise go unnoticed: the room and the event say where to look.
void warn_of_undecryptable(const std::vector<timeline::TimelineItem>& cached, const std::string& room_id) {
  for (const auto& item : cached) {
    const timeline::EventItem* event = item.event();
    // Items without an event id are passed over, since the warning has to name the event.
    if (event == nullptr || !event->event_id || !std::holds_alternative<timeline::UnableToDecrypt>(event->content))
      continue;
    log::warn(log_target, "a cached event cannot be decrypted", {{"room", room_id}, {"event", *event->event_id}});
  }
}

// A timeline opened after the syncs that brought them shows the read receipts and the fully-read marker the room
// holds.
void show_read_markers(timeline::TimelineController& timeline, const room::Room& room, const std::string& own_user_id) {
  // Builds the content of an "m.receipt" event, so that stored receipts take the same way into the
  // timeline as synced ones. It nests event id, receipt type and user: a read receipt of @u on $e
  // with time 5 becomes {"$e": {"m.read": {"@u": {"ts": 5}}}}.
  boost::json::object content;
  auto add = [&](const std::string& user_id, room::ReceiptType type, std::string_view key) {
    auto receipt = room.receipt(user_id, type);
    if (!receipt) return;
    boost::json::object data;
    if (receipt->ts) data["ts"] = *receipt->ts;
    // Several users may have read up to the same event, so an entry made for an earlier one is
    // kept and added to; only a fresh null becomes an object.
    boost::json::value& by_type = content[receipt->event_id];
    if (!by_type.is_object()) by_type = boost::json::object();
    boost::json::value& users = by_type.as_object()[key];
    if (!users.is_object()) users = boost::json::object();
    users.as_object()[user_id] = std::move(data);
  };
  for (const auto& member : room.members())
    add(member.user_id, room::ReceiptType::read, "m.read");
  // Private receipts are sent only to the user they belong to, so there are none to look up for
  // other members.
  add(own_user_id, room::ReceiptType::read_private, "m.read.private");
  if (!content.empty()) {
    auto event = sync::Event::from_json(boost::json::object{{"type", "m.receipt"}, {"content", std::move(content)}},
                                        sync::EventShape::basic);
    if (event) timeline.apply_receipts(*event);
  }
  if (const auto* fully_read = room.account_data("m.fully_read"))
    if (const auto* id = fully_read->if_contains("event_id"); id != nullptr && id->is_string())
      timeline.set_fully_read(std::string(id->get_string()));
}

// Serves a timeline's requests for older history from the homeserver. It shares ownership of the
// HTTP client, so a timeline that outlives RoomTimelines can still fetch.
class ApiHistoryFetcher : public timeline::HistoryFetcher {
 public:
  explicit ApiHistoryFetcher(std::shared_ptr<http::MatrixHttp> http) : http_(std::move(http)) {}

  boost::asio::awaitable<Result<timeline::HistoryPage>> messages_backward(std::string room_id,
                                                                          std::optional<std::string> from,
                                                                          std::uint16_t limit) override {
    api::MessagesRequest request;
    request.room_id = std::move(room_id);
    request.from = std::move(from);
    request.limit = limit;
    // With lazy loading the server sends the member events that matter to this page along with it,
    // as `state`, which is why that is handed on with the chunk.
    request.filter = R"({"lazy_load_members":true})";
    ZIRK_CO_TRY(auto page, co_await api::get_messages(*http_, std::move(request)));
    co_return timeline::HistoryPage{std::move(page.chunk), std::move(page.end), std::move(page.state)};
  }

 private:
  std::shared_ptr<http::MatrixHttp> http_;
};

}  // namespace

RoomTimelines::RoomTimelines(std::shared_ptr<http::MatrixHttp> http, std::shared_ptr<store::Store> store,
                             std::shared_ptr<Encryption> encryption, RoomReader read_room)
    : fetcher_(std::make_shared<ApiHistoryFetcher>(std::move(http))),
      store_(std::move(store)),
      encryption_(std::move(encryption)),
      read_room_(std::move(read_room)) {}

// Until this is set to a non-empty id, open() refuses. Timelines already loaded keep the id they
// were opened with.
void RoomTimelines::set_own_user(std::string user_id) {
  std::lock_guard lock(mutex_);
  own_user_id_ = std::move(user_id);
}

Result<std::shared_ptr<timeline::TimelineController>> RoomTimelines::get(const std::string& room_id) {
  std::string own_user_id;
  {
    std::lock_guard lock(mutex_);
    if (auto timeline = loaded(room_id)) {
      keep_recent(timeline, room_id);
      return timeline;
    }
    own_user_id = own_user_id_;
  }
  // Opened under the client's state lock, so that no sync writes the room's cache meanwhile, and outside this
  // object's lock, so that reaching the loaded timelines never waits for a store read.
  std::optional<Result<std::shared_ptr<timeline::TimelineController>>> result;
  // The callback has to run before read_room_ returns, as the result is read unconditionally
  // afterwards. The room may be null; the timeline is then opened without read markers.
  read_room_(room_id, [&](const room::Room* room) {
    auto opened = open(room_id, room, own_user_id);
    if (!opened) {
      result.emplace(std::move(opened).error());
      return;
    }
    // The mutex is taken inside the state lock here, the same order as in apply(). Taking them the
    // other way round could deadlock.
    std::lock_guard lock(mutex_);
    // Another caller may have opened it meanwhile, from the same cache: theirs stays.
    auto timeline = loaded(room_id);
    if (!timeline) {
      timeline = std::move(*opened);
      loaded_.insert_or_assign(room_id, timeline);
    }
    keep_recent(timeline, room_id);
    result.emplace(std::move(timeline));
  });
  return std::move(*result);
}

std::size_t RoomTimelines::loaded_count() {
  std::lock_guard lock(mutex_);
  // Entries whose timeline is gone stay in the map until loaded() next looks the room up, so the
  // size of the map would count too many.
  return static_cast<std::size_t>(
      std::count_if(loaded_.begin(), loaded_.end(), [](const auto& entry) { return !entry.second.expired(); }));
}

// The caller holds the mutex, as this also erases an entry whose timeline is gone. The returned
// pointer keeps the timeline alive after the mutex is released.
std::shared_ptr<timeline::TimelineController> RoomTimelines::loaded(const std::string& room_id) {
  auto found = loaded_.find(room_id);
  if (found == loaded_.end()) return nullptr;
  auto timeline = found->second.lock();
  if (!timeline) loaded_.erase(found);
  return timeline;
}

Result<std::shared_ptr<timeline::TimelineController>> RoomTimelines::open(const std::string& room_id,
                                                                          const room::Room* room,
                                                                          const std::string& own_user_id) {
  if (own_user_id.empty()) return Error("opening the timeline of " + room_id + ": not logged in");
  timeline::TimelineConfig config{
      .room_id = room_id,
      .own_user_id = own_user_id,
      .fetcher = fetcher_,
      .decryptor = encryption_ ? encryption_->timeline_decryptor(room_id) : nullptr,
      .store = store_,
  };
  auto opened = ZIRK_TRY(timeline::TimelineController::open(std::move(config)));
  // Without encryption there is no decryptor, so encrypted events staying closed is expected and
  // not worth a warning.
  if (encryption_) warn_of_undecryptable(opened->items(), room_id);
  if (room != nullptr) show_read_markers(*opened, *room, own_user_id);
  return opened;
}

// The caller holds the mutex. Removing the timeline before adding it in front keeps it in the list
// once: with room for three, C B A becomes B C A when B is used, then D B C when D is. A timeline
// that drops out lives on only if something else holds it.
void RoomTimelines::keep_recent(const std::shared_ptr<timeline::TimelineController>& timeline,
                                const std::string& room_id) {
  std::erase_if(recent_, [&](const auto& entry) { return entry.second == timeline; });
  recent_.emplace_front(room_id, timeline);
  if (recent_.size() > recent_capacity) recent_.pop_back();
}

// A timeline held elsewhere survives this but gets no further syncs, because apply() finds
// timelines through `loaded_`; the next get() opens a new one. The stored cache is not touched.
void RoomTimelines::forget(const std::string& room_id) {
  std::lock_guard lock(mutex_);
  loaded_.erase(room_id);
  std::erase_if(recent_, [&](const auto& entry) { return entry.first == room_id; });
  if (auto found = echoes_.find(room_id); found != echoes_.end()) echoes_.erase(found);
  if (auto found = anchors_.find(room_id); found != anchors_.end()) anchors_.erase(found);
}

void RoomTimelines::apply(const sync::Response& response, const room::AccountState& account) {
  // Which rooms have a loaded timeline, decided at once. A closed room cannot be opened before this returns: opening
  // waits for the state lock the caller holds.
  std::map<std::string_view, std::shared_ptr<timeline::TimelineController>> open;
  std::vector<std::pair<const std::string*, const sync::Timeline*>> closed;
  {
    std::lock_guard lock(mutex_);
    auto sort = [&](const std::string& room_id, const sync::Timeline& chunk) {
      // Rooms missing from the account state are skipped entirely, which is what lets the loops
      // below dereference account.room() for the open ones.
      if (account.room(room_id) == nullptr) return;
      if (auto timeline = loaded(room_id))
        open.emplace(room_id, std::move(timeline));
      else
        closed.emplace_back(&room_id, &chunk);
    };
    for (const auto& [room_id, left] : response.leave)
      sort(room_id, left.timeline);
    for (const auto& [room_id, joined] : response.join)
      sort(room_id, joined.timeline);
  }
  // The chunk that ends a membership belongs to the room's history as well.
  for (const auto& [room_id, left] : response.leave)
    if (auto found = open.find(room_id); found != open.end())
      found->second->apply_sync(left.timeline, *account.room(room_id));
  for (const auto& [room_id, joined] : response.join) {
    auto found = open.find(room_id);
    if (found == open.end()) continue;
    auto& timeline = *found->second;
    // The events go in before the receipts and the marker, which may refer to an event this same
    // chunk brings.
    timeline.apply_sync(joined.timeline, *account.room(room_id));
    for (const sync::Event& event : joined.ephemeral)
      if (event.type() == "m.receipt") timeline.apply_receipts(event);
    for (const sync::Event& event : joined.account_data) {
      if (event.type() != "m.fully_read") continue;
      if (const auto* id = event.content().if_contains("event_id"); id != nullptr && id->is_string())
        timeline.set_fully_read(std::string(id->get_string()));
    }
  }
  if (!closed.empty()) cache_closed(closed);
}

// All chunks share one write, which stops at the first failure. If B fails among A, B and C, then
// C was never tried, so the second write empties all three rather than B alone.
void RoomTimelines::cache_closed(const std::vector<std::pair<const std::string*, const sync::Timeline*>>& closed) {
  Status cached = store_->write([&](store::Writer& writer) -> Status {
    for (const auto& [room_id, chunk] : closed)
      if (auto written = timeline::TimelineController::cache_sync(writer, *room_id, *chunk); !written)
        return std::move(written).context("caching the events of " + *room_id);
    return {};
  });
  if (cached) return;
  log::warn(log_target, "event cache write failed", {{"error", cached.error().chain_text()}});
  // A cache that missed a chunk would show a history with holes: those rooms start again from the next sync.
  Status cleared = store_->write([&](store::Writer& writer) -> Status {
    for (const auto& [room_id, chunk] : closed)
      if (auto removed = timeline::TimelineController::remove_cache(writer, *room_id); !removed) return removed;
    return {};
  });
  if (!cleared) log::warn(log_target, "emptying the event cache failed", {{"error", cleared.error().chain_text()}});
}

void RoomTimelines::retry_decryption(const std::set<std::string>& session_ids) {
  std::vector<std::shared_ptr<timeline::TimelineController>> open;
  {
    // Strong pointers are collected first, so that decryption runs without the mutex and no
    // timeline disappears meanwhile.
    std::lock_guard lock(mutex_);
    for (const auto& [room_id, weak] : loaded_)
      if (auto timeline = weak.lock()) open.push_back(std::move(timeline));
  }
  for (const auto& timeline : open)
    timeline->retry_decryption(session_ids);
}

// Gives the last matching event and its position relative to an anchor event, so that positions
// stay comparable when older history is added in front. With events a b c and anchor a, c is at 2;
// once x y come before them, c has index 4 and a has 2, so c is still at 2, and x is at -2.
std::optional<RoomTimelines::Positioned> RoomTimelines::last_where(
    const std::string& room_id, const std::function<bool(const timeline::EventItem&)>& match) {
  auto opened = get(room_id);
  if (!opened) return std::nullopt;
  const auto items = (*opened)->items();
  // Taken only after get(), which locks the mutex itself. It stays held while `match` runs, so
  // `match` must not call anything here that locks it.
  std::lock_guard lock(mutex_);
  auto anchor = anchors_.find(room_id);
  std::optional<std::int64_t> anchor_index;
  std::optional<std::int64_t> match_index;
  const std::string* match_id = nullptr;
  const std::string* first_event = nullptr;
  std::int64_t index = 0;
  for (const auto& item : items) {
    const timeline::EventItem* event = item.event();
    // Local echoes and items without an event id are not counted, so their coming and going does
    // not shift positions.
    if (event == nullptr || !event->event_id || event->is_local_echo) continue;
    if (first_event == nullptr) first_event = &*event->event_id;
    if (anchor != anchors_.end() && *event->event_id == anchor->second) anchor_index = index;
    if (match(*event)) {
      match_index = index;
      match_id = &*event->event_id;
    }
    ++index;
  }
  if (!match_index) return std::nullopt;
  if (!anchor_index) {
    // A new anchor (or a lost one, after the list was reset): the oldest remote event shown now.
    anchors_.insert_or_assign(room_id, *first_event);
    // A match means at least one event was counted, so `first_event` is set and has index 0.
    // Positions given out for an earlier anchor do not compare with the new ones.
    anchor_index = 0;
  }
  return Positioned{*match_id, *match_index - *anchor_index};
}

// Measured from the same anchor as own_receipt(): with the newest event at 5 and the receipt at 2,
// three remote events follow the receipt.
std::optional<RoomTimelines::Positioned> RoomTimelines::newest_event(const std::string& room_id) {
  return last_where(room_id, [](const timeline::EventItem&) { return true; });
}

std::optional<RoomTimelines::Positioned> RoomTimelines::own_receipt(const std::string& room_id) {
  // Copied in a scope of its own, because last_where() takes the mutex again.
  std::string own;
  {
    std::lock_guard lock(mutex_);
    own = own_user_id_;
  }
  return last_where(room_id, [&](const timeline::EventItem& event) { return event.read_receipts.contains(own); });
}

std::shared_ptr<timeline::TimelineController> RoomTimelines::get_for_echo(const std::string& room_id) {
  auto opened = get(room_id);
  if (opened) return *opened;
  log::warn(log_target, "a local echo has no timeline", {{"room", room_id}, {"error", opened.error().chain_text()}});
  return nullptr;
}

void RoomTimelines::release_echo(const std::string& room_id, const std::string& txn_id) {
  std::lock_guard lock(mutex_);
  auto found = echoes_.find(room_id);
  if (found == echoes_.end()) return;
  // The pin goes with the last transaction: with t1 and t2 pending, releasing t1 keeps the
  // timeline and releasing t2 lets it go. Unknown ids change nothing.
  found->second.txn_ids.erase(txn_id);
  if (found->second.txn_ids.empty()) echoes_.erase(found);
}

void RoomTimelines::add_local_echo(const std::string& room_id, const std::string& txn_id, const std::string& event_type,
                                   const boost::json::object& content) {
  auto timeline = get_for_echo(room_id);
  if (!timeline) return;
  {
    // An echo shows until it is sent or given up, whoever holds the timeline.
    std::lock_guard lock(mutex_);
    auto& pinned = echoes_[room_id];
    pinned.timeline = timeline;
    pinned.txn_ids.insert(txn_id);
  }
  timeline->add_local_echo(txn_id, event_type, content);
}

// The echo is updated before its pin is released; the other way round, the timeline could be gone
// and be reopened without the echo. The release happens even if the update fails, so the pin does
// not stay behind.
void RoomTimelines::mark_sent(const std::string& room_id, const std::string& txn_id, const std::string& event_id) {
  if (auto timeline = get_for_echo(room_id)) warn_if_failed(room_id, timeline->mark_sent(txn_id, event_id));
  release_echo(room_id, txn_id);
}

// The pin is kept on purpose: a failed echo stays in the timeline until it is sent after all or
// removed.
void RoomTimelines::mark_failed(const std::string& room_id, const std::string& txn_id, const Error& error) {
  if (auto timeline = get_for_echo(room_id)) warn_if_failed(room_id, timeline->mark_failed(txn_id, error.chain_text()));
}

// As in mark_sent(), the release comes last and does not depend on the removal succeeding.
void RoomTimelines::remove_local_echo(const std::string& room_id, const std::string& txn_id) {
  if (auto timeline = get_for_echo(room_id)) warn_if_failed(room_id, timeline->remove_local_echo(txn_id));
  release_echo(room_id, txn_id);
}

}  // namespace zirk::matrix::client::detail
