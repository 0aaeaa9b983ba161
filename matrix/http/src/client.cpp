// The only translation unit that sees Beast: it compiles slowly, so everything else talks to `Client`.
#include "matrix/http/client.hpp"
#include "base/try.hpp"
#include "base/url.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

namespace zirk::matrix::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::string_view_literals;

std::string_view method_name(Method method) {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::post:
      return "POST";
    case Method::put:
      return "PUT";
    case Method::delete_:
      return "DELETE";
  }
  return "GET";
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

namespace {

constexpr std::uint32_t header_limit = 64 * 1024;

Error transport_error(TransportKind kind, std::string message) {
  Error error(std::move(message));
  error.transport = kind;
  return error;
}

struct Target : zirk::url::Endpoint {
  bool tls = false;
  std::string pool_key() const { return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port); }
};

Result<Target> parse_target(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return Error(fmt::format("invalid URL: {}", parsed.error().message()));
  const auto& url = *parsed;
  Target target;
  if (url.scheme_id() == boost::urls::scheme::https) {
    target.tls = true;
  } else if (url.scheme_id() != boost::urls::scheme::http) {
    return Error(fmt::format("unsupported URL scheme \"{}\"", std::string_view(url.scheme())));
  }
  static_cast<zirk::url::Endpoint&>(target) = ZIRK_TRY(zirk::url::endpoint_of(url, target.tls ? "443" : "80"));
  return target;
}

using PlainStream = beast::tcp_stream;
using TlsStream = ssl::stream<beast::tcp_stream>;

// One open connection; exactly one of the streams is set.
struct Connection {
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> secure;
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idle_since;
};

// What one request/response exchange on a connection produced.
struct Exchange {
  error_code ec;
  bool before_response = false;  // failed while sending or before any response byte was read
  bool keep_alive = false;
  Response response;
};

