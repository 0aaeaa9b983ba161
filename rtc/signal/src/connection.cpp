// The only translation unit of the signalling client that sees Beast: it compiles slowly.
#include "connection.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/url.hpp"

namespace zirk::rtc::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The largest message we accept from the server; signalling messages are a few kilobytes.
constexpr std::size_t max_read_bytes = 1 << 20;
// Applied twice in open: once to the TCP connection, together with the TLS handshake for wss, and
// once more to the WebSocket handshake. Those steps can thus take about 20 seconds in all, with
// name resolution on top.
constexpr auto handshake_timeout = std::chrono::seconds(10);

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Marks an error with the stage that failed, so callers can tell a DNS failure from a refused
// connection or a TLS problem without reading the text. Bad URLs and TLS setup failures use a
// plain Error instead.
Error connection_error(TransportKind kind, std::string message) {
  Error error(std::move(message));
  error.transport = kind;
  return error;
}

struct Target : zirk::url::Endpoint {
  bool tls = false;
};

// Runs before any network traffic. The scheme decides on TLS and on the default port: wss or https
// without a port means 443, ws or http means 80.
Result<Target> parse_target(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return Error(fmt::format("invalid call server URL: {}", parsed.error().message()));
  const auto& url = *parsed;
  Target target;
  const std::string scheme(url.scheme());
  if (scheme == "wss" || scheme == "https") {
    target.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    return Error(fmt::format("unsupported call server URL scheme \"{}\"", scheme));
  }
  // Assigns only the Endpoint part of the target, so the tls flag set above survives.
  static_cast<zirk::url::Endpoint&>(target) =
      ZIRK_TRY_CONTEXT("reading the call server URL", zirk::url::endpoint_of(url, target.tls ? "443" : "80"));
  // The access token travels in the URL: without TLS it may only stay on this machine.
  if (!target.tls && !zirk::url::has_loopback_host(url))
    return Error("unencrypted call server connections are only allowed to this machine");
  return target;
}

template <class Socket>
void configure(Socket& socket) {
  // Our messages are protobuf, which is not valid UTF-8 text in general, so they must go out as
  // binary frames.
  socket.binary(true);
  socket.read_message_max(max_read_bytes);
  // Our own pings detect a dead server; Beast's idle timeout would only duplicate them.
  auto options = websocket::stream_base::timeout::suggested(beast::role_type::client);
  options.handshake_timeout = handshake_timeout;
  options.idle_timeout = websocket::stream_base::none();
  socket.set_option(options);
}

// A server that refuses the upgrade says why in its HTTP reply, which tells more than the error
// code. A 401 with the body "bad token" ends in "(401): bad token". The body is cut to 200 bytes
// to keep a whole error page out of the message.
std::string handshake_failure(const error_code& ec, const websocket::response_type& response) {
  if (response.result_int() != 0 && response.result_int() != 101) {
    const std::string body = response.body().substr(0, 200);
    return fmt::format("the call server refused the connection ({}){}{}", response.result_int(),
                       body.empty() ? "" : ": ", body);
  }
  return fmt::format("WebSocket handshake failed: {}", ec.message());
}

// The WebSocket handshake on an open (and, for wss, TLS-secured) stream.
template <class Socket>
asio::awaitable<Status> upgrade(Socket& socket, const Target& target) {
  // Comes before the handshake, because the handshake timeout set here has to be in force when it
  // starts.
  configure(socket);
  websocket::response_type response;
  auto [ec] =
      co_await socket.async_handshake(response, target.host_header, target.target, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return connection_error(TransportKind::connect, handshake_failure(ec, response));
  co_return Status{};
}

}  // namespace

