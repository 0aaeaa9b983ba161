/*
 * Runs the Matrix HTTP client against a stub server on a loopback port and checks what goes over
 * the wire, how replies and failures turn into results, and when a request is repeated. Nearly
 * every networked test gives a Fixture a handler that scripts the server, sends requests through
 * the client, then looks at the Result and at the server's request count, which is what makes
 * retries visible. Handlers run on the server's threads while the client runs on the test thread,
 * so state that a handler changes has to be atomic or locked. The token tests share one stateful
 * handler that issues and rejects tokens.
 */
#include "matrix/http/matrix_http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "stub_http_server.hpp"
#include "test_support/run_coroutine.hpp"

namespace zirk::matrix::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::StubHttpServer;
using testing::StubReply;
using testing::StubRequest;
using zirk::testing::run_coroutine;

// The attempt count includes the first request, so a failure that keeps being retried shows up as
// 3 requests. The last limit separates the two Retry-After tests: 20 ms is waited out, 600000 ms
// is not.
constexpr RetryPolicy fast_retries{.max_attempts = 3, .first_delay = 1ms, .max_delay = 4ms, .max_retry_after = 1s};

// Member order matters: the client is built from the executor of `io` and from the server's URL,
// so both must exist before `api`. Destruction runs the other way, which leaves the server for
// last, and its destructor joins the threads that may still be in the handler. Whatever a handler
// captures by reference must therefore be declared before the Fixture.
struct Fixture {
  // The slash added to the base URL checks that joining it with a path that also starts with a
  // slash gives one slash, as the echoed target in JsonRoundTripWithToken shows.
  explicit Fixture(StubHttpServer::Handler handler, RetryPolicy policy = fast_retries)
      : server(std::move(handler)), api(Client::create(io.get_executor()).value(), server.base_url() + "/", policy) {}

  // Drives `io` on the test thread until the request has its result. Tests that need several
  // requests in flight spawn coroutines and run `io` themselves.
  Result<boost::json::value> call(MatrixRequest request) { return run_coroutine(io, api.request(std::move(request))); }

  StubHttpServer server;
  asio::io_context io;
  MatrixHttp api;
};

TEST(MatrixHttp, EncodesPathSegmentsAndQueries) {
  EXPECT_EQ(path_segment("!room:example.org"), "%21room%3Aexample.org");
  // A slash has to be escaped, or an identifier containing one would split into two segments.
  // Space becomes %20 and a literal plus becomes %2B, so neither can be mistaken for the other.
  EXPECT_EQ(path_segment("@a/b c+d"), "%40a%2Fb%20c%2Bd");
  // Escaping works on UTF-8 bytes, so this one character gives two escapes.
  EXPECT_EQ(path_segment("é"), "%C3%A9");
  // Pairs keep their order, and only the separators between them stay unescaped: the plus, braces,
  // quotes and colon inside the values are all encoded.
  EXPECT_EQ(encode_query({{"since", "s1_2+3"}, {"filter", R"({"a":1})"}, {"full_state", "true"}}),
            "since=s1_2%2B3&filter=%7B%22a%22%3A1%7D&full_state=true");
  EXPECT_EQ(encode_query({}), "");
}

// client_path puts the prefix in front of its argument and leaves the slash alone, whereas
// room_path escapes the room ID, so "!a/b:x" stays a single segment.
TEST(MatrixHttp, BuildsClientPaths) {
  EXPECT_EQ(client_path("/sync"), "/_matrix/client/v3/sync");
  EXPECT_EQ(room_path("!a/b:x"), "/_matrix/client/v3/rooms/%21a%2Fb%3Ax");
}

// Covers both ways a failure is judged. A transport failure counts by its kind, with no status
// needed; with TransportKind::none the HTTP status decides, and having no status either means the
// error is not transient.
TEST(MatrixHttp, TellsTransientFailures) {
  struct Case {
    TransportKind transport;
    std::optional<int> status;
    bool transient;
  };
  for (auto [transport, status, transient] :
       {Case{TransportKind::dns, {}, true}, Case{TransportKind::connect, {}, true},
        Case{TransportKind::timeout, {}, true}, Case{TransportKind::body, {}, false},
        Case{TransportKind::tls, {}, false}, Case{TransportKind::cancelled, {}, false},
        Case{TransportKind::none, 429, true}, Case{TransportKind::none, 503, true},
        Case{TransportKind::none, 404, false}, Case{TransportKind::none, {}, false}}) {
    Error error("failed");
    error.transport = transport;
    error.http_status = status;
    // The streamed numbers identify the failing row, since the loop has no name to show.
    EXPECT_EQ(is_transient(error), transient) << static_cast<int>(transport) << " " << status.value_or(0);
  }
}

