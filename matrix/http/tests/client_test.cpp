/*
 * Runs the HTTP client against a local stub server and checks both the results and what reached
 * the server. The stub counts requests and connections, which shows whether a connection was
 * reused or a bad request was held back. run_coroutine() drives a single send to its end on the
 * test's io_context; the cancellation tests call io.run() themselves, and the concurrency test
 * uses a thread pool. Where a stub is used, it is declared before the context and client, so it
 * outlives them.
 */
#include "matrix/http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "stub_http_server.hpp"
#include "test_certificates.hpp"
#include "test_support/run_coroutine.hpp"

namespace zirk::matrix::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::StubHttpServer;
using testing::StubReply;
using testing::StubRequest;
using zirk::testing::run_coroutine;

// Uses EXPECT because the ASSERT macros need a function returning void; it puts the error chain in
// the test output before value() is called on a failed result.
Client make_client(asio::io_context& io, ClientOptions options = {}) {
  auto client = Client::create(io.get_executor(), std::move(options));
  EXPECT_TRUE(client) << client.error().chain_text();
  return std::move(client).value();
}

// The default of 10 s is far above what a local answer needs, so only tests that pass a short
// timeout should ever reach it.
Request get(std::string url, std::chrono::milliseconds timeout = 10s) {
  Request request;
  request.url = std::move(url);
  request.timeout = timeout;
  return request;
}

TEST(HttpClient, ReusesKeepAliveConnection) {
  StubHttpServer server([](const StubRequest& request) { return StubReply{.body = request.target}; });
  asio::io_context io;
  Client client = make_client(io);
  for (const char* path : {"/a", "/b?x=1", "/c"}) {
    // Each pass runs the context anew, so the idle connection has to survive in the client between
    // runs.
    auto response = run_coroutine(io, client.send(get(server.base_url() + path)));
    ASSERT_TRUE(response) << response.error().chain_text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, path);
    EXPECT_EQ(response->header("content-type"), "application/json");
  }
  EXPECT_EQ(server.requests(), 3);
  // Three requests over one connection prove the reuse; a client without pooling would show three.
  EXPECT_EQ(server.connections(), 1);
}

// The server closes after each answer, leaving the client with a dead connection. The next send
// has to succeed on a fresh one instead of reporting the closed socket, hence three connections
// for three requests.
TEST(HttpClient, ReplacesPooledConnectionTheServerClosed) {
  StubHttpServer server([](const StubRequest&) { return StubReply{.close_after = true}; });
  asio::io_context io;
  Client client = make_client(io);
  for (int i = 0; i < 3; ++i) {
    auto response = run_coroutine(io, client.send(get(server.base_url() + "/x")));
    ASSERT_TRUE(response) << response.error().chain_text();
  }
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(server.connections(), 3);
}

TEST(HttpClient, ClosesConnectionsIdleTooLong) {
  StubHttpServer server([](const StubRequest&) { return StubReply{}; });
  asio::io_context io;
  // With an idle limit of zero, a pooled connection is already too old by the next request, so the
  // test needs no sleep. The stub itself would have kept the connection open.
  Client client = make_client(io, {.max_idle_time = 0ms});
  for (int i = 0; i < 2; ++i) {
    auto response = run_coroutine(io, client.send(get(server.base_url() + "/x")));
    ASSERT_TRUE(response) << response.error().chain_text();
  }
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  StubHttpServer server([](const StubRequest& request) {
    // The stub echoes what it received in the reply body, so one comparison covers the method,
    // both headers and the body.
    return StubReply{.status = 201,
                     .body = request.method + " " + request.header("Content-Type").value_or("") + " " +
                             request.header("X-Test").value_or("") + " " + request.body};
  });
  asio::io_context io;
  Client client = make_client(io);
  Request request = get(server.base_url() + "/upload");
  request.method = Method::put;
  request.headers.emplace_back("X-Test", "yes");
  request.content_type = "application/octet-stream";
  // The explicit length keeps the zero byte; built from the bare literal, the string would end
  // after "a". The s suffix on the expected text below does the same.
  request.body = std::string("a\0b", 3);
  auto response = run_coroutine(io, client.send(request));
  ASSERT_TRUE(response) << response.error().chain_text();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "PUT application/octet-stream yes a\0b"s);
}