// The variant's index tells the kind of connection, 0 for plain and 1 for TLS, and read, write and
// close branch on it. It holds a null pointer until open has finished all handshakes.
struct Connection::Impl {
  std::variant<std::unique_ptr<PlainSocket>, std::unique_ptr<TlsSocket>> socket;
  ssl::context tls{ssl::context::tls_client};
  beast::flat_buffer buffer;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

// Resolves the name, connects, secures the stream for wss and then upgrades it to a WebSocket. A
// Connection is created only after the last step; on an earlier return the local socket is
// destroyed, which closes it.
asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(asio::any_io_executor executor, std::string url) {
  ZIRK_CO_TRY(auto target, parse_target(url));
  tcp::resolver resolver(executor);
  // An IP literal needs no lookup, and numeric_host makes sure that none is made.
  auto flags = target.ip_literal ? tcp::resolver::numeric_host : tcp::resolver::flags();
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(target.host, target.port, flags, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) {
    co_return connection_error(TransportKind::dns, fmt::format("dns error: {}: {}", target.host, resolve_ec.message()));
  }
  auto impl = std::make_unique<Impl>();
  if (!target.tls) {
    auto socket = std::make_unique<PlainSocket>(executor);
    auto& lowest = beast::get_lowest_layer(*socket);
    lowest.expires_after(handshake_timeout);
    auto [ec, endpoint] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return connection_error(TransportKind::connect, fmt::format("tcp connect error: {}", ec.message()));
    // The deadline on the TCP stream must be lifted here: the WebSocket layer keeps its own
    // timeouts, and a leftover one would cut off the running session.
    lowest.expires_never();
    // Signalling messages are small; without this the system may hold one back to merge it with
    // the next.
    lowest.socket().set_option(tcp::no_delay(true));
    ZIRK_CO_TRY_STATUS(co_await upgrade(*socket, target));
    impl->socket = std::move(socket);
    co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
  }

  SSL_CTX* ctx = impl->tls.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_default_verify_paths(ctx) != 1) {
    // OpenSSL queues errors per thread, and a leftover entry could be mistaken for the failure of
    // a later operation.
    ERR_clear_error();
    co_return Error("configuring TLS for the call server failed");
  }
  // Without this a client finishes the handshake whatever certificate it is shown. It must precede
  // the creation of the socket, whose SSL object copies the context's settings at that moment.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  auto socket = std::make_unique<TlsSocket>(executor, impl->tls);
  SSL* native = socket->next_layer().native_handle();
  // The certificate must name the host we dialled.
  SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is compared with the IP entries of the certificate, and no server name is sent,
  // since that extension carries host names only. For a name both calls are needed: the first
  // tells the server which certificate to present, the second makes OpenSSL check it.
  if (target.ip_literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str()) != 1)
      co_return connection_error(TransportKind::tls, "cannot check the certificate against the IP address");
  } else if (SSL_set_tlsext_host_name(native, target.host.c_str()) != 1 ||
             SSL_set1_host(native, target.host.c_str()) != 1) {
    co_return connection_error(TransportKind::tls, "cannot set the TLS server name");
  }
  auto& lowest = beast::get_lowest_layer(*socket);
  // Not lifted after connecting, unlike in the plain branch, so the TLS handshake shares the same
  // ten seconds.
  lowest.expires_after(handshake_timeout);
  auto [connect_ec, endpoint] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec)
    co_return connection_error(TransportKind::connect, fmt::format("tcp connect error: {}", connect_ec.message()));
  lowest.socket().set_option(tcp::no_delay(true));
  auto [tls_ec] =
      co_await socket->next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tls_ec) {
    // The handshake error alone doesn't say what was wrong with a certificate; the verify result
    // does, for example that it has expired.
    const long verify = SSL_get_verify_result(native);
    co_return connection_error(TransportKind::tls,
                               verify != X509_V_OK
                                   ? fmt::format("certificate rejected: {}", X509_verify_cert_error_string(verify))
                                   : fmt::format("TLS handshake failed: {}", tls_ec.message()));
  }
  lowest.expires_never();
  ZIRK_CO_TRY_STATUS(co_await upgrade(*socket, target));
  impl->socket = std::move(socket);
  co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

// Gives one whole message per call, however many frames it came in. The buffer is cleared first
// because async_read appends to it; the previous message would otherwise lead the next one.
asio::awaitable<Result<Bytes>> Connection::read() {
  impl_->buffer.clear();
  error_code ec;
  if (auto* plain = std::get_if<0>(&impl_->socket)) {
    std::tie(ec, std::ignore) = co_await (*plain)->async_read(impl_->buffer, asio::as_tuple(asio::use_awaitable));
  } else {
    auto& secure = std::get<1>(impl_->socket);
    std::tie(ec, std::ignore) = co_await secure->async_read(impl_->buffer, asio::as_tuple(asio::use_awaitable));
  }
  if (ec == websocket::error::closed)
    co_return connection_error(TransportKind::connect, "the call server closed the connection");
  if (ec == websocket::error::message_too_big)
    co_return connection_error(TransportKind::body, "signal message too large");
  if (ec)
    co_return connection_error(TransportKind::connect, fmt::format("reading from the call server: {}", ec.message()));
  // A text frame is handed on like a binary one: it fails decoding as any other bad message does.
  const auto data = impl_->buffer.cdata();
  const auto* begin = static_cast<const std::uint8_t*>(data.data());
  // Copied out, since the next read reuses the buffer.
  co_return Bytes(begin, begin + data.size());
}

// Takes the message by value so that its bytes live in the coroutine until the write completes;
// asio::buffer only points at them. Beast allows one write at a time, so callers must await one
// before starting the next, though a read may be pending meanwhile.
asio::awaitable<Status> Connection::write(Bytes message) {
  error_code ec;
  if (auto* plain = std::get_if<0>(&impl_->socket)) {
    std::tie(ec, std::ignore) =
        co_await (*plain)->async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
  } else {
    auto& secure = std::get<1>(impl_->socket);
    std::tie(ec, std::ignore) =
        co_await secure->async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
  }
  if (ec)
    co_return connection_error(TransportKind::connect, fmt::format("writing to the call server: {}", ec.message()));
  co_return Status{};
}

// Sends a normal close frame and waits for the server's, within the handshake timeout. The error
// is dropped because the connection is finished either way. It counts as a write for Beast, so no
// write may be in progress.
asio::awaitable<void> Connection::close() {
  error_code ec;
  if (auto* plain = std::get_if<0>(&impl_->socket)) {
    std::tie(ec) = co_await (*plain)->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  } else {
    auto& secure = std::get<1>(impl_->socket);
    std::tie(ec) = co_await secure->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace zirk::rtc::signal
