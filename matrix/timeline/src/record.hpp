#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "matrix/timeline/item.hpp"

namespace zirk::matrix::timeline::detail {

// What an event does to the timeline: becomes an item, edits or redacts another, or is not shown.
enum class Role { item, edit, redaction, hidden };

// One event of the timeline (or a local echo) with the item it shows as.
struct Record {
  // The item's id: the event ID, or the transaction ID of the local echo it replaced.
  std::string id;
  // The event as received; only what a redaction keeps once it is redacted.
  boost::json::object raw;
  // The plaintext of an encrypted event, once decrypted.
  std::optional<boost::json::object> decrypted;
  // Who encrypted the event, once decrypted. The item shows the applied edit's instead, when there is one.
  std::optional<EncryptionInfo> encryption_info;
  // The type of the event shown (the plaintext's for an encrypted one) and the state key.
  std::string type;
  std::optional<std::string> state_key;
  Role role = Role::item;
  // The event an edit or a redaction is about.
  std::optional<std::string> target;
  std::optional<boost::json::object> new_content;
  bool redacted = false;
  EventItem item;
  // Changes whenever the item does, so that publishing compares numbers instead of items.
  std::uint64_t revision = 0;
  int day = 0;
  // Where the last layout put the item, when it is shown.
  std::size_t slot = 0;
};

// A place in the timeline: an event, or a gap (the token to page back from) left by a limited sync.
struct Entry {
  std::shared_ptr<Record> record;
  std::optional<std::string> gap;
};

}  // namespace zirk::matrix::timeline::detail
