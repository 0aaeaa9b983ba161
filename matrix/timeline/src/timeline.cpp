/*
 * Keeps one room's timeline: an ordered list of events and gaps, then local echoes, published to
 * subscribers as batches of list changes. Syncs, pages, receipts, echoes and retried decryptions
 * change the shared State under its mutex, and publish then compares the new layout with the last
 * one sent. Incoming events pass through make_record, which classifies them, and adopt, which
 * joins them to edits, redactions, receipts and echoes in either order of arrival. Changes to
 * stored events queue cache writes for flush. cache_sync and visit_cache_backwards work on the
 * cache alone, without a State.
 */
#include "matrix/timeline/timeline.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <climits>
#include <ctime>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "content.hpp"
#include "diffing.hpp"

namespace zirk::matrix::timeline {

namespace detail {

namespace {

constexpr std::string_view log_target = "zirk::matrix::timeline";
// The event cache: one ordered list per room, holding the events after the newest gap, and the pagination token
// and start flag that go with its oldest end.
constexpr std::string_view events_ns = "timeline_events";
constexpr std::string_view meta_ns = "timeline_meta";
constexpr std::string_view token_key = "token";
constexpr std::string_view start_key = "reached_start";

// The local calendar day of a moment, as yyyymmdd; INT_MIN for moments outside the calendar.
int local_day(std::int64_t timestamp_ms) {
  // Rounds down for moments before 1970, where division rounds towards zero: -1500 ms gives -1
  // with a remainder of -500, so the result is -2 seconds.
  std::int64_t seconds = timestamp_ms / 1000 - (timestamp_ms % 1000 < 0 ? 1 : 0);
  // Checked before the cast, which could change the value where time_t is narrower.
  if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max())
    return INT_MIN;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return INT_MIN;
  // Keeps the result within int: the largest year allowed gives 201900 * 10000, just under the
  // limit of a 32-bit int.
  if (tm.tm_year > 200000 || tm.tm_year < -200000) return INT_MIN;
  // For 5 March 2024, tm_year is 124 and tm_mon is 2, which gives 20240305.
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

// Uses the wall clock, not a steady one, because the value stands beside the timestamps of events
// from the server.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Profile profile_of(const room::Member& member) {
  return Profile{member.display_name, member.avatar_url};
}

// Senders' profiles as they were at each event of a run read from newest to oldest: a member event changed its
// member's profile from its previous content, so the events before it show that previous profile.
class ProfilesAtEvents {
 public:
  using Lookup = std::function<std::optional<Profile>(const std::string&)>;
  // `current` is asked only about users for whom no newer member event has been met in the run.
  explicit ProfilesAtEvents(Lookup current) : current_(std::move(current)) {}

  // Calls must go from newest to oldest. If Ann renamed herself from "A" to "B", the member event
  // and newer ones get "B", and the next older event of hers gets "A".
  std::optional<Profile> at(const sync::Event& event) {
    auto it = earlier_.find(event.sender());
    std::optional<Profile> profile = it != earlier_.end() ? it->second : current_(event.sender());
    if (event.type() == "m.room.member" && event.state_key()) {
      // Stays empty without previous content. It is stored all the same, so older events show an
      // unknown profile instead of the current one.
      std::optional<Profile> before;
      if (const auto* unsigned_ = object_field(event.json().get_object(), "unsigned"))
        if (const auto* prev = object_field(*unsigned_, "prev_content"))
          before = Profile{string_field(*prev, "displayname"), string_field(*prev, "avatar_url")};
      // Keyed by the state key, since the sender may be someone else, as in a kick. Done after
      // `profile` was taken, so the event itself shows the state it led to.
      earlier_[*event.state_key()] = std::move(before);
    }
    return profile;
  }

 private:
  Lookup current_;
  std::unordered_map<std::string, std::optional<Profile>> earlier_;
};

// The event as a redaction leaves it. A deleted edit must stay an edit (hidden) when the cache is read again, so its
// relation (ids only) stays.
boost::json::object redacted_event(const boost::json::object& event, const boost::json::object& redaction) {
  const auto* old_content = object_field(event, "content");
  const auto* relates_to = old_content ? object_field(*old_content, "m.relates_to") : nullptr;
  std::optional<boost::json::object> kept_relation;
  if (relates_to) kept_relation = *relates_to;
  boost::json::object redacted = redact(event, redaction);
  // redact gives every result a content object, so as_object cannot fail here.
  if (kept_relation) redacted["content"].as_object()["m.relates_to"] = std::move(*kept_relation);
  return redacted;
}

}  // namespace

// All that one open timeline knows. The methods take no lock: the caller holds `mutex`, except in
// open, where nobody else has the state yet. Records are owned by `entries`, `locals` or
// `retired`; the other members point at them.
struct State {
  explicit State(TimelineConfig c)
      : config(std::move(c)),
        sender(runtime::broadcast_channel<Batch>(std::max<std::size_t>(1, config.batch_capacity)).first) {}

  // Declared before `sender`, whose initializer reads the batch capacity from it.
  TimelineConfig config;
  mutable std::mutex mutex;
  // Oldest first. An entry without a record is a gap. Event entries are not taken out again, which
  // keeps the record pointers in the indexes valid.
  std::vector<Entry> entries;
  // The number of entries without a record, to be kept in step with each insertion and removal of
  // a gap.
  std::size_t gaps = 0;
  // Echoes not yet replaced by their event, in the order they were added; they are laid out after
  // all entries.
  std::vector<std::shared_ptr<Record>> locals;
  std::unordered_map<std::string, Record*> by_event_id;
  // Filled even while the target is unknown, so that adopt can apply edits met before it.
  std::unordered_map<std::string, std::vector<Record*>> edits_by_target;
  // Also kept for unknown targets. The first redaction registered for an event stays.
  std::unordered_map<std::string, Record*> redaction_by_target;
  // Records placed without a sender profile; apply_sync tries them again.
  std::vector<Record*> unknown_profiles;
  // Where paging continues from the oldest entry once there are no gaps.
  std::optional<std::string> top_token;
  // Whether the oldest entry is the beginning of the room. Gaps may remain further down, so
  // callers combine it with `gaps`.
  bool reached_start = false;
  std::optional<std::string> fully_read;
  // A user's newest read receipt, and the item it shows on: its event's, or the nearest shown one before a hidden
  // event (a receipt on a reaction or an edit).
  struct Receipt {
    std::string event_id;
    std::int64_t ts = 0;
    // Empty while the event is unknown or has no shown item at or before it.
    Record* shown_on = nullptr;
  };
  std::unordered_map<std::string, Receipt> receipts;
  // Event ID -> users whose receipt is on it.
  std::unordered_map<std::string, std::unordered_set<std::string>> receipts_by_event;
  std::optional<Profile> own_profile;
  // Starts at 1 because revision 0 marks a record that was never touched.
  std::uint64_t next_revision = 1;
  // The list as subscribers have been told of it, and so the basis of the next diff.
  std::vector<Slot> published;
  // A buffer reused between publications. After a swap it may hold pointers to freed records, so
  // each use must clear it before reading.
  std::vector<Slot> scratch;
  // Set by every change other than appended events and items changed in place.
  bool relayout = true;
  // May name a record twice or one that is not shown; publish sorts those out.
  std::vector<Record*> touched;
  // Keeps removed echoes alive until publish has finished with `published` and `touched`, which
  // may point at them.
  std::vector<std::shared_ptr<Record>> retired;
  runtime::BroadcastSender<Batch> sender;
  // Run in this order in one transaction by flush. Each holds copies of its values, so later
  // changes to a record do not alter a queued write.
  std::vector<std::function<Status(store::Writer&)>> writes;

