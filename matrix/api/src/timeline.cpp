/*
 * Fetches one page of a room's history and turns the answer into events and paging tokens.
 * get_messages builds the query from the direction, the optional bounds, the limit and the filter,
 * then hands the answer to read_messages. A malformed envelope fails the whole call, but a single
 * malformed event does not.
 */
#include "matrix/api/timeline.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/try.hpp"

namespace zirk::matrix::api {

namespace {

std::vector<sync::Event> read_events(const json::ArrayRef& array, sync::EventShape shape) {
  std::vector<sync::Event> events;
  events.reserve(array.array().size());
  for (const auto& value : array.array()) {
    auto event = sync::Event::from_json(value, shape);
    // An event that does not parse is skipped, so the result can be shorter than the array the
    // server sent, or even empty.
    if (event) events.push_back(std::move(*event));
  }
  return events;
}

Result<MessagesResponse> read_messages(const boost::json::value& body) {
  auto object = ZIRK_TRY(json::as_object(body, ""));
  MessagesResponse response;
  auto chunk = ZIRK_TRY(json::get_array(object, "chunk"));
  response.chunk = read_events(chunk, sync::EventShape::room);
  auto start = ZIRK_TRY(json::get_string(object, "start"));
  response.start = std::string(start);
  // A missing end is not an error: by the Matrix specification it means there are no further
  // events in this direction.
  auto end = ZIRK_TRY(json::get_optional_string(object, "end"));
  if (end) response.end = std::string(*end);
  auto state = ZIRK_TRY(json::get_optional_array(object, "state"));
  if (state) response.state = read_events(*state, sync::EventShape::state);
  return response;
}

}  // namespace

boost::asio::awaitable<Result<MessagesResponse>> get_messages(http::MatrixHttp& http, MessagesRequest messages) {
  http::MatrixRequest request{.path = "/_matrix/client/v3/rooms/" + http::path_segment(messages.room_id) + "/messages"};
  request.query.emplace_back("dir", messages.dir == Direction::backward ? "b" : "f");
  if (messages.from) request.query.emplace_back("from", *messages.from);
  if (messages.to) request.query.emplace_back("to", *messages.to);
  request.query.emplace_back("limit", std::to_string(messages.limit));
  if (messages.filter) request.query.emplace_back("filter", *messages.filter);
  ZIRK_CO_TRY_CONTEXT(auto answer, "fetching the messages of " + messages.room_id,
                      co_await http.request(std::move(request)));
  co_return read_messages(answer).context("reading the messages of " + messages.room_id);
}

}  // namespace zirk::matrix::api