TEST(HttpClient, RefusesBodyOverLimit) {
  StubHttpServer server([](const StubRequest&) { return StubReply{.body = std::string(4096, 'x')}; });
  asio::io_context io;
  // The stub sends 4096 bytes against a limit of 1024, so the request has to fail as a body error,
  // not return a truncated body.
  Client client = make_client(io, {.max_body_bytes = 1024});
  auto response = run_coroutine(io, client.send(get(server.base_url() + "/big")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().transport, TransportKind::body);
  EXPECT_EQ(response.error().chain_text(), "GET /big: response body larger than 1024 bytes");
}

TEST(HttpClient, TimesOutSilentServer) {
  StubHttpServer server([](const StubRequest&) { return StubReply{.hang = true}; });
  asio::io_context io;
  Client client = make_client(io);
  // The stub accepts the request but never answers, so only the 200 ms limit can end it.
  auto response = run_coroutine(io, client.send(get(server.base_url() + "/_matrix/client/v3/sync", 200ms)));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().transport, TransportKind::timeout);
  // Error texts name the method and path but leave out the host and port.
  EXPECT_EQ(response.error().chain_text(), "GET /_matrix/client/v3/sync: timed out after 200 ms");
}

// Cancels a request that the server is holding, then checks that the client still works and does
// not reuse the abandoned connection.
TEST(HttpClient, CancellationClosesConnectionAndReportsCancelled) {
  std::atomic<int> calls{0};
  // Only the first request hangs, so the later /fast is answered. The counter is atomic because
  // the stub has to answer while the test's thread is busy running the client.
  StubHttpServer server([&](const StubRequest&) { return StubReply{.hang = calls++ == 0}; });
  asio::io_context io;
  Client client = make_client(io);

  std::optional<Result<Response>> cancelled;
  asio::cancellation_signal signal;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { cancelled.emplace(co_await client.send(get(server.base_url() + "/slow"))); },
      asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr error) {
        // Rethrowing carries an exception from the coroutine out through io.run(), so it fails the
        // test instead of vanishing.
        if (error) std::rethrow_exception(error);
      }));
  // Cancel once the server holds the request, so the cancellation hits a read in flight.
  asio::steady_timer poll(io);
  // A named std::function lets the lambda schedule itself again. It checks every 5 ms and stops
  // once the signal is emitted, which leaves the context without work and lets io.run() return.
  std::function<void()> wait_for_request = [&] {
    poll.expires_after(5ms);
    poll.async_wait([&](boost::system::error_code) {
      if (server.requests() == 0) return wait_for_request();
      signal.emit(asio::cancellation_type::terminal);
    });
  };
  wait_for_request();
  io.run();

  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(*cancelled);
  EXPECT_EQ(cancelled->error().transport, TransportKind::cancelled);
  EXPECT_EQ(cancelled->error().chain_text(), "GET /slow: request cancelled");

  auto next = run_coroutine(io, client.send(get(server.base_url() + "/fast")));
  ASSERT_TRUE(next) << next.error().chain_text();
  // The cancelled connection still has an answer owed on it, which a later request could mistake
  // for its own. The second request therefore needs a new connection.
  EXPECT_EQ(server.connections(), 2);
}

// Covers a caller that was cancelled earlier but carries on: send() has to notice the existing
// cancellation and report it without contacting the server.
TEST(HttpClient, AlreadyCancelledCallerSendsNothing) {
  StubHttpServer server([](const StubRequest&) { return StubReply{}; });
  asio::io_context io;
  Client client = make_client(io);
  std::optional<Result<Response>> response;
  asio::cancellation_signal signal;
  // The hour is never waited out; the timer only gives the coroutine a place to be suspended when
  // the signal arrives.
  asio::steady_timer wait(io, 1h);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // By default, the first co_await after a cancellation throws, and the coroutine would
        // never reach send(). For the same reason as_tuple below returns the aborted wait as a
        // value.
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        response.emplace(co_await client.send(get(server.base_url() + "/x")));
      },
      asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      }));
  // Queued behind the start of the coroutine, so the timer wait is already in progress when the
  // signal fires.
  asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(response.has_value());
  ASSERT_FALSE(*response);
  EXPECT_EQ(response->error().transport, TransportKind::cancelled);
  EXPECT_EQ(server.requests(), 0);
}