  void touch(Record& record) {
    // The number is never used twice, so an equal revision on the same record means an unchanged
    // item.
    record.revision = next_revision++;
    touched.push_back(&record);
  }

  // Takes a local echo out; the published list may still point at it until the next publication.
  void retire(std::vector<std::shared_ptr<Record>>::iterator local) {
    // The record is moved out first; erasing invalidates the iterator.
    retired.push_back(std::move(*local));
    locals.erase(local);
  }

  // --- reading events -------------------------------------------------------------------------------------------

  void classify(Record& record) {
    // Decides the role of a record from its raw event. It starts from scratch each time, so
    // retry_decryption can run it again once keys have arrived.
    record.decrypted.reset();
    record.encryption_info.reset();
    const boost::json::object* event = &record.raw;
    std::string type = string_field(record.raw, "type").value_or("");
    // A redacted event has no ciphertext left to try.
    if (type == "m.room.encrypted" && !record.redacted && config.decryptor) {
      // If any step fails, the raw event is used, and read_content reports it as unable to
      // decrypt.
      if (auto parsed = sync::Event::from_json(record.raw, sync::EventShape::room)) {
        if (auto decrypted = config.decryptor->decrypt(*parsed)) {
          if (auto inner_type = string_field(decrypted->event, "type")) {
            // The inner type was copied out above, before the event is moved. `event` must then
            // point at the record's copy, since the local result ends with this block.
            record.decrypted = std::move(decrypted->event);
            record.encryption_info = std::move(decrypted->info);
            event = &*record.decrypted;
            type = std::move(*inner_type);
          }
        }
      }
    }
    static const boost::json::object no_content;
    const auto* content = object_field(*event, "content");
    if (!content) content = &no_content;
    // Read from the raw event, so a state_key inside a plaintext cannot turn a message into state.
    auto state_key = string_field(record.raw, "state_key");

    record.target.reset();
    record.new_content.reset();
    record.type = type;
    if (type == "m.room.redaction") {
      // Only a redaction the server saw (and checked against the power levels) counts; one hidden in an encrypted
      // event would let any member delete others' messages.
      record.role = record.decrypted ? Role::hidden : Role::redaction;
      if (!record.decrypted) record.target = read_redacts(*event);
      return;
    }
    // Events with a state key are not looked at as edits.
    if (!state_key) {
      // An encrypted edit that cannot be read yet still shows its relation in the clear. It
      // becomes a hidden edit with empty content instead of an undecryptable item.
      const auto* clear = record.decrypted ? object_field(record.raw, "content") : nullptr;
      auto edit = clear ? read_decrypted_edit(*clear, *content) : read_edit(*content);
      if (edit) {
        record.role = Role::edit;
        record.target = std::move(edit->target);
        record.new_content = std::move(edit->new_content);
        return;
      }
    }
    if (type == "m.reaction") {
      // A reaction gives no item but keeps its place among the entries, so a receipt on it can
      // find the item before.
      record.role = Role::hidden;
      return;
    }
    record.role = Role::item;
    record.state_key = state_key;
    // Comes last because it reads the role, type and state key set above.
    refresh_content(record);
  }

  // Whether `edit` may replace the content of `original`: same sender and event type, and for an encrypted original
  // only an edit encrypted by the same device, so that neither the server nor another device can put words into an
  // encrypted message.
  static bool may_replace(const Record& original, const Record& edit) {
    // A redacted edit no longer counts, which lets the original fall back to an older edit or its
    // own text.
    if (edit.redacted || edit.role != Role::edit || edit.item.sender != original.item.sender) return false;
    if (edit.type != original.type) return false;
    // An original that was not encrypted takes an edit whether or not the edit was.
    if (!original.encryption_info) return true;
    const auto& by = original.encryption_info;
    const auto& edited_by = edit.encryption_info;
    // The sender keys must be equal. The device ids are compared only when both are known, so a
    // missing one does not rule the edit out.
    return edited_by && edited_by->sender_key == by->sender_key &&
           (!edited_by->device_id || !by->device_id || edited_by->device_id == by->device_id);
  }