// The handler sends the request back as JSON, so the checks on the client side see the method,
// target, headers and body exactly as they arrived at the server.
TEST(MatrixHttp, JsonRoundTripWithToken) {
  Fixture f([](const StubRequest& request) {
    boost::json::object echo;
    echo["method"] = request.method;
    echo["target"] = request.target;
    echo["authorization"] = request.header("Authorization").value_or("");
    echo["content_type"] = request.header("Content-Type").value_or("");
    // Parsing an empty string would throw on the server thread, so a missing body is echoed as
    // JSON null. The anonymous request below relies on that.
    echo["body"] = boost::json::parse(request.body.empty() ? "null" : request.body);
    return StubReply{.body = boost::json::serialize(echo)};
  });
  f.api.set_tokens(SessionTokens{"secret-token", std::nullopt});
  // The caller escapes the path segment itself, while query values are passed raw and encoded by
  // the client: "1 2" arrives as ts=1%202.
  MatrixRequest request{.method = Method::put,
                        .path = "/_matrix/client/v3/rooms/" + path_segment("!r:x") + "/send/m.room.message/t1",
                        .query = {{"ts", "1 2"}},
                        .body = boost::json::parse(R"({"msgtype":"m.text","body":"héllo"})")};
  auto reply = f.call(request);
  ASSERT_TRUE(reply) << reply.error().chain_text();
  EXPECT_EQ(reply->at("method"), "PUT");
  EXPECT_EQ(reply->at("target"), "/_matrix/client/v3/rooms/%21r%3Ax/send/m.room.message/t1?ts=1%202");
  EXPECT_EQ(reply->at("authorization"), "Bearer secret-token");
  EXPECT_EQ(reply->at("content_type"), "application/json");
  EXPECT_EQ(reply->at("body"), boost::json::parse(R"({"msgtype":"m.text","body":"héllo"})"));

  // With no tokens stored and authentication switched off, the request must go out without
  // credentials. The handler maps an absent Authorization header to "", which is what is compared.
  f.api.set_tokens(std::nullopt);
  auto anonymous = f.call({.path = "/_matrix/client/versions", .authenticated = false});
  ASSERT_TRUE(anonymous) << anonymous.error().chain_text();
  EXPECT_EQ(anonymous->at("authorization"), "");
  EXPECT_EQ(anonymous->at("body"), nullptr);
}

// Media: bytes go out as they are with their own content type and come back unparsed, within a limit of their own.
TEST(MatrixHttp, RawBodiesAndResponses) {
  // The explicit length keeps the bytes after the embedded NUL, where a plain C string would stop.
  // The count is 1 + 3 + 1 + 1 for the bytes up to \xff and 9 for " not JSON", 15 in all.
  const std::string binary("\x89PNG\0\xff not JSON", 15);
  Fixture f([&](const StubRequest& request) {
    if (request.target.starts_with("/big")) return StubReply{.body = std::string(2000, 'b')};
    EXPECT_EQ(request.header("Content-Type"), "image/png");
    // A raw request must not claim to accept a particular type, so no Accept header may be present
    // at all.
    EXPECT_EQ(request.header("Accept"), std::nullopt);
    EXPECT_EQ(request.header("Authorization"), "Bearer secret-token");
    // Sending the upload back with the same bytes appended lets one comparison on the client prove
    // both directions: the reply equals `binary + binary` only if neither the request nor the
    // response was altered.
    return StubReply{.body = request.body + binary, .content_type = "application/octet-stream"};
  });
  f.api.set_tokens(SessionTokens{"secret-token", std::nullopt});
  MatrixRequest upload{.method = Method::post, .path = "/upload"};
  upload.raw_body = MatrixRequest::RawBody{"image/png", binary};
  auto reply = run_coroutine(f.io, f.api.request_raw(std::move(upload)));
  ASSERT_TRUE(reply) << reply.error().chain_text();
  EXPECT_EQ(reply->body, binary + binary);
  EXPECT_EQ(reply->header("Content-Type"), "application/octet-stream");

  MatrixRequest limited{.path = "/big"};
  // One byte less than the 2000 the server sends. Together with the second attempt at exactly
  // 2000, this fixes the limit as inclusive.
  limited.max_response_bytes = 1999;
  auto refused = run_coroutine(f.io, f.api.request_raw(limited));
  ASSERT_FALSE(refused);
  // Body failures are not transient, so an oversized response is reported and not fetched again.
  EXPECT_EQ(refused.error().transport, TransportKind::body);
  EXPECT_EQ(refused.error().chain_text(), "GET /big: response body larger than 1999 bytes");
  limited.max_response_bytes = 2000;
  auto fits = run_coroutine(f.io, f.api.request_raw(limited));
  ASSERT_TRUE(fits) << fits.error().chain_text();
  EXPECT_EQ(fits->body.size(), 2000u);
}

