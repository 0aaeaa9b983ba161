/*
 * Turns one JSON value into an `Event` by checking the fields its shape requires and copying the
 * common ones out. Small predicates say what a shape needs, and `from_json` returns at the first
 * failed check, so a half-filled `Event` never leaves it. The JSON itself is moved in last.
 */
#include "matrix/sync/event.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/try.hpp"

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
    auto object = ZIRK_TRY_CONTEXT("reading an event", json::as_object(json, ""));
    auto type = ZIRK_TRY_CONTEXT("reading an event", json::get_string(object, "type"));
    event.type_ = type;
    // The result is dropped; this check is what lets `content()` fetch the object later without
    // testing for it.
    ZIRK_TRY_CONTEXT("reading an event of type " + event.type_, json::get_object(object, "content"));
    const std::string context = "reading an event of type " + event.type_;
    if (needs_event_id(shape)) {
      auto event_id = ZIRK_TRY_CONTEXT(context, json::get_string(object, "event_id"));
      event.event_id_ = event_id;
      auto ts = ZIRK_TRY_CONTEXT(context, json::get_int64(object, "origin_server_ts"));
      if (ts < 0) return Error("field `origin_server_ts`: negative").context(context);
      event.origin_server_ts_ = ts;
    }
    if (needs_sender(shape)) {
      auto sender = ZIRK_TRY_CONTEXT(context, json::get_string(object, "sender"));
      event.sender_ = sender;
    }
    // A `room` event without a state_key passes, but one whose state_key is a number is refused.
    if (shape == EventShape::room || needs_state_key(shape)) {
      auto state_key = ZIRK_TRY_CONTEXT(context, json::get_optional_string(object, "state_key"));
      if (state_key) {
        event.state_key_ = std::string(*state_key);
      } else if (needs_state_key(shape)) {
        return Error("field `state_key`: missing").context(context);
      }
    }
  }
  event.shape_ = shape;
  // Must stay after the block above, because `object` reads from `json`.
  event.json_ = std::move(json);
  return event;
}

}  // namespace zirk::matrix::sync