bool is_closed_connection(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

template <class Stream>
asio::awaitable<Exchange> exchange_on(Stream& stream, beast::flat_buffer& buffer,
                                      bhttp::request<bhttp::string_body>& message, std::size_t body_limit) {
  Exchange out;
  auto [write_ec, written] = co_await bhttp::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
  if (write_ec) {
    out.ec = write_ec;
    out.before_response = true;
    co_return out;
  }
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(header_limit);
  parser.body_limit(body_limit);
  auto [header_ec, header_bytes] =
      co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (header_ec) {
    out.ec = header_ec;
    out.before_response = header_bytes == 0;
    co_return out;
  }
  auto [body_ec, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (body_ec) {
    out.ec = body_ec;
    co_return out;
  }
  auto message_in = parser.release();
  out.keep_alive = message_in.keep_alive();
  out.response.status = static_cast<int>(message_in.result_int());
  for (const auto& field : message_in) {
    out.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.response.body = std::move(message_in.body());
  co_return out;
}

bhttp::verb verb_of(Method method) {
  switch (method) {
    case Method::get:
      return bhttp::verb::get;
    case Method::post:
      return bhttp::verb::post;
    case Method::put:
      return bhttp::verb::put;
    case Method::delete_:
      return bhttp::verb::delete_;
  }
  return bhttp::verb::get;
}

std::string tls_failure_text(TlsStream& stream, const error_code& ec) {
  long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) return fmt::format("certificate rejected: {}", X509_verify_cert_error_string(verify));
  return fmt::format("TLS handshake failed: {}", ec.message());
}

}  // namespace

// Empties the pools of the clients on an execution context when the context shuts down, while the socket services
// still exist. A client may be destroyed after its context, and a pooled socket destroyed then would reach into the
// freed services.
class PoolCloser : public asio::execution_context::service {
 public:
  using key_type = PoolCloser;
  static inline asio::execution_context::id id;

  explicit PoolCloser(asio::execution_context& context) : service(context) {}

  void add(std::weak_ptr<Client::Impl> client) {
    std::lock_guard lock(mutex_);
    std::erase_if(clients_, [](const auto& known) { return known.expired(); });
    clients_.push_back(std::move(client));
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<Client::Impl>> clients_;
};

struct Client::Impl {
  asio::any_io_executor executor;
  ClientOptions options;
  ssl::context tls{ssl::context::tls_client};
  std::mutex mutex;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  bool context_shut_down = false;

  // Closes the pooled connections for good: their sockets must not outlive the executor's context.
  void close_pool() {
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> closing;
    std::lock_guard lock(mutex);
    context_shut_down = true;
    closing.swap(idle);
  }

  std::unique_ptr<Connection> take_idle(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    const auto oldest = std::chrono::steady_clock::now() - options.max_idle_time;
    std::erase_if(list, [&](const auto& connection) { return connection->idle_since <= oldest; });
    if (list.empty()) return nullptr;
    auto connection = std::move(list.back());
    list.pop_back();
    return connection;
  }

  void give_back(const std::string& key, std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex);
    if (context_shut_down) return;
    auto& list = idle[key];
    if (list.size() >= options.max_idle_per_host) return;
    connection->idle_since = std::chrono::steady_clock::now();
    list.push_back(std::move(connection));
  }

  asio::awaitable<Result<std::unique_ptr<Connection>>> open(const Target& target) {
    tcp::resolver resolver(executor);
    auto flags = target.ip_literal ? tcp::resolver::numeric_host : tcp::resolver::flags();
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(target.host, target.port, flags, asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) {
      co_return transport_error(TransportKind::dns,
                                fmt::format("dns error: {}: {}", target.host, resolve_ec.message()));
    }
    auto connection = std::make_unique<Connection>();
    if (!target.tls) {
      connection->plain = std::make_unique<PlainStream>(executor);
      auto [ec, endpoint] = co_await connection->plain->async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return transport_error(TransportKind::connect, fmt::format("tcp connect error: {}", ec.message()));
      connection->plain->socket().set_option(tcp::no_delay(true));
      co_return connection;
    }
    connection->secure = std::make_unique<TlsStream>(executor, tls);
    SSL* native = connection->secure->native_handle();
    // Hostname verification: the certificate must name the host we dialled (DNS name or IP address).
    SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (target.ip_literal) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str()) != 1) {
        co_return transport_error(TransportKind::tls, "cannot check certificate against the IP address");
      }
    } else {
      if (SSL_set_tlsext_host_name(native, target.host.c_str()) != 1 ||
          SSL_set1_host(native, target.host.c_str()) != 1) {
        co_return transport_error(TransportKind::tls, "cannot set the TLS server name");
      }
    }
    auto& lowest = beast::get_lowest_layer(*connection->secure);
    auto [connect_ec, endpoint] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) {
      co_return transport_error(TransportKind::connect, fmt::format("tcp connect error: {}", connect_ec.message()));
    }
    lowest.socket().set_option(tcp::no_delay(true));
    auto [handshake_ec] =
        co_await connection->secure->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (handshake_ec) {
      co_return transport_error(TransportKind::tls, tls_failure_text(*connection->secure, handshake_ec));
    }
    co_return connection;
  }

  // Runs the request on a pooled or new connection. A pooled connection the server has meanwhile closed is
  // replaced by a new one once, when nothing of the request reached the server's answer.
  asio::awaitable<Result<Response>> run(const Target& target, bhttp::request<bhttp::string_body> message,
                                        std::size_t max_body_bytes) {
    const std::string key = target.pool_key();
    for (;;) {
      auto connection = take_idle(key);
      const bool reused = connection != nullptr;
      if (!connection) {
        ZIRK_CO_TRY(auto opened, co_await open(target));
        connection = std::move(opened);
      }
      // Two statements rather than a conditional expression (runtime/COROUTINES.md, rule 1).
      Exchange exchange;
      if (connection->secure) {
        exchange = co_await exchange_on(*connection->secure, connection->buffer, message, max_body_bytes);
      } else {
        exchange = co_await exchange_on(*connection->plain, connection->buffer, message, max_body_bytes);
      }
      if (!exchange.ec) {
        if (exchange.keep_alive) give_back(key, std::move(connection));
        co_return std::move(exchange.response);
      }
      if (reused && exchange.before_response && is_closed_connection(exchange.ec)) continue;
      if (exchange.ec == bhttp::error::body_limit) {
        co_return transport_error(TransportKind::body,
                                  fmt::format("response body larger than {} bytes", max_body_bytes));
      }
      if (exchange.ec == bhttp::error::header_limit) {
        co_return transport_error(TransportKind::body, "response headers too large");
      }
      if (exchange.before_response) {
        const auto text = exchange.ec == bhttp::error::end_of_stream ? std::string("connection closed by the server")
                                                                     : exchange.ec.message();
        co_return transport_error(TransportKind::connect, fmt::format("error sending request: {}", text));
      }
      co_return transport_error(TransportKind::body, fmt::format("reading response: {}", exchange.ec.message()));
    }
  }
};

