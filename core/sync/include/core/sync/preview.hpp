#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "matrix/client/client.hpp"

// The one-line preview of a room's newest message. Its fixed texts ("Photo", "Video", "Audio", "Encrypted message",
// "File: " and a name) are English: the interface matches them exactly to translate them.
namespace zirk::core::sync {

struct Preview {
  std::string body;
  std::string sender;
  std::uint64_t timestamp_ms = 0;

  bool operator==(const Preview&) const = default;
};

// The lines of a message body left once a reply's leading quote ("> " lines) and every blank line are gone; the
// views borrow `body`.
std::vector<std::string_view> strip_reply_fallback(std::string_view body);

// The preview of one event in its clear form (an event that did not decrypt is still m.room.encrypted); none for
// state events, edits, redacted events and message types that have no preview.
std::optional<Preview> preview_event(const boost::json::value& event);

// The newest event of the room's event cache that has a preview. Reads the store: call it off the interface thread.
std::optional<Preview> last_message_preview(const matrix::client::Client& client, std::string_view room_id);

}  // namespace zirk::core::sync
