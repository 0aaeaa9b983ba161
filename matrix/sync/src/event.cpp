#include "matrix/sync/event.hpp"

#include <utility>

#include "base/json.hpp"

namespace zirk::matrix::sync {
namespace {

bool needs_event_id(EventShape shape) {
  return shape == EventShape::room || shape == EventShape::state;
}

bool needs_sender(EventShape shape) {
  return shape != EventShape::basic;
}

bool needs_state_key(EventShape shape) {
  return shape == EventShape::state || shape == EventShape::stripped_state;
}

}  // namespace

Result<Event> Event::from_json(boost::json::value json, EventShape shape) {
  Event event;
  {
    auto object = json::as_object(json, "");
    if (!object) return std::move(object).error().context("reading an event");
    auto type = json::get_string(*object, "type");
    if (!type) return std::move(type).error().context("reading an event");
    event.type_ = *type;
    auto content = json::get_object(*object, "content");
    if (!content) return std::move(content).error().context("reading an event of type " + event.type_);
    const std::string context = "reading an event of type " + event.type_;
    if (needs_event_id(shape)) {
      auto event_id = json::get_string(*object, "event_id");
      if (!event_id) return std::move(event_id).error().context(context);
      event.event_id_ = *event_id;
      auto ts = json::get_int64(*object, "origin_server_ts");
      if (!ts) return std::move(ts).error().context(context);
      if (*ts < 0) return Error("field `origin_server_ts`: negative").context(context);
      event.origin_server_ts_ = *ts;
    }
    if (needs_sender(shape)) {
      auto sender = json::get_string(*object, "sender");
      if (!sender) return std::move(sender).error().context(context);
      event.sender_ = *sender;
    }
    if (shape == EventShape::room || needs_state_key(shape)) {
      auto state_key = json::get_optional_string(*object, "state_key");
      if (!state_key) return std::move(state_key).error().context(context);
      if (*state_key) {
        event.state_key_ = std::string(**state_key);
      } else if (needs_state_key(shape)) {
        return Error("field `state_key`: missing").context(context);
      }
    }
  }
  event.shape_ = shape;
  event.json_ = std::move(json);
  return event;
}

}  // namespace zirk::matrix::sync