  // The item's content from its event, with the newest valid edit applied; the item then shows who encrypted that
  // edit.
  void refresh_content(Record& record) {
    if (record.role != Role::item) return;
    // Moved out for the comparison at the end; each branch below sets new content.
    Content before = std::move(record.item.content);
    std::optional<EncryptionInfo> encryption_before = std::move(record.item.encryption_info);
    record.item.encryption_info = record.encryption_info;
    if (record.redacted && !record.state_key) {
      record.item.content = Redacted{};
    } else if (record.redacted) {
      // A redacted state event still says what changed, with what the redaction kept of its content.
      record.item.content = read_content(record.raw, record.type, record.state_key, record.item.sender);
      if (auto* state = std::get_if<OtherState>(&record.item.content)) state->redacted = true;
    } else {
      const auto& event = record.decrypted ? *record.decrypted : record.raw;
      record.item.content = read_content(event, record.type, record.state_key, record.item.sender);
      // Messages of an unknown msgtype are not shown. They stay among the entries with a hidden
      // role.
      if (auto* message = std::get_if<Message>(&record.item.content); message && message->type == MessageType::other)
        record.role = Role::hidden;
      // A local echo has no event id until it is sent, so no edit can point at it.
      if (std::holds_alternative<Message>(record.item.content) && record.item.event_id) {
        const Record* newest = nullptr;
        std::optional<Message> newest_message;
        if (auto it = edits_by_target.find(*record.item.event_id); it != edits_by_target.end()) {
          for (const Record* edit : it->second) {
            if (!may_replace(record, *edit)) continue;
            // classify sets new_content for every edit, and may_replace has just checked the role.
            // Content that is no valid message is passed over, so an older valid edit can still
            // win.
            auto replacement = read_message(*edit->new_content);
            if (!replacement) continue;
            // With equal timestamps the edit registered later wins.
            if (!newest || edit->item.timestamp_ms >= newest->item.timestamp_ms) {
              newest = edit;
              newest_message = std::move(replacement);
            }
          }
        }
        if (newest_message) {
          newest_message->edited = true;
          record.item.content = std::move(*newest_message);
          record.item.encryption_info = newest->encryption_info;
        }
      }
    }
    // Touching only on a real difference avoids sending Sets that change nothing. Revision 0 makes
    // sure a new record gets its first number.
    if (record.revision == 0 || record.item.content != before || record.item.encryption_info != encryption_before)
      touch(record);
  }

  // Builds a record from an event without registering it anywhere; the caller places it in
  // `entries` and then calls adopt.
  std::shared_ptr<Record> make_record(const boost::json::object& raw, const sync::Event& event,
                                      std::optional<Profile> profile) {
    auto record = std::make_shared<Record>();
    record->raw = raw;
    record->id = event.event_id();
    record->item.event_id = event.event_id();
    record->item.sender = event.sender();
    record->item.is_own = event.sender() == config.own_user_id;
    record->item.timestamp_ms = event.origin_server_ts();
    record->item.sender_profile = std::move(profile);
    record->day = local_day(event.origin_server_ts());
    // True both for events the server sent already redacted and for those the cache stored that
    // way. It must be known before classify, which does not decrypt redacted events.
    if (const auto* unsigned_ = object_field(raw, "unsigned"))
      record->redacted = object_field(*unsigned_, "redacted_because") != nullptr;
    classify(*record);
    return record;
  }

  // Registers a record that has just been placed in `entries`: its relations, pending redactions and receipts, and
  // the local echo it stands for.
  void adopt(const std::shared_ptr<Record>& record) {
    // Needs the record in `entries` already, because placing a receipt on a hidden event searches
    // backwards from it.
    const std::string event_id = *record->item.event_id;
    by_event_id[event_id] = record.get();
    if (!record->item.sender_profile) unknown_profiles.push_back(record.get());

    // Only the user's own events can stand for a local echo.
    if (record->item.sender == config.own_user_id) {
      std::optional<std::string> txn;
      if (const auto* unsigned_ = object_field(record->raw, "unsigned"))
        txn = string_field(*unsigned_, "transaction_id");
      for (auto it = locals.begin(); it != locals.end(); ++it) {
        // Matches by transaction id, or by the event id that mark_sent put on the echo when the
        // event carries no transaction id.
        if ((txn && (*it)->item.transaction_id == txn) || (*it)->item.event_id == event_id) {
          // Taking over the echo's id makes the diff see one item that changed: an echo shown as
          // "t1" becomes a Set, not a removal and an insertion.
          record->id = (*it)->id;
          record->item.transaction_id = (*it)->item.transaction_id;
          retire(it);
          break;
        }
      }
    }

    // A redaction that came before its target is applied now.
    if (auto it = redaction_by_target.find(event_id); it != redaction_by_target.end())
      redact_record(*record, *it->second);
    // Edits met before their target (paging goes backwards) apply now.
    refresh_content(*record);
    // Comes after the pending redaction, so an edit deleted before it arrived is not applied.
    relate(*record);
    // Receipts may name an event before it is loaded; they have waited here for it.
    if (auto it = receipts_by_event.find(event_id); it != receipts_by_event.end())
      for (const auto& user : it->second)
        show_receipt(user, receipts[user], *record);
  }

  // The item a receipt on this record should appear on. The search runs from the newest entry,
  // steps over gaps and hidden records, and gives null when nothing shown lies before.
  Record* shown_at_or_before(Record& record) {
    if (record.role == Role::item) return &record;
    auto it = std::find_if(entries.rbegin(), entries.rend(), [&](const Entry& e) { return e.record.get() == &record; });
    for (; it != entries.rend(); ++it)
      if (it->record && it->record->role == Role::item) return it->record.get();
    return nullptr;
  }

  // When no shown item is found, the receipt stays registered for its event but appears nowhere.
  void show_receipt(const std::string& user, Receipt& receipt, Record& target) {
    receipt.shown_on = shown_at_or_before(target);
    if (!receipt.shown_on) return;
    receipt.shown_on->item.read_receipts[user] = receipt.ts;
    touch(*receipt.shown_on);
  }

  // Takes the receipt off its item and out of the index. It must run before the receipt is
  // overwritten, while the old event id and item are still known.
  void hide_receipt(const std::string& user, Receipt& receipt) {
    receipts_by_event[receipt.event_id].erase(user);
    if (!receipt.shown_on) return;
    receipt.shown_on->item.read_receipts.erase(user);
    touch(*receipt.shown_on);
    receipt.shown_on = nullptr;
  }

  // Hooks an edit or a redaction up to its target.
  void relate(Record& record) {
    // Registers the relation whether or not the target is loaded, then applies it if it is; adopt
    // covers the other order.
    if (record.role == Role::edit && record.target) {
      edits_by_target[*record.target].push_back(&record);
      if (auto it = by_event_id.find(*record.target); it != by_event_id.end()) refresh_content(*it->second);
    } else if (record.role == Role::redaction && record.target) {
      redaction_by_target.try_emplace(*record.target, &record);
      if (auto it = by_event_id.find(*record.target); it != by_event_id.end()) redact_record(*it->second, record);
    }
  }

