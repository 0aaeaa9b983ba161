#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "matrix/timeline/item.hpp"

// Reading event contents into timeline content. Every field comes from the server: a wrong type counts as absent,
// and an event that cannot be read at all becomes an unsupported item.
namespace zirk::matrix::timeline::detail {

// The string at `key`, when it is one.
std::optional<std::string> string_field(const boost::json::object& object, std::string_view key);
const boost::json::object* object_field(const boost::json::object& object, std::string_view key);

// An m.room.message content; nullopt when it lacks a msgtype or body.
std::optional<Message> read_message(const boost::json::object& content);

// The content of an event as an item shows it. `event` is the whole event (for unsigned.prev_content).
Content read_content(const boost::json::object& event, std::string_view type,
                     const std::optional<std::string>& state_key, std::string_view sender);

// The event an m.replace relation targets and the new content, when `content` is an edit.
struct Edit {
  std::string target;
  boost::json::object new_content;
};
std::optional<Edit> read_edit(const boost::json::object& content);
// The edit a decrypted event makes: the relation travels in the clear (some senders put it in the plaintext too), the
// new content counts only from the plaintext, where the server cannot have written it.
std::optional<Edit> read_decrypted_edit(const boost::json::object& clear_content,
                                        const boost::json::object& plaintext_content);

// The event an m.room.redaction removes (content.redacts in newer room versions, the top level in older ones).
std::optional<std::string> read_redacts(const boost::json::object& event);

// The event with everything a redaction removes taken away, and `redacted_because` recorded.
boost::json::object redact(const boost::json::object& event, const boost::json::object& redaction);

}  // namespace zirk::matrix::timeline::detail
