#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/sanitized_html.hpp"
#include "matrix/timeline/item.hpp"

// The rows the conversation view draws: one plain value per timeline item, holding every text, flag and the
// sanitised formatted body already decided, and no reference into the client. Rows compare field by field, so a
// consumer can skip redrawing a row that did not change.
namespace zirk::core::timeline {

using matrix::timeline::MediaKind;
using matrix::timeline::MediaSource;
// Sent (from the server, or a local echo the send queue reports sent), sending, or failed with the error's text.
using matrix::timeline::SendState;

struct MediaInfo {
  std::optional<std::uint64_t> size;
  // The file name the event gives, else its body.
  std::string name;
  std::optional<std::string> mimetype;
  // Shared by every copy of the row and handed unchanged to the media download; never null.
  std::shared_ptr<const MediaSource> source;
  MediaKind kind = MediaKind::file;

  friend bool operator==(const MediaInfo& a, const MediaInfo& b) {
    return a.size == b.size && a.name == b.name && a.mimetype == b.mimetype && a.kind == b.kind &&
           (a.source == b.source || (a.source && b.source && *a.source == *b.source));
  }
};

struct TextMessage {
  std::string body;
  bool operator==(const TextMessage&) const = default;
};
// The view shows an asterisk, the sender name and the body.
struct EmoteMessage {
  std::string body;
  bool operator==(const EmoteMessage&) const = default;
};
// Also a verification request sent as a room message.
struct NoticeMessage {
  std::string body;
  bool operator==(const NoticeMessage&) const = default;
};
struct RedactedMessage {
  bool operator==(const RedactedMessage&) const = default;
};
// An encrypted event whose keys this device does not have.
struct UndecryptableMessage {
  bool operator==(const UndecryptableMessage&) const = default;
};
// Names what it is: "m.location", "m.server_notice", "poll", "event", or the custom message type itself.
struct UnsupportedMessage {
  std::string type;
  bool operator==(const UnsupportedMessage&) const = default;
};

using MessageKind = std::variant<TextMessage, EmoteMessage, NoticeMessage, MediaInfo, RedactedMessage,
                                 UndecryptableMessage, UnsupportedMessage>;

struct MessageRow {
  MessageKind kind;
  // The item's identifier: unique in one row list, kept while the item is updated in place; what a deletion takes.
  std::string id;
  std::string sender;
  // The display name, or the sender's localpart when no usable display name is known.
  std::string sender_name;
  // Absent while the sender's profile is unknown.
  std::optional<std::string> sender_avatar;
  // One authenticity warning sentence.
  std::optional<std::string> shield;
  // Only for text, emote and notice messages whose formatted body holds more than white space once sanitised.
  std::optional<html::SanitizedHtml> html;
  SendState send_state;
  std::int64_t timestamp_ms = 0;
  bool own = false;
  bool edited = false;
  bool encrypted = false;

  bool operator==(const MessageRow&) const = default;
};

// Separates the messages of two days; the timestamp is a moment of the day that begins here.
struct DayDividerRow {
  std::string id;
  std::int64_t timestamp_ms = 0;
  bool operator==(const DayDividerRow&) const = default;
};
// The user's fully-read position.
struct ReadMarkerRow {
  std::string id;
  bool operator==(const ReadMarkerRow&) const = default;
};
// Present once the start of the room's history is loaded: nothing older exists.
struct TimelineStartRow {
  std::string id;
  bool operator==(const TimelineStartRow&) const = default;
};
// A change of membership, profile or room state told as one English sentence.
struct StateNoticeRow {
  std::string id;
  std::string text;
  std::int64_t timestamp_ms = 0;
  bool operator==(const StateNoticeRow&) const = default;
};

using TimelineRow = std::variant<DayDividerRow, ReadMarkerRow, TimelineStartRow, MessageRow, StateNoticeRow>;

// One row, immutable and shared by every list that holds it, so that publishing a room's whole list after each
// change copies a pointer per row rather than every text of every row. Compares by value: two handles of one row
// are equal at once, and the forwarder hands out the same handle while an item's row stays the same.
class SharedRow {
 public:
  SharedRow(TimelineRow row) : row_(std::make_shared<const TimelineRow>(std::move(row))) {}

  const TimelineRow& operator*() const { return *row_; }
  const TimelineRow* operator->() const { return row_.get(); }
  // Reads as the row it holds wherever a row is taken by reference.
  operator const TimelineRow&() const { return *row_; }

  friend bool operator==(const SharedRow& a, const SharedRow& b) { return a.row_ == b.row_ || *a.row_ == *b.row_; }

 private:
  std::shared_ptr<const TimelineRow> row_;
};

// A room's rows, oldest first, as one publication carries them.
using TimelineRows = std::vector<SharedRow>;

const std::string& row_id(const TimelineRow& row);
inline const std::string& row_id(const SharedRow& row) {
  return row_id(*row);
}

}  // namespace zirk::core::timeline