  // Empties the target and everything derived from it, then queues the same change for the cache.
  void redact_record(Record& target, const Record& redaction) {
    // A second redaction does nothing, so the first reason stays and no second write is queued.
    if (target.redacted) return;
    target.redacted = true;
    target.raw = redacted_event(target.raw, redaction.raw);
    target.decrypted.reset();
    target.encryption_info.reset();
    if (target.role == Role::item) refresh_content(target);
    // The original must be rebuilt without this edit. That works because `redacted` is already
    // set, and may_replace turns such edits down.
    if (target.role == Role::edit && target.target)
      if (auto it = by_event_id.find(*target.target); it != by_event_id.end()) refresh_content(*it->second);
    // The cache keeps no content of a deleted event.
    writes.push_back([room = config.room_id, key = *target.item.event_id,
                      value = boost::json::serialize(target.raw)](store::Writer& w) -> Status {
      ZIRK_TRY(w.replace_item(events_ns, room, key, value));
      return {};
    });
  }

  // The state key must be present and empty; an absent one compares unequal.
  bool is_create(const sync::Event& event) const {
    return event.type() == "m.room.create" && event.state_key() == std::string();
  }

  // --- cache writes ---------------------------------------------------------------------------------------------

  // The cache holds the events after the newest gap, so its token is that gap's when there is one.
  void write_meta() {
    // The token to resume from after a restart: the newest gap's, or top_token without gaps. Call
    // it after changing gaps, token or start flag, since it reads them at once.
    std::optional<std::string> token = top_token;
    bool start = reached_start && gaps == 0;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (!it->record) {
        token = it->gap;
        break;
      }
    writes.push_back([room = config.room_id, token, start](store::Writer& w) -> Status {
      if (token) {
        if (auto s = w.put(meta_ns, room, token_key, *token); !s) return s;
      } else if (auto s = w.remove(meta_ns, room, token_key); !s) {
        return s;
      }
      return w.put(meta_ns, room, start_key, start ? "1" : "0");
    });
  }

  void write_event(const Record& record, bool at_back) {
    // The event is serialized now, not when the write runs. at_back is true for newly synced
    // events and false for older ones that go in front.
    writes.push_back([room = config.room_id, key = *record.item.event_id, value = boost::json::serialize(record.raw),
                      at_back](store::Writer& w) -> Status {
      ZIRK_TRY(at_back ? w.push_back(events_ns, room, key, value) : w.push_front(events_ns, room, key, value));
      return {};
    });
  }

  // Runs the queued writes as one transaction, so the events and the token that belongs to them
  // are stored together or not at all.
  void flush() {
    // Without a store the queue is dropped, or it would grow with each sync.
    if (!config.store || writes.empty()) {
      writes.clear();
      return;
    }
    auto pending = std::move(writes);
    // A moved-from vector has no promised contents, so it is emptied explicitly.
    writes.clear();
    Status status = config.store->write([&](store::Writer& w) -> Status {
      for (auto& write : pending)
        if (auto s = write(w); !s) return s;
      return {};
    });
    if (status) return;
    log::warn(log_target, "event cache write failed",
              {{"room", config.room_id}, {"error", status.error().chain_text()}});
    // A cache that missed a write would show a history with holes next time: empty it and stop using it.
    Status cleared = config.store->write(
        [&](store::Writer& w) -> Status { return TimelineController::remove_cache(w, config.room_id); });
    if (!cleared)
      log::warn(log_target, "emptying the event cache failed",
                {{"room", config.room_id}, {"error", cleared.error().chain_text()}});
    // From here on the timeline works in memory only.
    config.store.reset();
  }

  // --- publishing -----------------------------------------------------------------------------------------------

  // How far laying out the entries got: enough to go on when events are appended.
  struct LayoutPoint {
    // The number of entries handled so far, gaps and hidden ones included.
    std::size_t entries = 0;
    // Slots given by those entries (and the timeline start).
    std::size_t slots = 0;
    // Meaningful only once any_item is true.
    int previous_day = 0;
    bool any_item = false;
    // The fully read event has been passed, but no item has followed yet. A marker is therefore
    // not shown at the end of the list with nothing unread below it.
    bool marker_pending = false;
    bool marker_placed = false;
    // How often each day got a divider, for making the ids of repeated days unique.
    std::map<int, int> day_uses;
  };
  // Where the entries of `published` end.
  LayoutPoint laid_out;

  // Lays out the entries from `point` on, then the local echoes, appending to `out`, whose first slot has index
  // `base` in the whole list. `point` ends after the entries.
  void lay_out_from(LayoutPoint& point, std::vector<Slot>& out, std::size_t base) {
    auto place = [&](LayoutPoint& point, Record& record) {
      // A divider goes before the first item and wherever the day differs from that of the item
      // before.
      if (!point.any_item || record.day != point.previous_day) {
        int uses = ++point.day_uses[record.day];
        // A day seen again further down (clocks disagree) gets an id of its own.
        std::string id = fmt::format("day-{}", record.day);
        // The first divider of a day is "day-20240305", the next for the same day
        // "day-20240305-2". Ids must differ because diff_slots matches items by them.
        if (uses > 1) id += fmt::format("-{}", uses);
        out.push_back(Slot{SlotKind::day, nullptr, std::move(id), record.item.timestamp_ms, 0});
      }
      point.any_item = true;
      point.previous_day = record.day;
      // The index in the whole list, taken before the slot is added. publish uses it to find the
      // slot of a changed item.
      record.slot = base + out.size();
      out.push_back(Slot{SlotKind::event, &record, {}, 0, record.revision});
    };
    for (std::size_t i = point.entries; i < entries.size(); ++i) {
      Record* record = entries[i].record.get();
      if (!record) continue;
      if (record->role == Role::item) {
        // The marker goes in above the day divider that place may add for this item.
        if (point.marker_pending) {
          out.push_back(Slot{SlotKind::marker, nullptr, "read-marker", 0, 0});
          point.marker_pending = false;
          point.marker_placed = true;
        }
        place(point, *record);
      }
      // Checked for hidden records too, since the fully read event may be a reaction or an edit.
      // With no item before it, a marker would separate nothing.
      if (!point.marker_placed && fully_read && record->item.event_id == fully_read && point.any_item)
        point.marker_pending = true;
    }
    point.entries = entries.size();
    point.slots = base + out.size();
    // The local echoes come after the point, so that appended events go before them.
    LayoutPoint after = point;
    // Works on a copy, so days counted for echoes do not affect the next appended events. Echoes
    // do not bring out a pending marker either.
    for (const auto& local : locals)
      place(after, *local);
  }

