/*
 * Turns Matrix requests into HTTP exchanges and keeps the session's access token usable along the
 * way. request() and request_raw() both run through exchange(), which builds the URL, attaches the
 * current token, sends, and retries transient failures; request() then parses the body as JSON. A
 * reply of M_UNKNOWN_TOKEN sends exchange() into refresh_tokens(), whose own request carries no
 * token and so cannot start another refresh. Tokens, callbacks and the refresh in progress are
 * shared under mutex_, which is released before a callback runs or a coroutine suspends.
 */
#include "matrix/http/matrix_http.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace zirk::matrix::http {

namespace asio = boost::asio;

namespace {

// Servers nest event content freely; deeper than this is refused rather than risking the stack.
constexpr unsigned max_json_depth = 128;

// Percent-encodes every byte outside the unreserved set, so UTF-8 text is escaped byte by byte:
// "/" becomes %2F and "é" becomes %C3%A9. The loop variable is unsigned because a negative char
// would be invalid for isalnum and would index hex out of bounds.
void append_encoded(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
}

Result<boost::json::value> parse_json(std::string_view text) {
  boost::json::parse_options options;
  // Boost.JSON stops at a depth of 32 unless told otherwise, so this raises the limit as well as
  // setting one.
  options.max_depth = max_json_depth;
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec, {}, options);
  if (ec) return Error(fmt::format("invalid JSON in response: {}", ec.message()));
  return value;
}

// Retry-After in delta-seconds; an HTTP date or anything else is ignored.
std::optional<std::int64_t> retry_after_header_ms(const Response& response) {
  auto value = response.header("Retry-After");
  if (!value) return std::nullopt;
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  // The whole value has to be a number: "120" passes, while "120s" stops before the end and is
  // ignored. A number too large for 64 bits sets ec and is ignored too.
  if (ec != std::errc() || end != value->data() + value->size() || seconds < 0) return std::nullopt;
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
  // Clamping before multiplying keeps the conversion to milliseconds from overflowing; 120 gives
  // 120000.
  return std::min(seconds, limit) * 1000;
}

// A null pointer stands for a missing member, so the result of if_contains() can be passed
// straight in. Negative numbers, fractions and strings all give nullopt.
std::optional<std::int64_t> non_negative_int(const boost::json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64() && value->get_int64() >= 0) return value->get_int64();
  // The parser picks uint64 only for numbers above the int64 maximum, so such a value is capped
  // there instead of turning negative in the cast.
  if (value->is_uint64()) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value->get_uint64(), std::numeric_limits<std::int64_t>::max()));
  }
  return std::nullopt;
}

Error cancelled_error() {
  Error error("request cancelled");
  error.transport = TransportKind::cancelled;
  return error;
}

// Decides whether exchange() may send the same request more than once. A POST might act twice on
// the server, so it counts only when the caller marked it retry_safe.
bool is_idempotent(const MatrixRequest& request) {
  return request.method != Method::post || request.retry_safe;
}

}  // namespace

// Slashes are escaped too, so an identifier stays one segment: "!a:example.org" becomes
// "%21a%3Aexample.org".
std::string path_segment(std::string_view text) {
  std::string out;
  append_encoded(out, text);
  return out;
}

// The rest is appended unencoded and has to start with a slash; variable parts must go through
// path_segment() first.
std::string client_path(std::string_view rest) {
  return "/_matrix/client/v3" + std::string(rest);
}

std::string room_path(std::string_view room_id) {
  return client_path("/rooms/") + path_segment(room_id);
}

// Tells exchange() whether a later attempt could succeed. Other transport kinds, such as
// cancelled, fall through to the status check, and an error without a status is final. A 429 or
// 503 is worth another try, a 404 is not.
bool is_transient(const Error& error) {
  switch (error.transport) {
    case TransportKind::dns:
    case TransportKind::connect:
    case TransportKind::timeout:
      return true;
    default:
      break;
  }
  if (!error.http_status) return false;
  return *error.http_status == 429 || *error.http_status >= 500;
}

// Spaces become %20, not "+": {"since", "a b"} and {"limit", "10"} give "since=a%20b&limit=10".
// The result has no leading "?", which exchange() adds.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out += '&';
    append_encoded(out, name);
    out += '=';
    append_encoded(out, value);
  }
  return out;
}