// Each row is one error response and the error it must become. The rows with wrong types show that
// a bad field is dropped on its own: a numeric errcode leaves no Matrix error, while a valid
// errcode survives a numeric "error" and a negative delay.
TEST(MatrixHttp, ParsesErrorResponses) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    Headers headers;
    // Complete text of the error chain: method and path, then errcode and message as far as the
    // server gave them, then the status.
    const char* chain;
    // Left empty when the response has no usable errcode. If `uia` is false as well, the row
    // expects no Matrix error at all.
    std::string errcode;
    // Always in milliseconds, so a Retry-After header of 3 is expected as 3000. A delay in the
    // body takes precedence, giving 5 and not 3000 in the row that has both. A negative delay
    // together with a header in date form gives no value.
    std::optional<std::int64_t> retry_after_ms;
    bool soft_logout;
    // Set when the 401 body carries authentication flows. This can go together with an errcode, as
    // after a wrong password.
    bool uia;
  } cases[] = {
      {"rate limited",
       429,
       R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too many requests","retry_after_ms":2000})",
       {},
       "GET /x: M_LIMIT_EXCEEDED: Too many requests (HTTP 429)",
       "M_LIMIT_EXCEEDED",
       2000,
       false,
       false},
      {"retry-after header",
       429,
       R"({"errcode":"M_LIMIT_EXCEEDED"})",
       {{"Retry-After", "3"}},
       "GET /x: M_LIMIT_EXCEEDED (HTTP 429)",
       "M_LIMIT_EXCEEDED",
       3000,
       false,
       false},
      {"body wins over header",
       429,
       R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":5})",
       {{"Retry-After", "3"}},
       "GET /x: M_LIMIT_EXCEEDED (HTTP 429)",
       "M_LIMIT_EXCEEDED",
       5,
       false,
       false},
      {"soft logout",
       401,
       R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid token","soft_logout":true})",
       {},
       "GET /x: M_UNKNOWN_TOKEN: Invalid token (HTTP 401)",
       "M_UNKNOWN_TOKEN",
       std::nullopt,
       true,
       false},
      {"uia",
       401,
       R"({"flows":[{"stages":["m.login.password"]}],"params":{},"session":"xyz"})",
       {},
       "GET /x: additional authentication required (HTTP 401)",
       "",
       std::nullopt,
       false,
       true},
      {"uia after wrong password",
       401,
       R"({"errcode":"M_FORBIDDEN","error":"Invalid password","flows":[{"stages":["m.login.password"]}],"session":"s"})",
       {},
       "GET /x: M_FORBIDDEN: Invalid password (HTTP 401)",
       "M_FORBIDDEN",
       std::nullopt,
       false,
       true},
      {"wrong types",
       403,
       R"({"errcode":7,"error":["x"],"retry_after_ms":"soon","soft_logout":"yes"})",
       {},
       "GET /x: server answered HTTP 403",
       "",
       std::nullopt,
       false,
       false},
      {"errcode with bad fields",
       400,
       R"({"errcode":"M_BAD_JSON","error":1,"retry_after_ms":-5})",
       {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       "GET /x: M_BAD_JSON (HTTP 400)",
       "M_BAD_JSON",
       std::nullopt,
       false,
       false},
      {"not json", 404, "<html>nope</html>", {}, "GET /x: server answered HTTP 404", "", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single attempt returns the first error as it is; otherwise the 429 rows would be retried
    // and waited for.
    Fixture f([&](const StubRequest&) { return StubReply{.status = c.status, .headers = c.headers, .body = c.body}; },
              {.max_attempts = 1});
    auto reply = f.call({.path = "/x"});
    ASSERT_FALSE(reply);
    const Error& error = reply.error();
    EXPECT_EQ(error.chain_text(), c.chain);
    EXPECT_EQ(error.http_status, c.status);
    // An HTTP error status is not a transport failure, because a complete response did arrive.
    EXPECT_EQ(error.transport, TransportKind::none);
    const bool has_cause = !c.errcode.empty() || c.uia;
    ASSERT_EQ(error.matrix.has_value(), has_cause);
    if (!has_cause) continue;
    EXPECT_EQ(error.matrix->errcode, c.errcode);
    EXPECT_EQ(error.matrix->retry_after_ms, c.retry_after_ms);
    EXPECT_EQ(error.matrix->soft_logout, c.soft_logout);
    if (c.uia) {
      // The whole response body is kept, including any errcode. Comparing parsed values ignores
      // differences in formatting.
      EXPECT_EQ(boost::json::parse(error.matrix->uia_json), boost::json::parse(c.body));
    } else {
      EXPECT_EQ(error.matrix->uia_json, "");
    }
  }
}

// The three bodies are cut off, nested 200 levels deep, and empty. The second is well-formed JSON,
// so it tests the nesting limit and not the syntax check.
TEST(MatrixHttp, RejectsMalformedSuccessBody) {
  for (std::string body : {std::string("{\"a\":"), std::string(200, '[') + std::string(200, ']'), std::string()}) {
    Fixture f([&](const StubRequest&) { return StubReply{.body = body}; });
    auto reply = f.call({.path = "/x"});
    ASSERT_FALSE(reply);
    // The error keeps the status 200, which tells an unreadable success apart from a response the
    // server meant as an error.
    EXPECT_EQ(reply.error().http_status, 200);
    // Finding the text at position 0 is a prefix check, leaving the parser's own wording after it
    // open.
    EXPECT_EQ(reply.error().chain_text().rfind("GET /x: invalid JSON in response", 0), 0u)
        << reply.error().chain_text();
  }
}

TEST(MatrixHttp, WaitsRetryAfterThenSucceeds) {
  std::atomic<int> calls{0};
  Fixture f([&](const StubRequest&) {
    // Only the first request is limited. Its 20 ms delay is below max_retry_after, so the client
    // waits and tries again, and the server counts two requests.
    if (calls++ == 0) return StubReply{.status = 429, .body = R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":20})"};
    return StubReply{.body = R"({"ok":true})"};
  });
  auto reply = f.call({.path = "/_matrix/client/v3/sync"});
  ASSERT_TRUE(reply) << reply.error().chain_text();
  EXPECT_EQ(reply->at("ok"), true);
  EXPECT_EQ(f.server.requests(), 2);
}

// Ten minutes is above the policy's limit of one second. The client then returns the 429 at once
// with the delay still in the error, so the caller can decide when to try again.
TEST(MatrixHttp, DoesNotWaitForOverlongRetryAfter) {
  Fixture f([](const StubRequest&) {
    return StubReply{.status = 429, .body = R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":600000})"};
  });
  auto reply = f.call({.path = "/x"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().matrix->retry_after_ms, 600000);
  EXPECT_EQ(f.server.requests(), 1);
}

// Repeating a request is tied to its method: GET and PUT are sent again after a server error, but
// a POST could take effect twice and is repeated only when the caller sets retry_safe. A 404 is
// final even for GET.
TEST(MatrixHttp, RetriesServerErrorsOnlyWhenSafe) {
  struct Case {
    const char* name;
    Method method;
    bool retry_safe;
    int status;
    int expected_requests;
  } cases[] = {
      {"get 502", Method::get, false, 502, 3},          {"put 500", Method::put, false, 500, 3},
      {"post 503", Method::post, false, 503, 1},        {"post marked safe", Method::post, true, 503, 3},
      {"get 404 is final", Method::get, false, 404, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([&](const StubRequest&) { return StubReply{.status = c.status, .body = "{}"}; });
    auto reply = f.call({.method = c.method, .path = "/x", .retry_safe = c.retry_safe});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().http_status, c.status);
    EXPECT_EQ(f.server.requests(), c.expected_requests);
  }
}

TEST(MatrixHttp, CancellationEndsBackOffWait) {
  // With an hour before the second attempt, the test can finish promptly only if cancellation
  // interrupts the wait.
  Fixture f([](const StubRequest&) { return StubReply{.status = 503}; }, {.max_attempts = 5, .first_delay = 1h});
  std::optional<Result<boost::json::value>> reply;
  asio::cancellation_signal signal;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        MatrixRequest sync{.path = "/_matrix/client/v3/sync"};
        reply.emplace(co_await f.api.request(std::move(sync)));
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  asio::steady_timer poll(f.io);
  // Checks every 5 ms whether the server has counted a request, then cancels. The timer runs on
  // the same io_context as the request, so the signal is emitted on the thread that runs the
  // coroutine. A std::function is used so that the lambda can refer to itself and re-arm the
  // timer.
  std::function<void()> cancel_after_first_answer = [&] {
    poll.expires_after(5ms);
    poll.async_wait([&](boost::system::error_code) {
      if (f.server.requests() == 0) return cancel_after_first_answer();
      signal.emit(asio::cancellation_type::terminal);
    });
  };
  cancel_after_first_answer();
  // Returns once neither the coroutine nor the timer has work left, so `reply` is filled in by
  // then.
  f.io.run();
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(*reply);
  // Cancellation comes back as an ordinary error in the Result, and the count of one shows that no
  // further attempt followed.
  EXPECT_EQ(reply->error().transport, TransportKind::cancelled);
  EXPECT_EQ(f.server.requests(), 1);
}

// A server that rejects every access token it has not issued itself through a refresh; "r1" is the refresh token
// it accepts first, and each refresh replaces both tokens ("a2" and "r2", then "a3" and "r3", ...).
struct RefreshingServer {
  std::string refresh_path = "/_matrix/client/v3/refresh";
  // Requests arrive on one thread per connection, so the lock covers the whole call. It also makes
  // the struct non-copyable, which is why tests pass a lambda that refers to it and can read the
  // counters afterwards.
  std::mutex mutex;
  int generation = 1;
  // Empty until the first refresh, so whatever token a client starts with is rejected.
  std::string access_token;
  // Counts refused refreshes too, since it goes up before the refresh token is checked.
  int refreshes = 0;

  StubReply operator()(const StubRequest& request) {
    std::lock_guard lock(mutex);
    const auto unknown_token = StubReply{.status = 401, .body = R"({"errcode":"M_UNKNOWN_TOKEN","soft_logout":true})"};
    if (request.target == refresh_path) {
      ++refreshes;
      const auto expected = "r" + std::to_string(generation);
      if (boost::json::parse(request.body).at("refresh_token") != boost::json::value(expected)) return unknown_token;
      ++generation;
      access_token = "a" + std::to_string(generation);
      boost::json::object tokens{{"access_token", access_token},
                                 {"refresh_token", "r" + std::to_string(generation)},
                                 {"expires_in_ms", 60000}};
      return StubReply{.body = boost::json::serialize(tokens)};
    }
    // Without the check for empty, a header of just "Bearer " would match before any token had
    // been issued.
    if (access_token.empty() || request.header("Authorization") != "Bearer " + access_token) return unknown_token;
    return StubReply{.body = R"({"ok":true})"};
  }
};

// All five requests are spawned before `io` runs and start with "a1", which the server rejects.
// They have to share one refresh: "r1" works only once, so a second refresh with it would be
// refused. Each then succeeds with "a2", and the listener hears of the change once.
TEST(MatrixHttp, RefreshesRejectedTokenOnceForConcurrentRequests) {
  RefreshingServer tokens;
  Fixture f([&](const StubRequest& request) { return tokens(request); });
  f.api.set_tokens(SessionTokens{"a1", "r1"});
  std::vector<TokenEvent> events;
  f.api.on_token_event([&](TokenEvent event) { events.push_back(event); });

  constexpr int count = 5;
  int succeeded = 0;
  for (int i = 0; i < count; ++i) {
    // co_spawn keeps the lambda alive for as long as its coroutine runs, so the captured
    // references stay usable after the loop body ends.
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> {
          MatrixRequest whoami{.path = "/_matrix/client/v3/account/whoami"};
          auto reply = co_await f.api.request(std::move(whoami));
          if (reply) ++succeeded;
        },
        asio::detached);
  }
  f.io.run();
  EXPECT_EQ(succeeded, count);
  EXPECT_EQ(tokens.refreshes, 1);
  EXPECT_EQ(f.api.tokens(), (SessionTokens{"a2", "r2"}));
  EXPECT_EQ(events, std::vector<TokenEvent>{TokenEvent::refreshed});
}

TEST(MatrixHttp, RefusedRefreshReportsTheRejectedTokenOnce) {
  RefreshingServer tokens;
  Fixture f([&](const StubRequest& request) { return tokens(request); });
  std::vector<TokenEvent> events;
  f.api.on_token_event([&](TokenEvent event) { events.push_back(event); });
  // The server expects "r1" first, so "r0" is refused every time and the generation never moves
  // on.
  f.api.set_tokens(SessionTokens{"a0", "r0"});
  for (int i = 0; i < 2; ++i) {
    auto reply = f.call({.path = "/_matrix/client/v3/account/whoami"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().matrix->errcode, "M_UNKNOWN_TOKEN");
    EXPECT_TRUE(reply.error().matrix->soft_logout);
  }
  // Each call tries the refresh again and the stored tokens stay in place, but the logout event is
  // reported once for the same rejected token.
  EXPECT_EQ(tokens.refreshes, 2);
  EXPECT_EQ(f.api.tokens(), (SessionTokens{"a0", "r0"}));
  EXPECT_EQ(events, std::vector<TokenEvent>{TokenEvent::soft_logout});

  // With no refresh token there is nothing to try, so the refresh count stays at 2. The access
  // token is a new one, however, and its rejection is reported as a second event.
  f.api.set_tokens(SessionTokens{"a-1", std::nullopt});
  auto reply = f.call({.path = "/_matrix/client/v3/account/whoami"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().matrix->errcode, "M_UNKNOWN_TOKEN");
  EXPECT_EQ(tokens.refreshes, 2);
  EXPECT_EQ(events, (std::vector<TokenEvent>{TokenEvent::soft_logout, TokenEvent::soft_logout}));
}

TEST(MatrixHttp, RefreshesWhereTheSourceSays) {
  // This server refreshes under v1 only, so the test passes only if the client asks the source for
  // the path.
  RefreshingServer tokens{.refresh_path = "/_matrix/client/v1/refresh"};
  Fixture f([&](const StubRequest& request) { return tokens(request); });
  f.api.set_tokens(SessionTokens{"a1", "r1"});
  std::vector<TokenEvent> events;
  f.api.on_token_event([&](TokenEvent event) { events.push_back(event); });

  // A source that fails leaves the tokens alone: the server never said they were dead.
  f.api.set_refresh_path_source([]() -> asio::awaitable<Result<std::string>> { co_return Error("no versions"); });
  auto failed = f.call({.path = "/_matrix/client/v3/account/whoami"});
  ASSERT_FALSE(failed);
  // The source's own message ends the chain, after the request that needed the token and the step
  // that failed.
  EXPECT_EQ(failed.error().chain_text(), "GET /_matrix/client/v3/account/whoami: refreshing access token: no versions");
  EXPECT_EQ(tokens.refreshes, 0);
  EXPECT_TRUE(events.empty());

  // The failed attempt left "a1" and "r1" stored, so the same request now refreshes and succeeds
  // without the tokens being set again.
  f.api.set_refresh_path_source(
      []() -> asio::awaitable<Result<std::string>> { co_return std::string("/_matrix/client/v1/refresh"); });
  auto reply = f.call({.path = "/_matrix/client/v3/account/whoami"});
  ASSERT_TRUE(reply) << reply.error().chain_text();
  EXPECT_EQ(f.api.tokens(), (SessionTokens{"a2", "r2"}));
  EXPECT_EQ(events, std::vector<TokenEvent>{TokenEvent::refreshed});
}

// Needs no server, only a port nobody listens on, so the client is built without a Fixture. What
// is checked is the error left after the last attempt: its kind and the system's text for a
// refused connection.
TEST(MatrixHttp, RetriesRefusedConnectionThenGivesUp) {
  asio::io_context io;
  MatrixHttp api(Client::create(io.get_executor()).value(),
                 "http://127.0.0.1:" + std::to_string(testing::closed_port()), fast_retries);
  auto reply = run_coroutine(io, api.request({.path = "/_matrix/client/v3/sync"}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().transport, TransportKind::connect);
  EXPECT_EQ(reply.error().chain_text(), "GET /_matrix/client/v3/sync: tcp connect error: Connection refused");
}

}  // namespace
}  // namespace zirk::matrix::http