  // The whole list laid out again.
  LayoutPoint layout(std::vector<Slot>& out) {
    out.clear();
    out.reserve(entries.size() + locals.size() + 8);
    // The start is shown only when nothing is missing between it and the newest event.
    if (reached_start && gaps == 0) out.push_back(Slot{SlotKind::start, nullptr, "timeline-start", 0, 0});
    LayoutPoint point;
    point.slots = out.size();
    lay_out_from(point, out, 0);
    return point;
  }

  // Publishes the changes since the last publication as one batch. When events were only appended and items only
  // changed in place, the list is not laid out again: the changed items become Sets and only the tail is redone.
  void publish() {
    // Must end every change to the state. Clearing relayout is right only if the entries already
    // laid out kept their places and roles.
    Batch batch;
    if (relayout) {
      auto point = layout(scratch);
      // Compared before the swap, while `published` still holds the old list.
      batch = diff_slots(published, scratch, 0);
      std::swap(published, scratch);
      laid_out = std::move(point);
    } else {
      for (Record* record : touched) {
        // Slots past this point belong to the echoes, which the tail diff below covers.
        if (record->slot >= laid_out.slots) continue;
        Slot& slot = published[record->slot];
        // A new or hidden record may still have slot 0, where another record sits, so the pointer
        // is checked. The revision check skips a record touched twice.
        if (slot.record != record || slot.revision == record->revision) continue;
        slot.revision = record->revision;
        batch.push_back(VectorDiff<TimelineItem>{VectorDiff<TimelineItem>::Set{record->slot, item_of(slot)}});
      }
      auto point = laid_out;
      // Only the part after the last laid-out entry is built again. With 10 such slots and one
      // echo at index 10, the arrival of that echo's event on the same day gives a single Set at
      // 10.
      scratch.clear();
      lay_out_from(point, scratch, laid_out.slots);
      auto tail = diff_slots(std::span<const Slot>(published).subspan(laid_out.slots), scratch, laid_out.slots);
      std::move(tail.begin(), tail.end(), std::back_inserter(batch));
      // The echo slots are cut off and the new tail is put in their place.
      published.erase(published.begin() + static_cast<std::ptrdiff_t>(laid_out.slots), published.end());
      std::move(scratch.begin(), scratch.end(), std::back_inserter(published));
      laid_out = std::move(point);
    }
#ifndef NDEBUG
    std::vector<Slot> full;
    (void)layout(full);
    assert(full.size() == published.size() && "the shortcut must lay out what a full layout does");
    for (std::size_t i = 0; i < full.size(); ++i)
      assert(same_slot(full[i], published[i]));
#endif
    relayout = false;
    touched.clear();
    // Only now does nothing read the removed echoes any more.
    retired.clear();
    // Nothing is sent when nothing visible changed. The result is ignored, as the state is right
    // without a receiver.
    if (!batch.empty()) (void)sender.send(std::move(batch));
  }

  // --- feeding --------------------------------------------------------------------------------------------------

  void load_cache() {
    // The records are made after the read transaction ends: decrypting reads the crypto state from the same store,
    // which refuses a second use inside a transaction.
    std::vector<store::ListItem> items;
    auto loaded = config.store->read([&](const store::Reader& r) -> Status {
      auto token = ZIRK_TRY(r.get(meta_ns, config.room_id, token_key));
      auto start = ZIRK_TRY(r.get(meta_ns, config.room_id, start_key));
      auto cached =
          ZIRK_TRY(r.items_before(events_ns, config.room_id, std::nullopt, std::numeric_limits<std::int64_t>::max()));
      top_token = token;
      reached_start = start == std::optional<std::string>("1");
      items = std::move(cached);
      return {};
    });
    // A failed read is not fatal: the timeline starts without the cached events.
    if (!loaded)
      log::warn(log_target, "reading the event cache failed",
                {{"room", config.room_id}, {"error", loaded.error().chain_text()}});
    for (const auto& item : items) {
      auto json = zirk::json::parse(item.value);
      // An entry that cannot be parsed is left out, and the rest still load.
      if (!json || !json->is_object()) continue;
      auto event = sync::Event::from_json(*json, sync::EventShape::room);
      if (!event || by_event_id.contains(event->event_id())) continue;
      // No profiles are known at this point; adopt lists these records so that the next sync can
      // fill them in.
      auto record = make_record(json->get_object(), *event, std::nullopt);
      entries.push_back(Entry{record});
      adopt(record);
    }
    // Adopting a cached redaction may have queued a rewrite of its target. It is dropped, so
    // loading does not write to the store.
    writes.clear();
  }
};

}  // namespace detail

using detail::Entry;
using detail::Record;
using detail::Role;

Timeline::Timeline(std::unique_ptr<detail::State> state) : state_(std::move(state)) {}
// Defined here, where State is a complete type, as its unique_ptr needs.
Timeline::~Timeline() = default;

// Removes the token together with the events; a token left behind would no longer match the list.
Status TimelineController::remove_cache(store::Writer& writer, std::string_view room_id) {
  if (auto status = writer.clear_list(detail::events_ns, room_id); !status) return status;
  return writer.remove_group(detail::meta_ns, room_id);
}

