#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace zirk::matrix::http {

enum class Method { get, post, put, delete_ };

std::string_view method_name(Method method);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Method method = Method::get;
  // An absolute http:// or https:// URL, already percent-encoded.
  std::string url;
  Headers headers;
  // Raw bytes; sent with `content_type` when not empty.
  std::string body;
  std::string content_type;
  // Budget for the whole exchange: name lookup, connect, TLS handshake, sending and reading the full response.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // A tighter (or looser) bound than the client's `max_body_bytes` for this response alone.
  std::optional<std::size_t> max_body_bytes;
};

struct Response {
  int status = 0;
  Headers headers;
  // Raw bytes.
  std::string body;

  // The first header with this name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ClientOptions {
  // PEM certificates trusted in addition to the system store (a private CA, or a test CA).
  std::vector<std::string> extra_ca_pem;
  // Larger response bodies end the request with TransportKind::body.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // Idle keep-alive connections kept per scheme, host and port.
  std::size_t max_idle_per_host = 4;
  // Idle connections older than this are closed rather than reused: servers and NATs drop quiet connections, and a
  // dropped one would only show when a request on it timed out.
  std::chrono::milliseconds max_idle_time{std::chrono::seconds(50)};
  // Sent as User-Agent with every request when not empty.
  std::string user_agent;
};

// An HTTP/1.1 client with a keep-alive connection pool per host. Safe to use from several threads at once; each
// request holds its connection alone until it completes.
//
// `send` returns any status the server answers with; it fails only when no complete response arrived, with an
// Error whose `transport` says why (dns, connect, tls, timeout, body, cancelled). A request whose awaiting coroutine
// is cancelled (any cancellation type, emitted on the caller's executor: an aborted task, a dropped JoinHandle, an
// expired runtime::timeout) closes its connection and fails with TransportKind::cancelled. Requests run on a strand
// of the client's executor; a client may outlive that executor's context, whose shutdown closes the pooled
// connections.
class Client {
 public:
  static Result<Client> create(boost::asio::any_io_executor executor, ClientOptions options = {});

  boost::asio::awaitable<Result<Response>> send(Request request) const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zirk::matrix::http
