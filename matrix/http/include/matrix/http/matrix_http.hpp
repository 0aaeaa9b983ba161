#pragma once

#include <chrono>
#include <functional>
#include <memory>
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
  // Sent as is instead of `body` (media uploads).
  struct RawBody {
    std::string content_type;
    std::string bytes;
  };
  std::optional<RawBody> raw_body;
  // Bounds the response body instead of the client's own limit (media downloads).
  std::optional<std::size_t> max_response_bytes;
  bool authenticated = true;
  // A POST the caller knows to be safe to repeat. GET, PUT (transaction ids) and DELETE are retried anyway.
  bool retry_safe = false;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

// Percent-encodes one path segment (a room id, user id, event type, transaction id...).
std::string path_segment(std::string_view text);

// "/_matrix/client/v3" followed by `rest` (which starts with "/").
std::string client_path(std::string_view rest);
// "/_matrix/client/v3/rooms/{room_id}", for the endpoints below one room.
std::string room_path(std::string_view room_id);

// Whether a failure may pass by itself, so that repeating the request (an idempotent one) is worth it: the server
// cannot be reached or did not answer in time, or it is busy or failing (429, 5xx). A broken-off or oversized body is
// not: the two cannot be told apart, and repeating an oversized download only fetches it again.
bool is_transient(const Error& error);

// Percent-encodes a query string from unencoded names and values, without the leading "?".
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& query);

// The Error for a response whose status is not 2xx: `http_status` always, `matrix` when the body is a Matrix
// error (errcode, error, retry_after_ms from the body or the Retry-After header, soft_logout) or a
// user-interactive authentication challenge (401 with `flows`).
Error status_error(const Response& response);

struct SessionTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;

  bool operator==(const SessionTokens&) const = default;
};

// What became of the session's tokens, for whoever keeps them. Carries no token: read the current ones.
enum class TokenEvent {
  // The server issued new tokens through a refresh.
  refreshed,
  // The server rejected the access token and it could not be refreshed: the session is over.
  rejected,
  // The same, with the server's soft-logout flag: logging in again onto the same device continues the session.
  soft_logout,
};

// Requests to one homeserver's client-server API: JSON in, parsed JSON out, the access token attached, and
// idempotent requests retried with back-off on 429, 5xx and failed connections. When the server rejects the access
// token and a refresh token is held, the tokens are refreshed once (one refresh at a time, however many requests
// were rejected together) and the request is repeated.
class MatrixHttp {
 public:
  using TokenListener = std::function<void(TokenEvent)>;
  // The path below the base URL that refreshes tokens on this server; asked before each refresh.
  using RefreshPathSource = std::function<boost::asio::awaitable<Result<std::string>>()>;

  MatrixHttp(Client client, std::string base_url, RetryPolicy policy = {});
  ~MatrixHttp();

  const std::string& base_url() const { return base_url_; }

  // None before login and after logout.
  void set_tokens(std::optional<SessionTokens> tokens);
  std::optional<SessionTokens> tokens() const;
  // Called, on whatever thread made the request, once per refresh and once per rejected access token, so that the
  // caller can store the current tokens or end the session. Must not call back into this object's setters.
  void on_token_event(TokenListener listener);
  // Without one, tokens are refreshed at "/_matrix/client/v3/refresh".
  void set_refresh_path_source(RefreshPathSource source);

  boost::asio::awaitable<Result<boost::json::value>> request(MatrixRequest request);
  // The 2xx response as it came, unparsed (media downloads), with the same token, retry and error handling.
  boost::asio::awaitable<Result<Response>> request_raw(MatrixRequest request);

 private:
  struct RefreshFlight;

  boost::asio::awaitable<Result<Response>> exchange(MatrixRequest request, bool json_reply);

  // True when a newer access token than `used` is now in place; false when none can be had; an Error when the
  // refresh could not be completed for reasons other than the server refusing it.
  boost::asio::awaitable<Result<bool>> refresh_tokens(std::string used);
  boost::asio::awaitable<Result<std::string>> refresh_path();
  // Tells the listener that `rejected` is dead, once per token, unless it was replaced meanwhile.
  void announce_rejection(const std::string& rejected, bool soft_logout);

  Client client_;
  std::string base_url_;
  RetryPolicy policy_;
  mutable std::mutex mutex_;
  std::optional<SessionTokens> tokens_;
  TokenListener listener_;
  RefreshPathSource refresh_path_source_;
  std::string announced_rejection_;
  std::shared_ptr<RefreshFlight> refreshing_;
};

}  // namespace zirk::matrix::http