// Brings the cache up to date with a sync when only the store is at hand, by the same gap rules as
// apply_sync. It runs inside the caller's transaction, and an error is returned at the first
// failed step.
Status TimelineController::cache_sync(store::Writer& writer, std::string_view room_id, const sync::Timeline& chunk) {
  using detail::events_ns;
  using detail::meta_ns;
  // One item is enough to tell whether the cache holds anything.
  auto newest = ZIRK_TRY(writer.items_before(events_ns, room_id, std::nullopt, 1));
  const bool had_events = !newest.empty();
  auto cached = [&](std::string_view event_id) -> Result<std::optional<store::ListItem>> {
    return writer.find_item(events_ns, room_id, event_id);
  };
  bool first_known = false;
  if (!chunk.events.empty()) {
    auto first = ZIRK_TRY(cached(chunk.events.front().event_id()));
    // If the chunk's first event is already cached, the chunk overlaps the list and leaves no
    // hole.
    first_known = first.has_value();
  }
  auto put_meta = [&](const std::optional<std::string>& token, bool start) -> Status {
    if (token) {
      if (auto s = writer.put(meta_ns, room_id, detail::token_key, *token); !s) return s;
    } else if (auto s = writer.remove(meta_ns, room_id, detail::token_key); !s) {
      return s;
    }
    return writer.put(meta_ns, room_id, detail::start_key, start ? "1" : "0");
  };
  if (chunk.limited && chunk.prev_batch && had_events && !first_known) {
    // The cache holds only the events after the newest gap.
    if (auto s = writer.clear_list(events_ns, room_id); !s) return s;
    // The new token leads back from this chunk, over the hole and the events just dropped.
    if (auto s = put_meta(chunk.prev_batch, false); !s) return s;
  } else if (!had_events) {
    auto start = ZIRK_TRY(writer.get(meta_ns, room_id, detail::start_key));
    // A stored start flag is kept, even when the list is empty.
    if (start != std::optional<std::string>("1")) {
      const bool create = !chunk.events.empty() && chunk.events.front().type() == "m.room.create" &&
                          chunk.events.front().state_key() == std::string();
      // A chunk that begins with the creation has nothing before it, so it needs no token.
      if (auto s = create ? put_meta(std::nullopt, true) : put_meta(chunk.prev_batch, false); !s) return s;
    }
  }
  for (const auto& event : chunk.events) {
    auto known = ZIRK_TRY(cached(event.event_id()));
    // Overlapping syncs may repeat events; storing one twice would break the order.
    if (known) continue;
    const boost::json::object& raw = event.json().get_object();
    if (event.type() == "m.room.redaction") {
      if (auto target_id = detail::read_redacts(raw)) {
        auto target = ZIRK_TRY(cached(*target_id));
        // A target that is not cached needs no rewrite.
        if (target) {
          auto stored = zirk::json::parse(target->value);
          if (stored && stored->is_object()) {
            const auto* unsigned_ = detail::object_field(stored->get_object(), "unsigned");
            // An already redacted event keeps its first redaction.
            if (!unsigned_ || !detail::object_field(*unsigned_, "redacted_because")) {
              auto replaced =
                  writer.replace_item(events_ns, room_id, *target_id,
                                      boost::json::serialize(detail::redacted_event(stored->get_object(), raw)));
              if (!replaced) return std::move(replaced).error();
            }
          }
        }
      }
    }
    // The redaction itself is stored too, so load_cache can register it for a target that is paged
    // in later.
    ZIRK_TRY(writer.push_back(events_ns, room_id, event.event_id(), boost::json::serialize(raw)));
  }
  return {};
}

Status TimelineController::visit_cache_backwards(store::Store& store, std::string_view room_id,
                                                 const std::function<bool(const sync::Event&)>& visit) {
  // Small pages: a preview usually stops at the newest event or the one before it.
  constexpr std::size_t page_size = 16;
  // Empty on the first round, which starts at the newest event.
  std::optional<std::int64_t> before;
  for (;;) {
    // Each page has its own short transaction, and `visit` runs after it has ended.
    auto page = ZIRK_TRY(store.read([&](const store::Reader& r) -> Result<std::vector<store::ListItem>> {
      return r.items_before(detail::events_ns, room_id, before, page_size);
    }));
    // A page is ordered oldest first, so it is walked from its end.
    for (auto it = page.rbegin(); it != page.rend(); ++it) {
      auto json = zirk::json::parse(it->value);
      if (!json || !json->is_object()) continue;
      auto event = sync::Event::from_json(std::move(*json), sync::EventShape::room);
      if (event && visit(*event)) return {};
    }
    // A short page is the last one. With exactly 16 events cached, a second read returns none and
    // ends the loop here.
    if (page.size() < page_size) return {};
    // The next page ends just before the oldest item of this one.
    before = page.front().position;
  }
}

Result<std::shared_ptr<TimelineController>> TimelineController::open(TimelineConfig config) {
  // Matrix room ids begin with "!", so an alias such as "#room:server" is turned down.
  if (config.room_id.empty() || config.room_id.front() != '!')
    return Error("invalid room id").context("opening timeline");
  auto state = std::make_unique<detail::State>(std::move(config));
  if (state->config.store) state->load_cache();
  // Makes the first layout, so that items and subscribe have the cached events from the start.
  state->publish();
  return std::shared_ptr<TimelineController>(new TimelineController(std::move(state)));
}

Subscription Timeline::subscribe() {
  // One lock covers the snapshot and the subscription, so a batch is either already in the items
  // or still to come, never both or neither.
  std::lock_guard lock(state_->mutex);
  Subscription subscription{{}, state_->sender.subscribe()};
  subscription.items.reserve(state_->published.size());
  for (const auto& slot : state_->published)
    subscription.items.push_back(detail::item_of(slot));
  return subscription;
}

std::vector<TimelineItem> Timeline::items() const {
  std::lock_guard lock(state_->mutex);
  std::vector<TimelineItem> items;
  items.reserve(state_->published.size());
  for (const auto& slot : state_->published)
    items.push_back(detail::item_of(slot));
  return items;
}

// False while a gap remains, since paging still has something to fetch.
bool Timeline::reached_start() const {
  std::lock_guard lock(state_->mutex);
  return state_->reached_start && state_->gaps == 0;
}

