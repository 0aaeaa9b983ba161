#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "matrix/sync/event.hpp"

// The typed body of a client-server /sync response. A body whose structure is wrong is refused whole; a single
// malformed event is dropped with a warning and the rest of the response still counts, since one bad event from
// one room must not stop the account from syncing.
namespace zirk::matrix::sync {

struct Timeline {
  std::vector<Event> events;
  bool limited = false;
  std::optional<std::string> prev_batch;
};

struct UnreadNotifications {
  std::optional<std::int64_t> notification_count;
  std::optional<std::int64_t> highlight_count;
};

// The room summary; absent fields mean "unchanged since the last sync".
struct RoomSummary {
  std::optional<std::vector<std::string>> heroes;
  std::optional<std::int64_t> joined_member_count;
  std::optional<std::int64_t> invited_member_count;
};

struct JoinedRoom {
  RoomSummary summary;
  std::vector<Event> state;
  Timeline timeline;
  std::vector<Event> ephemeral;
  std::vector<Event> account_data;
  UnreadNotifications unread_notifications;
};

struct InvitedRoom {
  std::vector<Event> invite_state;
};

struct LeftRoom {
  std::vector<Event> state;
  Timeline timeline;
  std::vector<Event> account_data;
};

struct DeviceLists {
  std::vector<std::string> changed;
  std::vector<std::string> left;
};

struct Response {
  std::string next_batch;
  // Keyed by room ID.
  std::map<std::string, JoinedRoom> join;
  std::map<std::string, InvitedRoom> invite;
  std::map<std::string, LeftRoom> leave;
  std::vector<Event> account_data;
  std::vector<Event> to_device;
  DeviceLists device_lists;
  std::map<std::string, std::int64_t> device_one_time_keys_count;
  // Absent when the server does not support fallback keys, which differs from an empty list.
  std::optional<std::vector<std::string>> device_unused_fallback_key_types;
};

// Parses the body of a /sync response.
Result<Response> parse_response(std::string_view body);

// The same for a body the HTTP layer has already parsed; the event JSON is moved out of `document`.
Result<Response> parse_document(boost::json::value document);

}  // namespace zirk::matrix::sync
