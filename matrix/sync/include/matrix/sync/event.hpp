#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"

namespace zirk::matrix::sync {

// The forms an event takes in a sync response; each requires its own fields.
enum class EventShape {
  // A timeline event: event_id, type, sender, origin_server_ts and content; a state_key when it is a state event.
  room,
  // An event of a room's state section: as `room`, with a state_key.
  state,
  // The state an invitation carries: type, state_key, sender and content only.
  stripped_state,
  // Account data and ephemeral events: type and content.
  basic,
  // A to-device event: type, sender and content.
  to_device,
};

// One event as the server sent it, with the common fields checked and copied out so later layers (timeline,
// crypto) need not check them again. Fields the shape does not require stay empty when absent.
class Event {
 public:
  // Checks `json` against the shape; the error names the first field that is missing or of the wrong type.
  static Result<Event> from_json(boost::json::value json, EventShape shape);

  EventShape shape() const { return shape_; }
  const boost::json::value& json() const { return json_; }
  const boost::json::object& content() const { return json_.get_object().at("content").get_object(); }

  const std::string& event_id() const { return event_id_; }
  const std::string& type() const { return type_; }
  const std::string& sender() const { return sender_; }
  std::int64_t origin_server_ts() const { return origin_server_ts_; }
  const std::optional<std::string>& state_key() const { return state_key_; }

 private:
  Event() = default;

  EventShape shape_ = EventShape::basic;
  boost::json::value json_;
  std::string event_id_;
  std::string type_;
  std::string sender_;
  std::int64_t origin_server_ts_ = 0;
  std::optional<std::string> state_key_;
};

}  // namespace zirk::matrix::sync
