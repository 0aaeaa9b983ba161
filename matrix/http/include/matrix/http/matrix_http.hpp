#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "matrix/http/client.hpp"

namespace zirk::matrix::http {

struct RetryPolicy {
  // Attempts in all, the first included.
  int max_attempts = 4;
  // Back-off before the second attempt, doubled for each later one up to `max_delay`.
  std::chrono::milliseconds first_delay{500};
  std::chrono::milliseconds max_delay{std::chrono::seconds(8)};
  // A server asking to wait longer than this is not waited for: its error goes back to the caller.
  std::chrono::milliseconds max_retry_after{std::chrono::seconds(60)};
};

struct MatrixRequest {
  Method method = Method::get;
  // Below the base URL, e.g. "/_matrix/client/v3/rooms/" + path_segment(room_id) + "/state".
  std::string path;
  // Names and values unencoded; they are percent-encoded here.
  std::vector<std::pair<std::string, std::string>> query;
  // Sent as application/json when set.
  std::optional<boost::json::value> body;
  bool authenticated = true;
  // A POST the caller knows to be safe to repeat. GET, PUT (transaction ids) and DELETE are retried anyway.
  bool retry_safe = false;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

// Percent-encodes one path segment (a room id, user id, event type, transaction id...).
std::string path_segment(std::string_view text);

// Percent-encodes a query string from unencoded names and values, without the leading "?".
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& query);

// The Error for a response whose status is not 2xx: `http_status` always, `matrix` when the body is a Matrix
// error (errcode, error, retry_after_ms from the body or the Retry-After header, soft_logout) or a
// user-interactive authentication challenge (401 with `flows`).
Error status_error(const Response& response);

// Requests to one homeserver's client-server API: JSON in, parsed JSON out, the access token attached, and
// idempotent requests retried with back-off on 429, 5xx and failed connections.
class MatrixHttp {
 public:
  MatrixHttp(Client client, std::string base_url, RetryPolicy policy = {});

  const std::string& base_url() const { return base_url_; }

  void set_access_token(std::optional<std::string> token);

  boost::asio::awaitable<Result<boost::json::value>> request(MatrixRequest request) const;

 private:
  std::optional<std::string> access_token() const;

  Client client_;
  std::string base_url_;
  RetryPolicy policy_;
  mutable std::mutex mutex_;
  std::optional<std::string> access_token_;
};

}  // namespace zirk::matrix::http