// Builds the error for a reply outside 2xx. The matrix part is filled only when the body is a JSON
// object with a string errcode, or is an authentication challenge; a proxy's HTML page leaves it
// empty and the message names just the status. A full message reads like "M_FORBIDDEN: not allowed
// (HTTP 403)".
Error status_error(const Response& response) {
  std::optional<MatrixCause> cause;
  if (auto parsed = parse_json(response.body); parsed && parsed->is_object()) {
    const auto& object = parsed->as_object();
    const auto* errcode = object.if_contains("errcode");
    const auto* flows = object.if_contains("flows");
    // An interactive authentication challenge can arrive without an errcode, so it is recognised
    // by a 401 with a flows array.
    const bool uia = response.status == 401 && flows && flows->is_array();
    if ((errcode && errcode->is_string()) || uia) {
      cause.emplace();
      if (errcode && errcode->is_string()) cause->errcode = std::string(errcode->get_string());
      if (const auto* text = object.if_contains("error"); text && text->is_string()) {
        cause->error = std::string(text->get_string());
      }
      cause->retry_after_ms = non_negative_int(object.if_contains("retry_after_ms"));
      if (const auto* soft = object.if_contains("soft_logout"); soft && soft->is_bool()) {
        cause->soft_logout = soft->get_bool();
      }
      // The whole object is kept, not just flows, so the caller has everything the server sent for
      // answering the challenge.
      if (uia) cause->uia_json = boost::json::serialize(object);
    }
  }
  // The delay in the body wins; the header only fills in when the body gave no usable one.
  if (cause && !cause->retry_after_ms) cause->retry_after_ms = retry_after_header_ms(response);

  std::string message;
  if (cause && !cause->errcode.empty()) {
    message = cause->error.empty() ? fmt::format("{} (HTTP {})", cause->errcode, response.status)
                                   : fmt::format("{}: {} (HTTP {})", cause->errcode, cause->error, response.status);
  } else if (cause) {
    message = fmt::format("additional authentication required (HTTP {})", response.status);
  } else {
    message = fmt::format("server answered HTTP {}", response.status);
  }
  Error error(std::move(message));
  error.http_status = response.status;
  error.matrix = std::move(cause);
  return error;
}

// One refresh in progress; requests rejected meanwhile wait for it to close `done` instead of spending the
// single-use refresh token again.
struct MatrixHttp::RefreshFlight {
  explicit RefreshFlight(asio::any_io_executor executor) : done(std::move(executor)) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  // Why the refresh failed, when it did for reasons other than the server refusing it.
  std::optional<Error> failure;
};

MatrixHttp::MatrixHttp(Client client, std::string base_url, RetryPolicy policy)
    : client_(std::move(client)), base_url_(std::move(base_url)), policy_(policy) {
  // Request paths start with a slash, so a base URL ending in one would produce a double slash.
  while (!base_url_.empty() && base_url_.back() == '/')
    base_url_.pop_back();
}

MatrixHttp::~MatrixHttp() = default;

void MatrixHttp::set_tokens(std::optional<SessionTokens> tokens) {
  std::lock_guard lock(mutex_);
  tokens_ = std::move(tokens);
}

std::optional<SessionTokens> MatrixHttp::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

