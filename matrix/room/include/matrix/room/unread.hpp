#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "matrix/push/actions.hpp"

namespace zirk::matrix::room {

// The user's unread counts in one room, as the client keeps them from the user's read receipts and the push rules
// (the server's own counts cannot see into encrypted events).
struct UnreadCounts {
  // Messages from others after the user's read position.
  std::uint64_t messages = 0;
  // Events after the read position whose push actions notify.
  std::uint64_t notifications = 0;
  // Events after the read position whose push actions highlight: mentions of the user or the room, keywords.
  std::uint64_t mentions = 0;

  bool operator==(const UnreadCounts&) const = default;
};

// The clear form of encrypted timeline events that could be decrypted, by event ID. The values are borrowed.
using ClearEvents = std::map<std::string, const boost::json::value*, std::less<>>;

// What one event adds to the counts while it is unread.
struct UnreadMarks {
  bool message = false;
  bool notify = false;
  bool highlight = false;

  bool operator==(const UnreadMarks&) const = default;
};

// What a clear room event from someone else adds to the counts: a message when it is an m.room.message or a sticker,
// a notification and a mention by its push actions; nothing when it is an edit or redacted. Edits of encrypted events
// carry their relation outside the ciphertext: `clear` must hold it.
UnreadMarks unread_marks(const boost::json::value& clear, const push::Actions& actions);

// Where the user has read up to in a room's live timeline and what came after it, kept one event at a time as syncs
// bring them, so that nothing rescans the room's history. Positions are known for the newest events only (a window
// of `window_size`); a receipt for an event outside it waits until that event arrives, and is dropped when too many
// wait. Receipts never move the position backwards: of the public and private receipt the one further ahead counts.
class UnreadTracker {
 public:
  static constexpr std::size_t window_size = 256;
  static constexpr std::size_t waiting_receipts = 8;

  const UnreadCounts& counts() const { return counts_; }

  // The next event of the live timeline, in order. The user's own events mark everything before them as read. An
  // event delivered again while it is still in the window keeps its first place and counts once.
  void add_own(std::string_view event_id);
  void add(std::string_view event_id, UnreadMarks marks);
  // An encrypted event not decrypted yet: it counts once `reveal` brings its marks. `event` is kept meanwhile, so
  // that decryption can be tried again when its keys arrive.
  void add_encrypted(std::string_view event_id, const boost::json::value& event);

  // One of the user's read receipts names `event_id`.
  void read_up_to(std::string_view event_id);
  // A redaction removes `event_id` from the counts.
  void redact(std::string_view event_id);
  // The marks of an encrypted event, decrypted now; false when the event is not waiting for them.
  bool reveal(std::string_view event_id, UnreadMarks marks);

  // Unread encrypted events that wait for decryption, oldest first.
  std::vector<const boost::json::value*> awaiting_decryption() const;

  boost::json::value to_json() const;
  static Result<UnreadTracker> from_json(const boost::json::value& json);

 private:
  struct Entry {
    std::string event_id;
    UnreadMarks marks;
    std::optional<boost::json::value> encrypted;
  };

  void push(Entry entry);
  // The position of the event in the window, counted from `first_seq_`.
  std::optional<std::int64_t> seq_of(std::string_view event_id) const;
  bool is_unread(std::int64_t seq) const { return seq > read_seq_; }
  void recount();

  UnreadCounts counts_;
  // Sequence numbers follow arrival; `window_` holds the newest events, the first with `first_seq_`.
  std::deque<Entry> window_;
  std::int64_t first_seq_ = 1;
  // Everything up to and including this sequence number is read; 0 before anything is.
  std::int64_t read_seq_ = 0;
  // Receipts for events not seen yet, oldest first.
  std::deque<std::string> waiting_;
};

}  // namespace zirk::matrix::room
