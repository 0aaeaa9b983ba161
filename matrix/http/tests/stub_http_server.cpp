#include "stub_http_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace zirk::matrix::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

std::optional<std::string> StubRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

struct StubHttpServer::State {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Set only when a certificate was given; its presence switches connections to TLS and base_url()
  // to https.
  std::optional<ssl::context> tls;
  std::uint16_t port = 0;
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};

  std::mutex mutex;
  std::condition_variable stopped_changed;
  bool stopped = false;
  std::set<int> open_sockets;
  std::vector<StubRequest> received;
  std::vector<std::thread> threads;
  std::thread acceptor_thread;

  // A template because plain sockets and TLS streams take the same read and write calls.
  template <class Stream>
  void serve(Stream& stream) {
    // Lives outside the loop because a read may take in bytes of the next request, which must be
    // kept for the next round.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> request;
      beast::error_code ec;
      bhttp::read(stream, buffer, request, ec);
      // Any failed read ends the connection, whether the client closed it or the destructor shut
      // the socket down.
      if (ec) return;
      StubRequest seen{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
      for (const auto& field : request)
        seen.headers.emplace_back(field.name_string(), field.value());
      {
        std::lock_guard lock(mutex);
        received.push_back(seen);
      }
      // Counted before the handler runs, so a client that has its reply finds the request already
      // included, and hanging requests count as well.
      ++requests;
      // Called without the lock, so handlers may run at the same time on several connections.
      StubReply reply = handler(seen);
      if (reply.hang) {
        // No reply is sent and the connection stays open until the destructor sets `stopped`.
        std::unique_lock lock(mutex);
        stopped_changed.wait(lock, [&] { return stopped; });
        return;
      }
      bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.status), 11};
      for (const auto& [name, value] : reply.headers)
        response.set(name, value);
      // Comes after the custom headers, so a non-empty content_type replaces one given there.
      if (!reply.content_type.empty()) response.set(bhttp::field::content_type, reply.content_type);
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      // Derives Content-Length from the body, so it has to follow the assignment of the body.
      response.prepare_payload();
      bhttp::write(stream, response, ec);
      if (ec || reply.close_after || !request.keep_alive()) return;
    }
  }

  void connection(tcp::socket socket) {
    // Read before the socket is moved into the TLS stream, after which it no longer holds the
    // handle.
    const int fd = socket.native_handle();
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) serve(stream);
    } else {
      serve(socket);
    }
    std::lock_guard lock(mutex);
    open_sockets.erase(fd);
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      // Checking `stopped` and registering the socket under one lock leaves no gap: either the
      // destructor finds the socket in the set and shuts it down, or this loop sees the flag and
      // leaves.
      std::lock_guard lock(mutex);
      if (stopped) return;
      if (ec) continue;
      ++connections;
      open_sockets.insert(socket.native_handle());
      threads.emplace_back([this, s = std::move(socket)]() mutable { connection(std::move(s)); });
    }
  }
};

StubHttpServer::StubHttpServer(Handler handler, std::optional<StubTls> tls) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  if (tls) {
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    state_->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back once bound, so servers in parallel
  // tests do not collide.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Started last, when the state is complete. The socket is already listening, so clients can
  // connect as soon as the constructor returns.
  state_->acceptor_thread = std::thread([state = state_.get()] { state->accept_loop(); });
}

StubHttpServer::~StubHttpServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    // Wakes every connection thread blocked in a read; their sockets stay open until they leave.
    for (int fd : state_->open_sockets)
      ::shutdown(fd, SHUT_RDWR);
  }
  state_->stopped_changed.notify_all();
  // Wakes the blocking accept.
  {
    asio::io_context io;
    tcp::socket poke(io);
    beast::error_code ec;
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port), ec);
  }
  // The acceptor goes first because it appends to `threads`; once it has ended, the list can be
  // walked without the lock.
  state_->acceptor_thread.join();
  for (auto& thread : state_->threads)
    thread.join();
}

std::uint16_t StubHttpServer::port() const {
  return state_->port;
}

std::string StubHttpServer::base_url() const {
  return (state_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(state_->port);
}

int StubHttpServer::connections() const {
  return state_->connections;
}
int StubHttpServer::requests() const {
  return state_->requests;
}

std::vector<StubRequest> StubHttpServer::received() const {
  // Returns a copy made under the lock, as connection threads may still be adding requests.
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

// Lets the system assign a port and releases it on return, so connecting to it is refused as long
// as nothing else takes it.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace zirk::matrix::http::testing