void MatrixHttp::on_token_event(TokenListener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void MatrixHttp::set_refresh_path_source(RefreshPathSource source) {
  std::lock_guard lock(mutex_);
  refresh_path_source_ = std::move(source);
}

asio::awaitable<Result<std::string>> MatrixHttp::refresh_path() {
  RefreshPathSource source;
  {
    std::lock_guard lock(mutex_);
    source = refresh_path_source_;
  }
  if (!source) co_return std::string("/_matrix/client/v3/refresh");
  co_return co_await source();
}

// Reports a dead token at most once, even when many requests fail with it together. Nothing is
// reported if the session has moved on to another token since the request was sent.
void MatrixHttp::announce_rejection(const std::string& rejected, bool soft_logout) {
  TokenListener listener;
  {
    std::lock_guard lock(mutex_);
    if (!tokens_ || tokens_->access_token != rejected || announced_rejection_ == rejected) return;
    announced_rejection_ = rejected;
    listener = listener_;
  }
  // The listener is a copy called without the lock, so it can call back into tokens() or
  // set_tokens() without deadlocking.
  if (listener) listener(soft_logout ? TokenEvent::soft_logout : TokenEvent::rejected);
}

// Replaces the access token that the caller saw rejected. True means the caller should send again,
// false that no refresh is possible or the server refused it, and an error that the outcome says
// nothing about the session. The first caller does the work as leader; the others wait on its
// flight.
asio::awaitable<Result<bool>> MatrixHttp::refresh_tokens(std::string used) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<RefreshFlight> flight;
  std::string refresh_token;
  bool leader = false;
  {
    std::lock_guard lock(mutex_);
    if (!tokens_) co_return false;
    // Another request has already replaced the rejected token, so sending again with the current
    // one is enough.
    if (tokens_->access_token != used) co_return true;
    if (!tokens_->refresh_token) co_return false;
    if (refreshing_) {
      flight = refreshing_;
    } else {
      flight = refreshing_ = std::make_shared<RefreshFlight>(executor);
      refresh_token = *tokens_->refresh_token;
      leader = true;
    }
  }
  if (!leader) {
    auto [ec] = co_await flight->done.async_receive(asio::as_tuple(asio::use_awaitable));
    // Nothing is ever sent on the channel, so closing it is the normal wake-up and any other code
    // means this waiter was cancelled. A waiter that arrives after the close completes at once.
    if (ec != asio::experimental::error::channel_closed) co_return cancelled_error();
    std::lock_guard lock(mutex_);
    // The stored token, not the leader's result, decides: if it changed by refresh or new login,
    // trying again makes sense.
    if (tokens_ && tokens_->access_token != used) co_return true;
    if (flight->failure) co_return *flight->failure;
    co_return false;
  }

  Result<bool> outcome = false;
  std::optional<SessionTokens> issued;
  auto path = co_await refresh_path();
  if (!path) {
    // Not knowing where to refresh says nothing about the tokens.
    outcome = std::move(path).error().context("refreshing access token");
  } else {
    // Built in statements (runtime/COROUTINES.md, rule 3).
    boost::json::object body;
    body["refresh_token"] = refresh_token;
    MatrixRequest refresh{.method = Method::post, .path = std::move(*path), .authenticated = false};
    refresh.body = std::move(body);
    // This is a POST not marked retry_safe, so exchange() sends it once and the refresh token is
    // not spent twice.
    auto reply = co_await request(std::move(refresh));
    if (reply) {
      const auto* object = reply->if_object();
      const auto* access = object ? object->if_contains("access_token") : nullptr;
      if (access && access->is_string() && !access->get_string().empty()) {
        // The old refresh token stays in use unless the answer brings a new one.
        issued = SessionTokens{std::string(access->get_string()), refresh_token};
        if (const auto* next = object->if_contains("refresh_token"); next && next->is_string()) {
          issued->refresh_token = std::string(next->get_string());
        }
        outcome = true;
      } else {
        outcome = Error("the server's answer has no access token").context("refreshing access token");
      }
    } else if (!reply.error().http_status || *reply.error().http_status >= 500) {
      outcome = std::move(reply).error().context("refreshing access token");
    }
  }
  TokenListener listener;
  {
    std::lock_guard lock(mutex_);
    // A logout or new login meanwhile wins over the refreshed tokens.
    if (issued && tokens_ && tokens_->access_token == used) {
      tokens_ = issued;
      listener = listener_;
    }
    // This tests for an error, not for the value false: a refusal leaves failure empty and waiters
    // return false as well.
    if (!outcome) flight->failure = outcome.error();
    refreshing_.reset();
  }
  // Closing comes after tokens_ and failure are set, since woken waiters read both.
  flight->done.close();
  if (listener) listener(TokenEvent::refreshed);
  co_return outcome;
}

