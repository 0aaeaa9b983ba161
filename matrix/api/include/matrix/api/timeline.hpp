#pragma once

// Room history requests: /messages.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "matrix/http/matrix_http.hpp"
#include "matrix/sync/event.hpp"

namespace zirk::matrix::api {

enum class Direction { backward, forward };

struct MessagesRequest {
  std::string room_id;
  Direction dir = Direction::backward;
  // Absent: from the live end (backward) or the start (forward).
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::uint16_t limit = 10;
  // A RoomEventFilter as JSON text.
  std::optional<std::string> filter;
};

struct MessagesResponse {
  // In the order of `dir`. Events of the wrong shape are dropped.
  std::vector<sync::Event> chunk;
  std::string start;
  // Absent when there is nothing further in that direction.
  std::optional<std::string> end;
  std::vector<sync::Event> state;
};

boost::asio::awaitable<Result<MessagesResponse>> get_messages(http::MatrixHttp& http, MessagesRequest request);

}  // namespace zirk::matrix::api
