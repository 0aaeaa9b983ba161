#include "room_timelines.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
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
    if (event == nullptr || !event->event_id || !std::holds_alternative<timeline::UnableToDecrypt>(event->content))
      continue;
    log::warn(log_target, "a cached event cannot be decrypted", {{"room", room_id}, {"event", *event->event_id}});
  }
}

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
    request.filter = R"({"lazy_load_members":true})";
    auto page = co_await api::get_messages(*http_, std::move(request));
    if (!page) co_return std::move(page).error();
    co_return timeline::HistoryPage{std::move(page->chunk), std::move(page->end), std::move(page->state)};
  }

 private:
  std::shared_ptr<http::MatrixHttp> http_;
};

}  // namespace

RoomTimelines::RoomTimelines(std::shared_ptr<http::MatrixHttp> http, std::shared_ptr<store::Store> store,
                             std::shared_ptr<Encryption> encryption)
    : fetcher_(std::make_shared<ApiHistoryFetcher>(std::move(http))),
      store_(std::move(store)),
      encryption_(std::move(encryption)) {}

void RoomTimelines::set_own_user(std::string user_id) {
  std::lock_guard lock(mutex_);
  own_user_id_ = std::move(user_id);
}

Result<std::shared_ptr<timeline::Timeline>> RoomTimelines::get(const std::string& room_id) {
  std::lock_guard lock(mutex_);
  if (auto found = timelines_.find(room_id); found != timelines_.end()) return found->second;
  if (own_user_id_.empty()) return Error("opening the timeline of " + room_id + ": not logged in");
  timeline::TimelineConfig config{
      .room_id = room_id,
      .own_user_id = own_user_id_,
      .fetcher = fetcher_,
      .decryptor = encryption_ ? encryption_->timeline_decryptor(room_id) : nullptr,
      .store = store_,
  };
  auto opened = timeline::Timeline::open(std::move(config));
  if (!opened) return std::move(opened).error();
  if (encryption_) warn_of_undecryptable((*opened)->items(), room_id);
  timelines_.emplace(room_id, *opened);
  return *opened;
}

void RoomTimelines::forget(const std::string& room_id) {
  std::lock_guard lock(mutex_);
  if (auto found = timelines_.find(room_id); found != timelines_.end()) timelines_.erase(found);
  if (auto found = anchors_.find(room_id); found != anchors_.end()) anchors_.erase(found);
}

std::shared_ptr<timeline::Timeline> RoomTimelines::feed(const std::string& room_id, const sync::Timeline& chunk,
                                                        const room::AccountState& account) {
  const room::Room* room = account.room(room_id);
  if (room == nullptr) return nullptr;
  auto opened = get(room_id);
  if (!opened) {
    log::warn(log_target, "a room's timeline cannot be opened",
              {{"room", room_id}, {"error", opened.error().chain_text()}});
    return nullptr;
  }
  (*opened)->apply_sync(chunk, *room);
  return *opened;
}

void RoomTimelines::apply(const sync::Response& response, const room::AccountState& account) {
  // The chunk that ends a membership belongs to the room's history as well.
  for (const auto& [room_id, left] : response.leave)
    feed(room_id, left.timeline, account);
  for (const auto& [room_id, joined] : response.join) {
    auto fed = feed(room_id, joined.timeline, account);
    if (!fed) continue;
    auto& timeline = *fed;
    for (const sync::Event& event : joined.ephemeral)
      if (event.type() == "m.receipt") timeline.apply_receipts(event);
    for (const sync::Event& event : joined.account_data) {
      if (event.type() != "m.fully_read") continue;
      if (const auto* id = event.content().if_contains("event_id"); id != nullptr && id->is_string())
        timeline.set_fully_read(std::string(id->get_string()));
    }
  }
}

void RoomTimelines::retry_decryption(const std::set<std::string>& session_ids) {
  std::vector<std::shared_ptr<timeline::Timeline>> open;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [room_id, timeline] : timelines_)
      open.push_back(timeline);
  }
  for (const auto& timeline : open)
    timeline->retry_decryption(session_ids);
}

std::optional<RoomTimelines::Positioned> RoomTimelines::last_where(
    const std::string& room_id, const std::function<bool(const timeline::EventItem&)>& match) {
  auto opened = get(room_id);
  if (!opened) return std::nullopt;
  const auto items = (*opened)->items();
  std::lock_guard lock(mutex_);
  auto anchor = anchors_.find(room_id);
  std::optional<std::int64_t> anchor_index;
  std::optional<std::int64_t> match_index;
  const std::string* match_id = nullptr;
  const std::string* first_event = nullptr;
  std::int64_t index = 0;
  for (const auto& item : items) {
    const timeline::EventItem* event = item.event();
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
    anchor_index = 0;
  }
  return Positioned{*match_id, *match_index - *anchor_index};
}

std::optional<RoomTimelines::Positioned> RoomTimelines::newest_event(const std::string& room_id) {
  return last_where(room_id, [](const timeline::EventItem&) { return true; });
}

std::optional<RoomTimelines::Positioned> RoomTimelines::own_receipt(const std::string& room_id) {
  std::string own;
  {
    std::lock_guard lock(mutex_);
    own = own_user_id_;
  }
  return last_where(room_id, [&](const timeline::EventItem& event) { return event.read_receipts.contains(own); });
}

std::shared_ptr<timeline::Timeline> RoomTimelines::get_for_echo(const std::string& room_id) {
  auto opened = get(room_id);
  if (opened) return *opened;
  log::warn(log_target, "a local echo has no timeline", {{"room", room_id}, {"error", opened.error().chain_text()}});
  return nullptr;
}

void RoomTimelines::add_local_echo(const std::string& room_id, const std::string& txn_id, const std::string& event_type,
                                   const boost::json::object& content) {
  if (auto timeline = get_for_echo(room_id)) timeline->add_local_echo(txn_id, event_type, content);
}

void RoomTimelines::mark_sent(const std::string& room_id, const std::string& txn_id, const std::string& event_id) {
  if (auto timeline = get_for_echo(room_id)) warn_if_failed(room_id, timeline->mark_sent(txn_id, event_id));
}

void RoomTimelines::mark_failed(const std::string& room_id, const std::string& txn_id, const Error& error) {
  if (auto timeline = get_for_echo(room_id)) warn_if_failed(room_id, timeline->mark_failed(txn_id, error.chain_text()));
}

void RoomTimelines::remove_local_echo(const std::string& room_id, const std::string& txn_id) {
  if (auto timeline = get_for_echo(room_id)) warn_if_failed(room_id, timeline->remove_local_echo(txn_id));
}

}  // namespace zirk::matrix::client::detail