// Shares one client among coroutines on four threads, mixing answers and timeouts, so the pool is
// used and abandoned from several threads at once.
TEST(HttpClient, ConcurrentRequestsOnThreadPool) {
  StubHttpServer server([](const StubRequest& request) { return StubReply{.hang = request.target == "/slow"}; });
  asio::thread_pool pool(4);
  auto client = Client::create(pool.get_executor()).value();
  constexpr int count = 24;
  std::atomic<int> succeeded{0};
  std::atomic<int> timed_out{0};
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          // Every third request is slow: of 24, the 8 with i = 0, 3, ... 21 time out after 50 ms
          // and the other 16 succeed.
          const bool slow = i % 3 == 0;
          auto response = co_await client.send(get(server.base_url() + (slow ? "/slow" : "/fast"), slow ? 50ms : 10s));
          // Any other outcome raises neither counter, so an unexpected error makes the totals
          // below fall short.
          if (response && response->status == 200) ++succeeded;
          if (!response && response.error().transport == TransportKind::timeout) ++timed_out;
        },
        asio::detached);
  }
  // Waits for all the coroutines to finish, which makes the final counts valid and keeps the
  // locals they captured by reference alive long enough.
  pool.join();
  EXPECT_EQ(succeeded, count - count / 3);
  EXPECT_EQ(timed_out, count / 3);
}

TEST(HttpClient, RefusesHeaderInjection) {
  StubHttpServer server([](const StubRequest&) { return StubReply{}; });
  asio::io_context io;
  Client client = make_client(io);
  // A line break in a value or a name could start a new header on the wire, and an empty name
  // forms no valid header. All three must be refused.
  for (Headers headers :
       {Headers{{"Authorization", "Bearer x\r\nX-Evil: 1"}}, Headers{{"X\nY", "v"}}, Headers{{"", "v"}}}) {
    Request request = get(server.base_url() + "/x");
    request.headers = headers;
    auto response = run_coroutine(io, client.send(request));
    EXPECT_FALSE(response);
  }
  // The refusal has to come before anything is sent, not from the server's reading of the result.
  EXPECT_EQ(server.requests(), 0);
}

TEST(HttpClient, ConnectionRefused) {
  asio::io_context io;
  Client client = make_client(io);
  const auto url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/_matrix/client/v3/sync";
  auto response = run_coroutine(io, client.send(get(url)));
  ASSERT_FALSE(response);
  // The connect kind matters beyond the message: is_transient() counts it as worth retrying.
  EXPECT_EQ(response.error().transport, TransportKind::connect);
  EXPECT_EQ(response.error().chain_text(), "GET /_matrix/client/v3/sync: tcp connect error: Connection refused");
}

TEST(HttpClient, RejectsUnusableUrls) {
  asio::io_context io;
  Client client = make_client(io);
  // An unsupported scheme, text that is no URL, and a URL without a host, in that order.
  for (const char* url : {"ftp://127.0.0.1/x", "not a url", "http:///nohost"}) {
    auto response = run_coroutine(io, client.send(get(url)));
    ASSERT_FALSE(response) << url;
    // No transport was involved, so the kind stays none and is_transient() would not ask for
    // another attempt.
    EXPECT_EQ(response.error().transport, TransportKind::none) << url;
  }
}