void TimelineController::apply_sync(const sync::Timeline& chunk, const room::Room& room) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  auto profile = [&](const std::string& user) -> std::optional<Profile> {
    if (auto member = room.member(user)) return detail::profile_of(*member);
    return std::nullopt;
  };
  if (auto own = room.member(s.config.own_user_id)) s.own_profile = detail::profile_of(*own);
  // Runs before the new events are added. Records whose sender is still unknown stay in the list
  // for the next sync.
  std::erase_if(s.unknown_profiles, [&](Record* record) {
    record->item.sender_profile = profile(record->item.sender);
    if (!record->item.sender_profile) return false;
    s.touch(*record);
    return true;
  });

  // An empty chunk has no known first event, so if it is limited it still counts as a gap.
  bool first_known = !chunk.events.empty() && s.by_event_id.contains(chunk.events.front().event_id());
  bool had_events = !s.by_event_id.empty();
  if (chunk.limited && chunk.prev_batch && had_events && !first_known) {
    // The server skipped events: keep what is shown, and remember where the hole is so paging back fills it. A
    // hole right after another is one hole, reached from the newer token.
    if (!s.entries.empty() && !s.entries.back().record) {
      s.entries.back().gap = chunk.prev_batch;
    } else {
      s.entries.push_back(Entry{nullptr, chunk.prev_batch});
      ++s.gaps;
    }
    // Queued ahead of the events below, so that these are pushed onto an empty list.
    s.writes.push_back([room = s.config.room_id](store::Writer& w) { return w.clear_list(detail::events_ns, room); });
    // Needs the gap in place, because it takes the token from there.
    s.write_meta();
    s.relayout = true;
  } else if (!had_events && !s.reached_start) {
    // A new room's first chunk may begin with its creation.
    if (!chunk.events.empty() && s.is_create(chunk.events.front())) {
      s.reached_start = true;
      // Nothing lies before the creation, so there is no token to page from.
      s.top_token.reset();
    } else {
      s.top_token = chunk.prev_batch;
    }
    s.write_meta();
    s.relayout = true;
  }
  // Profiles are worked out from newest to oldest, as ProfilesAtEvents needs, while the events are
  // added below from oldest to newest.
  std::vector<std::optional<Profile>> profiles(chunk.events.size());
  detail::ProfilesAtEvents at_event(profile);
  for (std::size_t i = chunk.events.size(); i-- > 0;)
    profiles[i] = at_event.at(chunk.events[i]);
  for (std::size_t i = 0; i < chunk.events.size(); ++i) {
    const auto& event = chunk.events[i];
    // An overlapping sync repeats events that are already placed.
    if (s.by_event_id.contains(event.event_id())) continue;
    auto record = s.make_record(event.json().get_object(), event, std::move(profiles[i]));
    s.entries.push_back(Entry{record});
    s.adopt(record);
    // Written after adopt, so an event with a waiting redaction is stored in its redacted form.
    s.write_event(*record, true);
  }
  s.publish();
  s.flush();
}

void TimelineController::apply_receipts(const sync::Event& receipt_event) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  // The content nests event id, receipt type and user. A level that is not an object is skipped
  // without affecting the rest.
  for (const auto& [event_id, by_type] : receipt_event.content()) {
    const auto* types = by_type.if_object();
    if (!types) continue;
    for (std::string_view type : {"m.read", "m.read.private"}) {
      const auto* users = detail::object_field(*types, type);
      if (!users) continue;
      for (const auto& [user, data] : *users) {
        const auto* fields = data.if_object();
        if (!fields) continue;
        // Receipts inside a thread say nothing about the main timeline and are ignored.
        if (auto thread = detail::string_field(*fields, "thread_id"); thread && *thread != "main") continue;
        std::int64_t ts = 0;
        // A missing or unsigned timestamp leaves 0; the receipt still counts.
        if (auto it = fields->find("ts"); it != fields->end() && it->value().is_int64()) ts = it->value().get_int64();
        const std::string user_id(user);
        auto& receipt = s.receipts[user_id];
        // The old receipt is taken down first, so a user is shown on one item at most.
        s.hide_receipt(user_id, receipt);
        receipt = {std::string(event_id), ts, nullptr};
        s.receipts_by_event[receipt.event_id].insert(user_id);
        // For an event not loaded yet, the index entry just made lets adopt show the receipt
        // later.
        if (auto it = s.by_event_id.find(receipt.event_id); it != s.by_event_id.end())
          s.show_receipt(user_id, receipt, *it->second);
      }
    }
  }
  // Receipts queue no cache writes, so no flush follows.
  s.publish();
}

void TimelineController::set_fully_read(std::string event_id) {
  std::lock_guard lock(state_->mutex);
  state_->fully_read = std::move(event_id);
  // The marker may move or vanish anywhere in the list, which the append shortcut cannot express.
  state_->relayout = true;
  state_->publish();
}

boost::asio::awaitable<Result<bool>> Timeline::paginate_back(std::uint16_t count) {
  // Keeps the timeline alive across the suspensions below.
  auto self = shared_from_this();
  auto& s = *state_;
  // One page at a time: the next one starts from the token this one leaves.
  auto guard = co_await paging_.lock();
  std::optional<std::string> from;
  bool into_gap = false;
  {
    // Held only to pick the token, never across the request, so syncs can be applied while the
    // page is on its way.
    std::lock_guard lock(s.mutex);
    // The newest gap is filled first; the room's older history follows once no gap is left.
    for (auto it = s.entries.rbegin(); it != s.entries.rend(); ++it)
      if (!it->record) {
        from = it->gap;
        into_gap = true;
        break;
      }
    if (!into_gap) {
      if (s.reached_start) co_return true;
      from = s.top_token;
    }
  }
  // On an error the timeline is left as it was, and the same page can be asked for again.
  ZIRK_CO_TRY(auto page, co_await s.config.fetcher->messages_backward(s.config.room_id, from, count));

  std::lock_guard lock(s.mutex);
  // Events go in at the front or the middle, so the indexes of published slots shift.
  s.relayout = true;
  std::unordered_map<std::string, Profile> page_profiles;
  for (const auto& member : page.state) {
    if (member.type() != "m.room.member" || !member.state_key()) continue;
    page_profiles[*member.state_key()] = Profile{detail::string_field(member.content(), "displayname"),
                                                 detail::string_field(member.content(), "avatar_url")};
  }
  // The member states sent with the page come first. Other users get no profile here and are tried
  // again at the next sync.
  auto profile = [&](const std::string& user) -> std::optional<Profile> {
    if (auto it = page_profiles.find(user); it != page_profiles.end()) return it->second;
    if (user == s.config.own_user_id) return s.own_profile;
    return std::nullopt;
  };
  detail::ProfilesAtEvents at_event(profile);

  if (into_gap) {
    // Searched again, because a sync may have added entries during the request.
    std::size_t gap = s.entries.size();
    for (std::size_t i = s.entries.size(); i-- > 0;)
      if (!s.entries[i].record) {
        gap = i;
        break;
      }
    // If the newest gap has another token by now, the page belongs elsewhere and is dropped. False
    // tells the caller that there is more to fetch.
    if (gap == s.entries.size() || s.entries[gap].gap != from) co_return false;
    bool closed = false;
    for (const auto& event : page.events) {
      if (s.by_event_id.contains(event.event_id())) {
        // Reached events shown before the gap: the hole is filled.
        closed = true;
        break;
      }
      auto record = s.make_record(event.json().get_object(), event, at_event.at(event));
      // The page runs from newest to oldest and each event goes right behind the gap: after e3 and
      // then e2, the list reads gap, e2, e3.
      s.entries.insert(s.entries.begin() + static_cast<std::ptrdiff_t>(gap) + 1, Entry{record});
      s.adopt(record);
      // The cached run starts right after this gap, so each older event goes to its front.
      s.write_event(*record, false);
    }
    if (!closed && page.end) {
      // The hole is not filled yet; the next page continues from the new token.
      s.entries[gap].gap = page.end;
    } else {
      // Removed when known events were reached or the server has nothing older.
      s.entries.erase(s.entries.begin() + static_cast<std::ptrdiff_t>(gap));
      --s.gaps;
      // The events before the filled gap now join the cached run, up to the next gap.
      for (std::size_t i = gap; i-- > 0 && s.entries[i].record;)
        s.write_event(*s.entries[i].record, false);
    }
  } else {
    // Collected newest first and inserted in reverse, so that `entries` stays oldest first.
    std::vector<Entry> older;
    for (const auto& event : page.events) {
      if (s.by_event_id.contains(event.event_id())) continue;
      if (s.is_create(event)) s.reached_start = true;
      auto record = s.make_record(event.json().get_object(), event, at_event.at(event));
      older.push_back(Entry{record});
    }
    // All records are placed before any is adopted, so a receipt on a hidden event can find a
    // shown item among the older ones of the same page.
    s.entries.insert(s.entries.begin(), older.rbegin(), older.rend());
    for (const auto& entry : older) {
      s.adopt(entry.record);
      // Going from newest to oldest, pushing each to the front leaves the cache in the right
      // order.
      s.write_event(*entry.record, false);
    }
    // A page without an end token is the last one, even if it did not contain the creation.
    if (!page.end) s.reached_start = true;
    s.top_token = s.reached_start ? std::nullopt : page.end;
  }
  // Comes after the gap, token and start flag have their new values.
  s.write_meta();
  s.publish();
  s.flush();
  // True means that nothing is left to page in.
  co_return s.reached_start&& s.gaps == 0;
}

