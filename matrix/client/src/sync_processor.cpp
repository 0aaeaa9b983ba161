/*
 * Keeps the account's state in step with the server: it loads the stored state, applies sync
 * responses to it and writes back what changed. A sync runs through process: note which rooms the
 * response touches and how they stood before, decrypt the timelines, apply the response, call the
 * applied hook, save, and gather notices for the handlers. The notices are handed back rather than
 * delivered, so the caller picks the moment for deliver. Decryptions and push actions are keyed by
 * the address of the event inside the response, so the response has to stay in place until the
 * notices are delivered. load and start_account come first, since process refuses to work without
 * state_.
 */
#include "matrix/client/sync_processor.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <boost/json/serialize.hpp>

#include "base/json.hpp"
#include "base/try.hpp"
#include "matrix/push/rule_set.hpp"
#include "matrix/timeline/timeline.hpp"

namespace zirk::matrix::client {

namespace {

// Store layout: namespace `sync_state`; group `account` holds the user ID and the sync token, group `account_data`
// one value per global account-data type, group `rooms` one value per room.
constexpr std::string_view ns = "sync_state";
constexpr std::string_view account_group = "account";
constexpr std::string_view account_data_group = "account_data";
constexpr std::string_view rooms_group = "rooms";

// Stored room JSON nests a few levels less than the sync body it came from, which the HTTP layer reads to 128.
constexpr json::ReadOptions stored_json{.max_depth = 160};

Result<boost::json::value> read_stored(const std::string& text) {
  return json::parse(text, stored_json);
}

Result<std::optional<room::AccountState>> read_state(const store::Reader& reader) {
  // The stored user ID is the sign that the store belongs to an account. Without it the result is
  // empty rather than an error, and start_account can claim the store.
  auto user_id = ZIRK_TRY(reader.get(ns, account_group, "user_id"));
  if (!user_id) return std::optional<room::AccountState>();
  // The token may be missing although the user ID is there: start_account writes just the user ID,
  // and the token first arrives with a saved sync.
  auto next_batch = ZIRK_TRY(reader.get(ns, account_group, "next_batch"));
  auto account_data = ZIRK_TRY(reader.entries(ns, account_data_group));
  auto rooms = ZIRK_TRY(reader.entries(ns, rooms_group));

  boost::json::object data;
  for (const auto& entry : account_data) {
    auto content = ZIRK_TRY_CONTEXT("reading stored account data " + entry.key, read_stored(entry.value));
    data.emplace(entry.key, std::move(content));
  }
  boost::json::array room_list;
  room_list.reserve(rooms.size());
  for (const auto& entry : rooms) {
    auto room = ZIRK_TRY_CONTEXT("reading stored room " + entry.key, read_stored(entry.value));
    room_list.push_back(std::move(room));
  }
  // The parts are put together into the one JSON shape that AccountState::from_json reads, so its
  // checks cover the stored data as a whole. One unreadable entry fails the whole load, with its
  // key in the error.
  boost::json::value whole = boost::json::object{
      {"user_id", *user_id},
      {"next_batch", next_batch.value_or("")},
      {"account_data", std::move(data)},
      {"rooms", std::move(room_list)},
  };
  auto state = ZIRK_TRY(room::AccountState::from_json(whole));
  return std::optional<room::AccountState>(std::move(state));
}

// The clear form of the events that decrypted, for the counts.
room::ClearEvents clear_events_of(const std::map<const sync::Event*, Result<DecryptedTimelineEvent>>& decryptions) {
  // Events that failed to decrypt are left out. The values are pointers into `decryptions`, so
  // that map has to outlive the result.
  room::ClearEvents clear;
  for (const auto& [event, decrypted] : decryptions)
    if (decrypted) clear.emplace(event->event_id(), &decrypted->event);
  return clear;
}

}  // namespace

SyncProcessor::SyncProcessor(std::shared_ptr<store::Store> store, std::shared_ptr<TimelineEventDecryptor> decryptor)
    : store_(std::move(store)), decryptor_(std::move(decryptor)) {}

Status SyncProcessor::load() {
  auto stored = ZIRK_TRY_CONTEXT("loading the stored sync state",
                                 store_->read([](const store::Reader& reader) { return read_state(reader); }));
  // Assigned after the read has succeeded, so a failed load leaves state_ as it was. An empty
  // store clears it.
  state_ = std::move(stored);
  return {};
}

Status SyncProcessor::start_account(const std::string& user_id) {
  // Expects load to have run: an empty state_ is taken to mean that the store has no account yet.
  // Calling it again for the same user changes nothing, and another user's ID is refused before
  // anything is written.
  if (state_) {
    if (state_->user_id() != user_id)
      return Error("the store holds the state of another account (" + state_->user_id() + ")");
    return {};
  }
  ZIRK_TRY_CONTEXT("saving the account of the store", store_->write([&](store::Writer& writer) {
    return writer.put(ns, account_group, "user_id", user_id);
  }));
  // Set after the write, so that a failed write leaves no account in memory that the store does
  // not know.
  state_.emplace(user_id);
  return {};
}

std::string SyncProcessor::next_batch() const {
  return state_ ? state_->next_batch() : std::string();
}

void SyncProcessor::add_event_handler(EventHandler handler) {
  handlers_.push_back(std::move(handler));
}

void SyncProcessor::add_account_data_handler(AccountDataHandler handler) {
  account_data_handlers_.push_back(std::move(handler));
}

void SyncProcessor::set_room_written_hook(std::function<void(std::size_t, std::size_t)> hook) {
  room_written_hook_ = std::move(hook);
}

// The hook runs inside process, after the response is applied and before it is saved, and so sees
// the new state before the store has it.
void SyncProcessor::set_applied_hook(std::function<void(const sync::Response&, const room::AccountState&)> hook) {
  applied_hook_ = std::move(hook);
}

SyncProcessor::Decryptions SyncProcessor::decrypt_timelines(const sync::Response& response) const {
  // The keys are the addresses of the events in `response`; collect_notices looks them up with the
  // same addresses, so the response must not be copied or changed in between. Without a decryptor
  // each encrypted event still gets an entry, holding an error, so handlers learn that it could
  // not be read.
  Decryptions decryptions;
  auto decrypt = [&](const std::string& room_id, const std::vector<sync::Event>& events) {
    for (const sync::Event& event : events) {
      if (event.type() != "m.room.encrypted") continue;
      decryptions.emplace(&event, decryptor_ ? decryptor_->decrypt(room_id, event)
                                             : Result<DecryptedTimelineEvent>(Error("no decryption set up")));
    }
  };
  for (const auto& [room_id, joined] : response.join)
    decrypt(room_id, joined.timeline.events);
  for (const auto& [room_id, left] : response.leave)
    decrypt(room_id, left.timeline.events);
  return decryptions;
}

Result<ProcessedSync> SyncProcessor::process(const sync::Response& response) {
  if (!state_) return Error("no account to apply the sync response to");
  // Has to come before apply, which overwrites the membership and counts that settle compares with
  // later.
  auto [changes, before] = sections_of(response);
  Decryptions decryptions = decrypt_timelines(response);
  // apply fills this with the push actions it works out while counting, so that collect_notices
  // can reuse them.
  room::Room::EvaluatedActions evaluated;
  state_->apply(response, clear_events_of(decryptions), &evaluated);
  if (applied_hook_) applied_hook_(response, *state_);
  if (auto saved = save(response); !saved) {
    // Memory is now ahead of the store: go back to what the store holds, so the next sync asks again.
    if (auto reloaded = load(); !reloaded) state_.reset();
    // If reloading failed as well, state_ is now empty, and process returns its "no account" error
    // until load or start_account sets it again. Nothing has been collected at this point, so
    // handlers are not told of a sync that was not saved.
    return std::move(saved).error().context("saving the sync response");
  }
  settle(changes, before);
  return ProcessedSync{collect_notices(response, std::move(decryptions), std::move(evaluated)), std::move(changes)};
}

namespace {

// The counts whose change is reported, as one array so that a single comparison covers them. A
// room going from {2, 0, 0, 5, 0} to {3, 0, 0, 5, 0} has one more unread message and counts as
// changed.
std::array<std::int64_t, 5> counts_of(const room::Room& room) {
  const room::UnreadCounts& unread = room.unread_counts();
  return {static_cast<std::int64_t>(unread.messages), static_cast<std::int64_t>(unread.notifications),
          static_cast<std::int64_t>(unread.mentions), room.joined_member_count(), room.invited_member_count()};
}

}  // namespace

std::pair<SyncChanges, std::vector<SyncProcessor::RoomBefore>> SyncProcessor::sections_of(
    const sync::Response& response) const {
  SyncChanges changes;
  // State can also arrive inside the timeline: an event with a state key is a state event, so a
  // chunk with one marks the room's state as changed even when the state section is empty.
  auto has_state_event = [](const sync::Timeline& chunk) {
    return std::any_of(chunk.events.begin(), chunk.events.end(), [](const sync::Event& e) { return e.state_key(); });
  };
  // The sections are read in the order join, leave, invite, and a later one replaces the entry of
  // an earlier one. A limited timeline counts as changed even without events, since the gap itself
  // matters: no events with `limited` set gives timeline = true.
  for (const auto& [room_id, joined] : response.join) {
    const bool receipts = std::any_of(joined.ephemeral.begin(), joined.ephemeral.end(),
                                      [](const sync::Event& e) { return e.type() == "m.receipt"; });
    changes.rooms.insert_or_assign(room_id,
                                   RoomChanges{.membership = room::RoomState::joined,
                                               .timeline = !joined.timeline.events.empty() || joined.timeline.limited,
                                               .state = !joined.state.empty() || has_state_event(joined.timeline),
                                               .receipts = receipts,
                                               .account_data = !joined.account_data.empty()});
  }
  for (const auto& [room_id, left] : response.leave)
    changes.rooms.insert_or_assign(room_id,
                                   RoomChanges{.membership = room::RoomState::left,
                                               .timeline = !left.timeline.events.empty() || left.timeline.limited,
                                               .state = !left.state.empty() || has_state_event(left.timeline)});
  for (const auto& [room_id, invited] : response.invite)
    changes.rooms.insert_or_assign(
        room_id, RoomChanges{.membership = room::RoomState::invited, .state = !invited.invite_state.empty()});
  for (const auto& event : response.account_data)
    changes.account_data.insert(event.type());

  // `before` has one element per entry of changes.rooms, in the same order. settle walks both side
  // by side, so no room may be added or removed between the two calls.
  std::vector<RoomBefore> before;
  before.reserve(changes.rooms.size());
  for (const auto& [room_id, room_changes] : changes.rooms) {
    // A room that the state does not know yet gets a default RoomBefore, which keeps the two
    // sequences aligned.
    const room::Room* room = state_->room(room_id);
    before.push_back(room ? RoomBefore{room->state(), counts_of(*room)} : RoomBefore{});
  }
  return {std::move(changes), std::move(before)};
}

void SyncProcessor::settle(SyncChanges& changes, const std::vector<RoomBefore>& before) const {
  auto was = before.begin();
  for (auto& [room_id, room_changes] : changes.rooms) {
    const room::Room* room = state_->room(room_id);
    // The membership the response's section stands for, when the room had another before.
    if (!room || room->state() == was->state) room_changes.membership.reset();
    // Compared by value, so a response that touches a room but leaves its five numbers as they
    // were reports no change of counts. A room the state does not hold after apply reports none
    // either.
    room_changes.counts = room != nullptr && counts_of(*room) != was->counts;
    ++was;
  }
}

Status SyncProcessor::save(const sync::Response& response) {
  // The sets hold views into the response, which outlives the write, and merge repeats: two events
  // of one account-data type lead to one write of the latest content.
  std::set<std::string_view> changed_rooms;
  for (const auto& entry : response.join)
    changed_rooms.insert(entry.first);
  for (const auto& entry : response.invite)
    changed_rooms.insert(entry.first);
  for (const auto& entry : response.leave)
    changed_rooms.insert(entry.first);
  std::set<std::string_view> changed_types;
  for (const auto& event : response.account_data)
    changed_types.insert(event.type());

  return store_->write([&](store::Writer& writer) -> Status {
    if (auto status = write_rooms(writer, changed_rooms); !status) return status;
    for (std::string_view type : changed_types) {
      const boost::json::object* content = state_->account_data(type);
      ZIRK_TRY_CONTEXT("writing account data " + std::string(type),
                       content != nullptr ? writer.put(ns, account_data_group, type, boost::json::serialize(*content))
                                          : writer.remove(ns, account_data_group, type));
    }
    // The token goes into the same write as the rooms and account data it stands for. Stored apart
    // from them, it could make the next sync skip changes that were not saved.
    return writer.put(ns, account_group, "next_batch", state_->next_batch());
  });
}

Status SyncProcessor::write_rooms(store::Writer& writer, const std::set<std::string_view>& room_ids) {
  std::size_t written = 0;
  for (std::string_view room_id : room_ids) {
    // A room the response named but the state does not hold is removed from the store, so that a
    // later load does not bring it back.
    const room::Room* room = state_->room(room_id);
    ZIRK_TRY_CONTEXT("writing room " + std::string(room_id),
                     room != nullptr ? writer.put(ns, rooms_group, room_id, boost::json::serialize(room->to_json()))
                                     : writer.remove(ns, rooms_group, room_id));
    ++written;
    // Called inside the store's write with the running number and the total: for three rooms (1,
    // 3), (2, 3), (3, 3).
    if (room_written_hook_) room_written_hook_(written, room_ids.size());
  }
  return {};
}

Status SyncProcessor::retry_decryption(const std::set<std::string>& session_ids) {
  // Nothing to do without an account or a decryptor, which is not an error. An empty `session_ids`
  // means that all waiting events are tried.
  if (!state_ || !decryptor_) return {};
  std::set<std::string_view> changed;
  for (const room::Room* room : state_->rooms_in(room::RoomState::joined)) {
    std::vector<DecryptedTimelineEvent> decrypted;
    for (const boost::json::value* stored : room->awaiting_decryption()) {
      // Most wait for other keys: look at the session before reading the whole event.
      if (!session_ids.empty()) {
        const auto* session = stored->is_object() ? stored->as_object().if_contains("content") : nullptr;
        session = session != nullptr && session->is_object() ? session->as_object().if_contains("session_id") : nullptr;
        if (session == nullptr || !session->is_string() || !session_ids.contains(std::string(session->get_string())))
          continue;
      }
      // An event that cannot be read or still does not decrypt is passed over without an error and
      // the others go on.
      auto event = sync::Event::from_json(*stored, sync::EventShape::room);
      if (!event) continue;
      if (auto clear = decryptor_->decrypt(room->room_id(), *event)) decrypted.push_back(std::move(*clear));
    }
    if (decrypted.empty()) continue;
    // Built once `decrypted` is complete, because the map points into that vector, and a further
    // push_back could move its elements.
    room::ClearEvents clear;
    for (const DecryptedTimelineEvent& event : decrypted) {
      const auto* id = event.event.as_object().if_contains("event_id");
      if (id != nullptr && id->is_string()) clear.emplace(std::string(id->get_string()), &event.event);
    }
    // Rooms are written back when count_decrypted reports a change; when none does, the store is
    // not touched.
    if (state_->count_decrypted(room->room_id(), clear)) changed.insert(room->room_id());
  }
  if (changed.empty()) return {};
  auto saved = store_->write([&](store::Writer& writer) { return write_rooms(writer, changed); });
  if (!saved) {
    // As in process: the counts in memory are ahead of the store now, so they are read back, or
    // dropped if that fails too.
    if (auto reloaded = load(); !reloaded) state_.reset();
    return std::move(saved).error().context("saving the unread counts of decrypted events");
  }
  return {};
}

Status SyncProcessor::forget_room(const std::string& room_id) {
  if (!state_) return Error("not logged in");
  // The room's state and its cached timeline go in one write. Memory follows after it has
  // succeeded, so a failure leaves the room in place in state_.
  auto removed = store_->write([&](store::Writer& writer) -> Status {
    if (auto status = writer.remove(ns, rooms_group, room_id); !status) return status;
    return timeline::TimelineController::remove_cache(writer, room_id);
  });
  if (!removed) return removed;
  state_->forget_room(room_id);
  return {};
}

PendingNotices SyncProcessor::collect_notices(const sync::Response& response, Decryptions decryptions,
                                              room::Room::EvaluatedActions evaluated) const {
  PendingNotices pending;
  if (!account_data_handlers_.empty()) {
    // Stands in for the room ID on global account data. It is static, so it outlives this call and
    // a notice may refer to it.
    static const std::string global;
    pending.account_data_handlers_ = account_data_handlers_;
    for (const auto& event : response.account_data)
      pending.account_data_.push_back(AccountDataNotice{global, event});
    for (const auto& [room_id, joined] : response.join)
      for (const auto& event : joined.account_data)
        pending.account_data_.push_back(AccountDataNotice{room_id, event});
  }
  if (handlers_.empty()) return pending;
  const room::AccountState& account = *state_;
  // The notices point into state_ and the response instead of copying them. deliver therefore has
  // to run before either is replaced or changed.
  pending.account_ = &account;
  pending.handlers_ = handlers_;
  const push::RuleSet& rules = account.push_rules();

  auto collect = [&](const std::string& room_id, room::RoomState membership, const std::vector<sync::Event>& events) {
    const room::Room* room = account.room(room_id);
    // The response can name a room the state does not hold after apply; its events give no
    // notices, as there is no room to show with them.
    if (room == nullptr) return;
    for (const sync::Event& event : events) {
      std::optional<Result<DecryptedTimelineEvent>> decrypted;
      if (auto found = decryptions.find(&event); found != decryptions.end())
        decrypted.emplace(std::move(found->second));
      const bool clear = decrypted && *decrypted;
      // `shown` may refer into `decrypted`, so the push actions are worked out before `decrypted`
      // is moved into the entry below.
      const boost::json::value& shown = clear ? (*decrypted)->event : event.json();
      const auto counted = evaluated.find(&event);
      // Actions found while counting are reused. The other events, such as those of an invite that
      // apply did not evaluate, are matched against the rules here, with the room as it stands
      // after the sync.
      push::Actions actions =
          counted != evaluated.end() ? std::move(counted->second) : room->push_actions(rules, shown, account.user_id());
      pending.entries_.push_back(PendingNotices::Entry{.room_id = &room_id,
                                                       .membership = membership,
                                                       .event = &event,
                                                       .decrypted = std::move(decrypted),
                                                       .actions = std::move(actions),
                                                       .room = room});
    }
  };
  for (const auto& [room_id, joined] : response.join)
    collect(room_id, room::RoomState::joined, joined.timeline.events);
  for (const auto& [room_id, left] : response.leave)
    collect(room_id, room::RoomState::left, left.timeline.events);
  for (const auto& [room_id, invited] : response.invite)
    collect(room_id, room::RoomState::invited, invited.invite_state);
  return pending;
}

void PendingNotices::deliver() const {
  for (const Entry& entry : entries_) {
    const bool clear = entry.decrypted && *entry.decrypted;
    // Of the two pointers at most one is set: an event that decrypted has encryption_info, one
    // that failed has decryption_error, and one that came unencrypted has neither.
    const EventNotice notice{.room_id = *entry.room_id,
                             .membership = entry.membership,
                             .event = clear ? (*entry.decrypted)->event : entry.event->json(),
                             .actions = entry.actions,
                             .room = *entry.room,
                             .account = *account_,
                             .encryption_info = clear ? &(*entry.decrypted)->info : nullptr,
                             .decryption_error = entry.decrypted && !clear ? &entry.decrypted->error() : nullptr};
    // All handlers see one event before the next event starts. Account data follows after the last
    // room event.
    for (const auto& handler : handlers_)
      handler(notice);
  }
  for (const AccountDataNotice& notice : account_data_)
    for (const auto& handler : account_data_handlers_)
      handler(notice);
}

}  // namespace zirk::matrix::client