TEST(HttpClient, SendsTheUserAgentSetForIt) {
  StubHttpServer server(
      [](const StubRequest& request) { return StubReply{.body = request.header("User-Agent").value_or("none")}; });
  asio::io_context io;
  // An empty agent means that no User-Agent header is sent at all, which the stub reports as
  // "none".
  for (auto [agent, seen] : {std::pair{"Zirk/1.2.3", "Zirk/1.2.3"}, std::pair{"", "none"}}) {
    Client client = make_client(io, {.user_agent = agent});
    auto response = run_coroutine(io, client.send(get(server.base_url() + "/x")));
    ASSERT_TRUE(response) << response.error().chain_text();
    EXPECT_EQ(response->body, seen);
  }
  // The agent goes out as a header, so a line break in it is refused when the client is created,
  // before any request exists.
  EXPECT_FALSE(Client::create(io.get_executor(), {.user_agent = "Zirk\r\nX-Evil: 1"}));
}

// Text without a certificate makes creation fail, so a wrong setting shows up at once and not
// later as a failed handshake.
TEST(HttpClient, RejectsExtraCaWithoutCertificate) {
  asio::io_context io;
  auto client = Client::create(io.get_executor(), {.extra_ca_pem = {"not a certificate"}});
  ASSERT_FALSE(client);
}

// Checks both halves of certificate verification: the chain must lead to a trusted authority, and
// the certificate must be issued for the address in the URL. Each case but the first breaks one of
// them.
TEST(HttpClient, VerifiesServerCertificate) {
  testing::TestCa ca("Zirk Test CA");
  testing::TestCa stranger("Unknown CA");
  struct Case {
    const char* name;
    testing::TestCertificate certificate;
    bool trust_ca;
    bool succeeds;
    const char* reason;
  } cases[] = {
      {"trusted", ca.issue("127.0.0.1", "IP:127.0.0.1"), true, true, ""},
      {"ca not trusted", ca.issue("127.0.0.1", "IP:127.0.0.1"), false, false, "unable to get local issuer"},
      {"unknown issuer", stranger.issue("127.0.0.1", "IP:127.0.0.1"), true, false, "unable to get local issuer"},
      {"wrong host", ca.issue("other.example", "DNS:other.example"), true, false, "IP address mismatch"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    StubHttpServer server([](const StubRequest&) { return StubReply{.body = "secure"}; },
                          testing::StubTls{c.certificate.cert_pem, c.certificate.key_pem});
    asio::io_context io;
    ClientOptions options;
    // Without this the client knows only its default authorities, and the freshly made test
    // authority is not among them.
    if (c.trust_ca) options.extra_ca_pem.push_back(ca.cert_pem());
    Client client = make_client(io, options);
    auto response = run_coroutine(io, client.send(get(server.base_url() + "/tls")));
    if (c.succeeds) {
      ASSERT_TRUE(response) << response.error().chain_text();
      EXPECT_EQ(response->body, "secure");
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().transport, TransportKind::tls);
      // Only a fragment is compared, because the reason is wrapped in further context.
      EXPECT_NE(response.error().chain_text().find(c.reason), std::string::npos) << response.error().chain_text();
      // The handshake fails before any HTTP is sent, so the unverified server never sees the
      // request.
      EXPECT_EQ(server.requests(), 0);
    }
  }
}

// Repeats the keep-alive and timeout checks over TLS, where both have to work through the
// encrypted stream.
TEST(HttpClient, TlsConnectionIsKeptAliveAndTimesOut) {
  testing::TestCa ca("Zirk Test CA");
  auto certificate = ca.issue("127.0.0.1", "IP:127.0.0.1");
  StubHttpServer server([](const StubRequest& request) { return StubReply{.hang = request.target == "/slow"}; },
                        testing::StubTls{certificate.cert_pem, certificate.key_pem});
  asio::io_context io;
  Client client = make_client(io, {.extra_ca_pem = {ca.cert_pem()}});
  for (int i = 0; i < 2; ++i) {
    auto response = run_coroutine(io, client.send(get(server.base_url() + "/fast")));
    ASSERT_TRUE(response) << response.error().chain_text();
  }
  // Two requests over one connection mean the second one reused the first handshake.
  EXPECT_EQ(server.connections(), 1);
  // The certificate is accepted here, so the error has to be reported as a timeout, not as a TLS
  // failure.
  auto slow = run_coroutine(io, client.send(get(server.base_url() + "/slow", 200ms)));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().transport, TransportKind::timeout);
}

}  // namespace
}  // namespace zirk::matrix::http
