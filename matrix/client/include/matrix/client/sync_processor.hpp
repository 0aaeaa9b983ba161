#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "matrix/crypto/machine/machine.hpp"
#include "matrix/push/actions.hpp"
#include "matrix/room/account_state.hpp"
#include "matrix/store/store.hpp"
#include "matrix/sync/response.hpp"

namespace zirk::matrix::client {

// An m.room.encrypted event decrypted: the event as the sender made it, with the outer event's event_id, sender
// and origin_server_ts, and what the keys tell about who sent it.
struct DecryptedTimelineEvent {
  boost::json::value event;
  crypto::EncryptionInfo info;
};

// Where decryption plugs into sync processing: the decrypted form of an m.room.encrypted timeline event, or why it
// cannot be decrypted (handlers then see the encrypted event and the reason).
class TimelineEventDecryptor {
 public:
  virtual ~TimelineEventDecryptor() = default;
  virtual Result<DecryptedTimelineEvent> decrypt(std::string_view room_id, const sync::Event& event) = 0;
};

// What an event handler is given for one event of a sync response, after the response has been applied and saved.
// The references live only for the call.
struct EventNotice {
  const std::string& room_id;
  room::RoomState membership;       // joined/left: a timeline event; invited: a stripped state event of the invite
  const boost::json::value& event;  // decrypted when a decryptor could decrypt it
  const push::Actions& actions;     // what the account's push rules give the event
  const room::Room& room;
  const room::AccountState& account;
  // Set when the event was decrypted.
  const crypto::EncryptionInfo* encryption_info = nullptr;
  // Set when an encrypted event could not be decrypted (no decryptor, no key yet, ...).
  const Error* decryption_error = nullptr;
};

// Runs on the syncing thread once the sync response is applied and saved, with no lock of the client held, so it may
// call back into the client. Room keys imported meanwhile may change the rooms' unread counts: read those through
// Client::with_state.
using EventHandler = std::function<void(const EventNotice&)>;

// An account-data event of a sync response, the account's own or a room's; references live only for the call.
struct AccountDataNotice {
  // Empty for the account's global account data.
  const std::string& room_id;
  const sync::Event& event;
};

// Runs as an EventHandler does.
using AccountDataHandler = std::function<void(const AccountDataNotice&)>;

// What one sync response changed in a room, by the sections it carried.
struct RoomChanges {
  // Set when the room's membership became this one with the response: joined, left or invited.
  std::optional<room::RoomState> membership;
  bool timeline = false;      // events, or a gap the server left
  bool state = false;         // state events, or the stripped state of an invitation
  bool receipts = false;      // m.receipt
  bool counts = false;        // unread, notification, mention or member counts
  bool account_data = false;  // the room's account data

  bool operator==(const RoomChanges&) const = default;
};

// What one sync response changed, so that a view of the account (a room list) updates only what did.
struct SyncChanges {
  // Every room the response carried anything for.
  std::map<std::string, RoomChanges, std::less<>> rooms;
  // Types of the account's global account data that changed.
  std::set<std::string> account_data;
};

// The notices of one processed sync response, with the handlers registered then, to be delivered once the caller
// has released its lock. Refers to the response and to the processor's state: deliver before either changes.
class PendingNotices {
 public:
  void deliver() const;

 private:
  friend class SyncProcessor;
  struct Entry {
    const std::string* room_id;
    room::RoomState membership;
    const sync::Event* event;
    std::optional<Result<DecryptedTimelineEvent>> decrypted;
    push::Actions actions;
    const room::Room* room;
  };
  const room::AccountState* account_ = nullptr;
  std::vector<EventHandler> handlers_;
  std::vector<Entry> entries_;
  std::vector<AccountDataHandler> account_data_handlers_;
  std::vector<AccountDataNotice> account_data_;
};

// A sync response applied and saved.
struct ProcessedSync {
  PendingNotices notices;
  SyncChanges changes;
};

// Applies sync responses to the account state and keeps the store in step: each response is saved in one store
// transaction (changed rooms, account data, then the sync token), so a crash leaves the previous or the next
// state, never a mix. Not thread-safe: the client serialises its use.
class SyncProcessor {
 public:
  explicit SyncProcessor(std::shared_ptr<store::Store> store,
                         std::shared_ptr<TimelineEventDecryptor> decryptor = nullptr);

  // Reads the state the store holds, if any.
  Status load();

  // Makes sure there is state for `user_id`: the stored one, or an empty one. A store holding another account's
  // state is refused.
  Status start_account(const std::string& user_id);

  const room::AccountState* state() const { return state_ ? &*state_ : nullptr; }

  // Empty before the first sync.
  std::string next_batch() const;

  // Applies and saves `response`; the notices for the handlers are returned rather than delivered, so that the
  // caller can deliver them outside its lock.
  Result<ProcessedSync> process(const sync::Response& response);

  // Tries again to decrypt the unread encrypted events that wait for keys (only those of the given Megolm sessions
  // when some are named), counts what now decrypts, and saves the rooms that changed in one transaction.
  Status retry_decryption(const std::set<std::string>& session_ids);

  // Removes a forgotten room, with its cached history, from the state and the store in one transaction.
  Status forget_room(const std::string& room_id);

  void add_event_handler(EventHandler handler);
  void add_account_data_handler(AccountDataHandler handler);

  // Called with each response once it is applied to the account state and before it is saved, so that what it
  // feeds (the rooms' timelines) never falls behind the saved sync token.
  void set_applied_hook(std::function<void(const sync::Response&, const room::AccountState&)> hook);

  // Called inside the store transaction after each room is written (how many so far, how many in all); the
  // crash test stops the process there.
  void set_room_written_hook(std::function<void(std::size_t written, std::size_t total)> hook);

 private:
  // The decryption of each encrypted timeline event of a response, made once for the counts and the handlers.
  using Decryptions = std::map<const sync::Event*, Result<DecryptedTimelineEvent>>;
  Decryptions decrypt_timelines(const sync::Response& response) const;
  Status save(const sync::Response& response);
  Status write_rooms(store::Writer& writer, const std::set<std::string_view>& room_ids);
  PendingNotices collect_notices(const sync::Response& response, Decryptions decryptions,
                                 room::Room::EvaluatedActions evaluated) const;
  // A room's membership and counts before a response was applied; no membership for a room new to the account.
  struct RoomBefore {
    std::optional<room::RoomState> state;
    std::array<std::int64_t, 5> counts{};
  };
  // The sections the response carries for each room, read before it is applied, with how the rooms were then (in
  // the order of `SyncChanges::rooms`).
  std::pair<SyncChanges, std::vector<RoomBefore>> sections_of(const sync::Response& response) const;
  // Adds the memberships and counts the applied response changed.
  void settle(SyncChanges& changes, const std::vector<RoomBefore>& before) const;

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<TimelineEventDecryptor> decryptor_;
  std::optional<room::AccountState> state_;
  std::vector<EventHandler> handlers_;
  std::vector<AccountDataHandler> account_data_handlers_;
  std::function<void(std::size_t, std::size_t)> room_written_hook_;
  std::function<void(const sync::Response&, const room::AccountState&)> applied_hook_;
};

}  // namespace zirk::matrix::client
