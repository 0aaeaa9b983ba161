#pragma once

// Event filters of the filtering API, as /sync and /messages apply them.

#include <optional>
#include <string>
#include <vector>

#include "http.hpp"

namespace zirk::homeserver {

struct EventFilter {
  // Absent means every type (or sender); patterns may use '*' for any run of characters.
  std::optional<std::vector<std::string>> types;
  std::vector<std::string> not_types;
  std::optional<std::vector<std::string>> senders;
  std::vector<std::string> not_senders;
  bool lazy_load_members = false;

  bool matches(const std::string& type, const std::string& sender) const;
  // For events without a sender (ephemeral events, account data).
  bool matches_type(const std::string& type) const;
};

struct SyncFilter {
  std::int64_t timeline_limit = 10;
  bool include_leave = false;
  std::optional<std::vector<std::string>> rooms;
  std::vector<std::string> not_rooms;
  EventFilter timeline;
  EventFilter state;
  EventFilter ephemeral;
  EventFilter room_account_data;
  EventFilter account_data;

  bool includes_room(const std::string& room_id) const;
};

Result<EventFilter> read_event_filter(const boost::json::object& object);
Result<SyncFilter> read_sync_filter(const boost::json::value& value);

}  // namespace zirk::homeserver