void TimelineController::add_local_echo(std::string transaction_id, std::string event_type,
                                        boost::json::object content) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  auto record = std::make_shared<Record>();
  // Copied here because the id is moved into the item further down.
  record->id = transaction_id;
  // Only the fields that reading the content needs are set; the echo has no event id yet.
  record->raw["type"] = event_type;
  record->raw["sender"] = s.config.own_user_id;
  record->raw["content"] = std::move(content);
  record->item.transaction_id = std::move(transaction_id);
  record->item.sender = s.config.own_user_id;
  record->item.sender_profile = s.own_profile;
  record->item.timestamp_ms = detail::now_ms();
  record->item.is_local_echo = true;
  record->item.is_own = true;
  record->item.send_state = SendState{SendState::Kind::sending, {}};
  record->day = detail::local_day(record->item.timestamp_ms);
  // Must be set before refresh_content, which chooses the reader by it.
  record->type = std::move(event_type);
  s.refresh_content(*record);
  s.locals.push_back(std::move(record));
  // Echoes lie behind the laid-out entries, so the shortcut handles them without a full layout.
  // They are not written to the cache.
  s.publish();
}

namespace {

// The pointer stays valid until the echo is retired.
Record* find_local(detail::State& s, const std::string& transaction_id) {
  for (auto& local : s.locals)
    if (local->item.transaction_id == transaction_id) return local.get();
  return nullptr;
}

Status unknown_echo() {
  return Error("no local echo with this transaction id");
}

}  // namespace

// Records that the server accepted an echo. Whichever comes first, this call or the synced event,
// one item remains in the end.
Status TimelineController::mark_sent(const std::string& transaction_id, std::string event_id) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  Record* local = find_local(s, transaction_id);
  if (!local) {
    // The remote echo may have come with a sync before the send's response did.
    for (const auto& [id, record] : s.by_event_id)
      if (record->item.transaction_id == transaction_id) return {};
    return unknown_echo();
  }
  if (s.by_event_id.contains(event_id)) {
    // The event came by sync without being matched to this echo, so the echo would show it twice
    // and is removed.
    s.retire(std::find_if(s.locals.begin(), s.locals.end(), [&](const auto& r) { return r.get() == local; }));
  } else {
    // Lets adopt recognise the event by its id when the sync brings it.
    local->item.event_id = std::move(event_id);
    local->item.send_state = SendState{SendState::Kind::sent, {}};
    s.touch(*local);
  }
  s.publish();
  return {};
}

// The echo stays in the list with the error, until it is removed or marked again.
Status TimelineController::mark_failed(const std::string& transaction_id, std::string error) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  Record* local = find_local(s, transaction_id);
  if (!local) return unknown_echo();
  local->item.send_state = SendState{SendState::Kind::failed, std::move(error)};
  s.touch(*local);
  s.publish();
  return {};
}

Status TimelineController::remove_local_echo(const std::string& transaction_id) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  Record* local = find_local(s, transaction_id);
  if (!local) return unknown_echo();
  // The lookup above guarantees that this search finds the echo.
  s.retire(std::find_if(s.locals.begin(), s.locals.end(), [&](const auto& r) { return r.get() == local; }));
  s.publish();
  return {};
}

// Tries undecrypted events again after new keys arrived. An empty set means every session;
// otherwise only events of the named sessions are tried.
void TimelineController::retry_decryption(const std::set<std::string>& session_ids) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.config.decryptor) return;
  // An item that could not be read may turn out to be an edit or a reaction and vanish from the
  // list.
  s.relayout = true;
  for (const auto& entry : s.entries) {
    Record* record = entry.record.get();
    if (!record || record->redacted || record->decrypted) continue;
    if (detail::string_field(record->raw, "type") != "m.room.encrypted") continue;
    if (!session_ids.empty()) {
      const auto* content = detail::object_field(record->raw, "content");
      auto session = content ? detail::string_field(*content, "session_id") : std::nullopt;
      // An event that names no session is skipped when particular sessions are asked for.
      if (!session || !session_ids.contains(*session)) continue;
    }
    s.classify(*record);
    if (!record->decrypted) continue;
    // Needed for events that are no items now, since classify touches a record only through its
    // content.
    s.touch(*record);
    // An edit's new content is known only now, so its target has to be refreshed.
    s.relate(*record);
  }
  // The raw events did not change, so the cache needs no write.
  s.publish();
}

}  // namespace zirk::matrix::timeline