asio::awaitable<Result<boost::json::value>> MatrixHttp::request(MatrixRequest request) {
  // Taken before the request is moved into exchange().
  const std::string phrase = fmt::format("{} {}", method_name(request.method), request.path);
  ZIRK_CO_TRY(auto sent, co_await exchange(std::move(request), true));
  auto parsed = parse_json(sent.body);
  if (!parsed) {
    // The status stays on the error, so a caller can tell an unreadable 200 answer from a failure
    // to reach the server.
    parsed.error().http_status = sent.status;
    co_return std::move(parsed).error().context(phrase);
  }
  co_return std::move(*parsed);
}

asio::awaitable<Result<Response>> MatrixHttp::request_raw(MatrixRequest request) {
  co_return co_await exchange(std::move(request), false);
}

// Sends until there is a 2xx answer, a final failure, or no attempts left. One token refresh may
// happen on the way without using up an attempt.
asio::awaitable<Result<Response>> MatrixHttp::exchange(MatrixRequest request, bool json_reply) {
  Request http;
  http.method = request.method;
  http.url = base_url_ + request.path;
  if (!request.query.empty()) http.url += "?" + encode_query(request.query);
  http.timeout = request.timeout;
  http.max_body_bytes = request.max_response_bytes;
  if (request.raw_body) {
    http.body = std::move(request.raw_body->bytes);
    http.content_type = std::move(request.raw_body->content_type);
  } else if (request.body) {
    http.body = boost::json::serialize(*request.body);
    http.content_type = "application/json";
  }
  const std::string phrase = fmt::format("{} {}", method_name(request.method), request.path);
  // A max_attempts of zero or less still sends once.
  const int attempts = is_idempotent(request) ? std::max(policy_.max_attempts, 1) : 1;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  std::chrono::milliseconds backoff = policy_.first_delay;
  bool refreshed = false;

  for (int attempt = 1;; ++attempt) {
    // Only reachable cancelled when the caller turned off throw_if_cancelled.
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return cancelled_error().context(phrase);
    // Remembers which token this attempt carried, because another request may replace the stored
    // one while send() is suspended.
    std::optional<std::string> used_token;
    // The same http object serves each attempt; without clearing, a second attempt would carry two
    // Authorization headers.
    http.headers.clear();
    if (json_reply) http.headers.emplace_back("Accept", "application/json");
    if (request.authenticated) {
      if (auto current = tokens()) {
        used_token = current->access_token;
        http.headers.emplace_back("Authorization", "Bearer " + current->access_token);
      }
    }
    auto sent = co_await client_.send(http);
    if (sent && sent->status >= 200 && sent->status < 300) co_return std::move(*sent);
    Error failure = sent ? status_error(*sent).context(phrase) : std::move(sent).error();

    if (used_token && failure.matrix && failure.matrix->errcode == "M_UNKNOWN_TOKEN") {
      if (!refreshed) {
        // Set before the refresh, so a server that also rejects the new token cannot keep the loop
        // going.
        refreshed = true;
        ZIRK_CO_TRY_CONTEXT(auto renewed, phrase, co_await refresh_tokens(*used_token));
        if (renewed) {
          // Cancels out the loop's increment, so even a POST limited to one attempt is sent again
          // with the new token: 1 drops to 0 and returns to 1.
          --attempt;
          continue;
        }
      }
      announce_rejection(*used_token, failure.matrix->soft_logout);
      co_return failure;
    }
    if (attempt >= attempts || !is_transient(failure)) co_return failure;
    std::chrono::milliseconds wait = backoff;
    if (failure.matrix && failure.matrix->retry_after_ms) {
      // The server asks for a longer wait than the policy accepts, so the caller gets the error,
      // with the requested delay in it, instead of a long silence.
      if (*failure.matrix->retry_after_ms > policy_.max_retry_after.count()) co_return failure;
      wait = std::chrono::milliseconds(*failure.matrix->retry_after_ms);
    }
    // Doubles up to the cap: with a first_delay of 500 ms and a max_delay of 3 s, the waits are
    // 500, 1000, 2000, 3000 ms. It grows even when the server chose this wait.
    backoff = std::min(backoff * 2, policy_.max_delay);
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return cancelled_error().context(phrase);
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Nothing else can touch this local timer, so an error means the caller was cancelled during
    // the wait.
    if (ec) co_return cancelled_error().context(phrase);
  }
}

}  // namespace zirk::matrix::http