namespace {

using Message = bhttp::request<bhttp::string_body>;
using RequestCompletion = asio::any_completion_handler<void(Result<Response>)>;

// One request in flight, owned by the coroutine running it on `strand` (and by cancellations posted there). The
// caller's cancellation handler holds it weakly, so neither side can outlive or free the other's state.
struct Operation {
  explicit Operation(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}

  asio::strand<asio::any_io_executor> strand;
  // Touched only on `strand`: Asio cancellation signals are not thread-safe.
  asio::cancellation_signal cancel;
  bool finished = false;
  bool cancelled = false;
  std::optional<Result<Response>> outcome;
};

// Sits in the caller's cancellation slot and runs wherever the caller emits. It never touches the request itself:
// it posts the cancellation to the request's strand, where a request that has meanwhile ended ignores it. Every
// cancellation type ends the request; an HTTP exchange cannot stop halfway in a useful state.
struct ForwardCancellation {
  std::weak_ptr<Operation> operation;

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    auto op = operation.lock();
    if (!op) return;
    asio::post(op->strand, [op] {
      if (op->finished) return;
      op->cancelled = true;
      op->cancel.emit(asio::cancellation_type::terminal);
    });
  }
};

asio::awaitable<void> run_on_strand(std::shared_ptr<Client::Impl> impl, std::shared_ptr<Operation> op, Target target,
                                    Message message, std::size_t max_body_bytes, std::chrono::milliseconds timeout);

struct PreparedRequest {
  std::shared_ptr<Client::Impl> impl;
  Target target;
  Message message;
  std::size_t max_body_bytes = 0;
  std::chrono::milliseconds timeout{};
  // Where the caller awaits the request.
  asio::any_io_executor caller;
};

void start_request(PreparedRequest request, RequestCompletion handler);

}  // namespace

Result<Client> Client::create(asio::any_io_executor executor, ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->executor = std::move(executor);
  impl->options = std::move(options);
  if (impl->options.user_agent.find_first_of("\r\n\0"sv) != std::string::npos)
    return Error("the user agent has a line break or NUL character");
  SSL_CTX* ctx = impl->tls.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") !=
          1 ||
      SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) {
    ERR_clear_error();
    return Error("configuring TLS client failed");
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ERR_clear_error();
    return Error("loading the system's trusted certificates failed");
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& pem : impl->options.extra_ca_pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      const int ok = X509_STORE_add_cert(store, cert);
      X509_free(cert);
      if (ok != 1) break;
      ++added;
    }
    ERR_clear_error();
    if (added == 0) return Error("reading extra trusted certificate: no certificate in the PEM text");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  asio::use_service<PoolCloser>(asio::query(impl->executor, asio::execution::context)).add(impl);
  return Client(std::move(impl));
}

void PoolCloser::shutdown() {
  std::vector<std::weak_ptr<Client::Impl>> clients;
  {
    std::lock_guard lock(mutex_);
    clients.swap(clients_);
  }
  for (const auto& client : clients) {
    if (auto impl = client.lock()) impl->close_pool();
  }
}

asio::awaitable<Result<Response>> Client::send(Request request) const {
  auto target = parse_target(request.url);
  if (!target) {
    // The query stays out of error texts: it can carry tokens.
    const std::string_view without_query = std::string_view(request.url).substr(0, request.url.find('?'));
    co_return std::move(target).error().context(fmt::format("{} {}", method_name(request.method), without_query));
  }
  const std::string phrase = fmt::format("{} {}", method_name(request.method), target->path);

  bhttp::request<bhttp::string_body> message{verb_of(request.method), target->target, 11};
  message.set(bhttp::field::host, target->host_header);
  for (const auto& [name, value] : request.headers) {
    // A token or value from a server must not be able to add header lines.
    if (name.empty() || name.find_first_of("\r\n:\0"sv) != std::string::npos ||
        value.find_first_of("\r\n\0"sv) != std::string::npos) {
      co_return Error(fmt::format("invalid HTTP header \"{}\"", name)).context(phrase);
    }
    message.set(name, value);
  }
  if (!request.content_type.empty()) message.set(bhttp::field::content_type, request.content_type);
  if (!impl_->options.user_agent.empty()) message.set(bhttp::field::user_agent, impl_->options.user_agent);
  message.body() = std::move(request.body);
  message.prepare_payload();

  const auto parent = co_await asio::this_coro::cancellation_state;
  // Only reachable cancelled when the caller turned off throw_if_cancelled.
  if (parent.cancelled() != asio::cancellation_type::none) {
    co_return transport_error(TransportKind::cancelled, "request cancelled").context(phrase);
  }
  const std::size_t max_body_bytes = request.max_body_bytes.value_or(impl_->options.max_body_bytes);
  // Handed over through one pointer (runtime/COROUTINES.md, rule 4).
  auto caller = co_await asio::this_coro::executor;
  auto prepared = std::make_shared<PreparedRequest>();
  prepared->impl = impl_;
  prepared->target = std::move(*target);
  prepared->message = std::move(message);
  prepared->max_body_bytes = max_body_bytes;
  prepared->timeout = request.timeout;
  prepared->caller = std::move(caller);
  auto start = [prepared](RequestCompletion handler) { start_request(std::move(*prepared), std::move(handler)); };
  Result<Response> outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
      std::move(start), asio::use_awaitable);

  if (parent.cancelled() != asio::cancellation_type::none) {
    co_return transport_error(TransportKind::cancelled, "request cancelled").context(phrase);
  }
  if (!outcome) co_return std::move(outcome).error().context(phrase);
  co_return std::move(*outcome);
}

namespace {

asio::awaitable<void> run_on_strand(std::shared_ptr<Client::Impl> impl, std::shared_ptr<Operation> op, Target target,
                                    Message message, std::size_t max_body_bytes, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Result<Response>> outcome;
  auto attempt = [&]() -> asio::awaitable<void> {
    try {
      outcome.emplace(co_await impl->run(target, std::move(message), max_body_bytes));
    } catch (const boost::system::system_error&) {
      // Cancelled between two steps; the connection died with the frame.
    }
  };
  asio::steady_timer deadline(op->strand, timeout);
  const bool timed_out = (co_await (attempt() || deadline.async_wait(asio::use_awaitable))).index() == 1;
  if (op->cancelled) {
    op->outcome = transport_error(TransportKind::cancelled, "request cancelled");
  } else if (timed_out || !outcome) {
    op->outcome = transport_error(TransportKind::timeout, fmt::format("timed out after {} ms", timeout.count()));
  } else {
    op->outcome = std::move(*outcome);
  }
}

// Runs the request on a strand of the client's executor, so the exchange, its deadline and the cancellations
// between them never run at once, whatever executor the caller is on. The caller's handler is completed exactly
// once, on the caller's executor, after its cancellation slot has been cleared; if the executors are destroyed
// first, the handler is destroyed uncalled along with the rest of the pending work.
void start_request(PreparedRequest request, RequestCompletion handler) {
  auto op = std::make_shared<Operation>(request.impl->executor);
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<ForwardCancellation>(ForwardCancellation{op});
  auto caller = asio::prefer(request.caller, asio::execution::outstanding_work.tracked);
  auto finish = [op, caller, handler = std::move(handler)](std::exception_ptr failure) mutable {
    op->finished = true;
    Result<Response> outcome = transport_error(TransportKind::cancelled, "request cancelled");
    if (op->outcome) {
      outcome = std::move(*op->outcome);
    } else if (failure && !op->cancelled) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        outcome = Error(fmt::format("request failed: {}", e.what()));
      } catch (...) {
        outcome = Error("request failed");
      }
    }
    asio::post(caller, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(outcome));
    });
    // The coroutine is still unwinding and its cancellation state lives in `op->cancel`: keep it until the strand
    // has moved on.
    asio::post(op->strand, [op] {});
  };
  auto strand = op->strand;
  asio::co_spawn(strand,
                 run_on_strand(std::move(request.impl), op, std::move(request.target), std::move(request.message),
                               request.max_body_bytes, request.timeout),
                 asio::bind_cancellation_slot(op->cancel.slot(), std::move(finish)));
}

}  // namespace

}  // namespace zirk::matrix::http
