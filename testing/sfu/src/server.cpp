// The network side of the test call server: the only file that sees Beast. Each connection is a coroutine on its own
// strand; a WebSocket's outgoing messages queue there, so the rooms can send to anyone from any thread.
#include <condition_variable>
#include <deque>
#include <list>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "access_token.hpp"
#include "base/try.hpp"
#include "rooms.hpp"
#include "sfu/test_sfu.hpp"
#include "token_service.hpp"

namespace zirk::sfu {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// 65536 bytes. A larger body fails the read, and the connection ends without a reply.
constexpr std::size_t max_request_body = 64 * 1024;
// 1048576 bytes. A larger message fails the read in `serve`, which then treats the client as
// dropped.
constexpr std::size_t max_signal_message = 1 << 20;
// With two threads, connections on different strands can run at the same moment, so state they
// share needs a lock.
constexpr int worker_threads = 2;

std::int64_t unix_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One client's WebSocket. `send` and `close` may be called from any thread.
struct Socket : std::enable_shared_from_this<Socket> {
  // `strand` must be the one `serve` runs on: reads, writes and the flags below then take turns
  // without a mutex. The object must be owned by a shared_ptr, because the posted handlers keep it
  // alive through `shared_from_this`.
  Socket(tcp::socket socket, Strand strand) : strand(strand), ws(std::move(socket)) {}

  Strand strand;
  websocket::stream<beast::tcp_stream> ws;
  // Touched only on `strand`.
  std::deque<Bytes> queue;
  // True from the start of a write loop until it ends, the closing handshake included.
  bool writing = false;
  // Once set, it is not cleared again, and later messages are dropped.
  bool closing = false;

  void send(Bytes message) {
    asio::post(strand, [self = shared_from_this(), message = std::move(message)]() mutable {
      if (self->closing) return;
      self->queue.push_back(std::move(message));
      self->start_writing();
    });
  }

  // Closes once everything queued is written.
  void close() {
    // If a write loop is already running, it sees `closing` when the queue is empty; otherwise a
    // new loop starts just to do the close.
    asio::post(strand, [self = shared_from_this()] {
      self->closing = true;
      self->start_writing();
    });
  }

  // Drops the connection at once, as a crashing server does.
  void abort() {
    asio::post(strand, [self = shared_from_this()] {
      self->closing = true;
      beast::error_code ignored;
      // Closing the TCP socket skips the WebSocket handshake. The pending read in `serve` then
      // fails, which ends that connection.
      beast::get_lowest_layer(self->ws).socket().close(ignored);
    });
  }

  // Runs on the strand. The flag is set before the loop is spawned, so two quick sends share one
  // loop; Beast allows only one write at a time on a stream.
  void start_writing() {
    if (writing) return;
    writing = true;
    asio::co_spawn(strand, write_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Socket> self) {
    while (!self->queue.empty()) {
      // The message moves into the coroutine's frame because `async_write` only borrows the bytes,
      // and the queue may change while the write is pending.
      Bytes message = std::move(self->queue.front());
      self->queue.pop_front();
      auto [ec, written] = co_await self->ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // After a failed write the rest cannot be delivered either, so it is dropped; the read
        // side of the connection notices the loss and cleans up.
        self->queue.clear();
        break;
      }
    }
    if (self->closing) {
      co_await self->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    }
    self->writing = false;
  }
};

struct Query {
  std::string access_token;
  bool reconnect = false;
  std::string sid;
};

// Unknown parameters are ignored and the last of several equal keys wins. `reconnect` is on only
// for exactly "1" or "true".
Query read_query(const boost::urls::url_view& target) {
  Query query;
  for (const auto& param : target.params()) {
    if (param.key == "access_token") query.access_token = param.value;
    if (param.key == "reconnect") query.reconnect = param.value == "1" || param.value == "true";
    if (param.key == "sid") query.sid = param.value;
  }
  return query;
}

}  // namespace

// The running server's state. `io` is set while the server runs and is what `start` and `stop`
// test. The worker threads use the other members through raw pointers, so `stop` joins the threads
// before it releases any of them.
struct TestSfu::Impl {
  explicit Impl(SfuOptions options) : options(std::move(options)) {}

  const SfuOptions options;
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<Rooms> rooms;
  std::optional<tcp::acceptor> acceptor;
  std::optional<matrix::http::Client> http_client;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  // Open connections, so `stop` can drop them all; guarded by `mutex`.
  std::mutex mutex;
  std::condition_variable all_closed;
  // Weak, so that this list does not keep a finished connection alive. The rooms hold the strong
  // references, through the callbacks in each `Peer`.
  std::list<std::weak_ptr<Socket>> sockets;
  // Counts running `serve` coroutines, including plain HTTP requests; grace timers are not
  // counted.
  std::size_t live = 0;
  bool stopping = false;

  std::string ws_url() const { return fmt::format("ws://127.0.0.1:{}", port); }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // A closed acceptor means `stop` has run; other errors concern one attempt, and the loop
        // goes on.
        if (!acceptor->is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lock(mutex);
        if (stopping) co_return;
        // Counted before the coroutine is spawned, so `stop` cannot see zero while a connection is
        // about to begin.
        ++live;
      }
      auto strand = asio::make_strand(*io);
      // The completion handler runs even if `serve` throws; it discards the exception, so one
      // broken connection does not end the worker thread.
      asio::co_spawn(strand, serve(std::move(socket), strand), [this](std::exception_ptr) {
        std::lock_guard lock(mutex);
        --live;
        all_closed.notify_all();
      });
    }
  }

  // Each connection carries one plain HTTP exchange: keep-alive is off and the socket is shut down
  // after the write. Write errors are ignored, since the connection ends either way.
  template <class Body>
  static asio::awaitable<void> reply(beast::tcp_stream& stream, const http::request<Body>& request, int status,
                                     std::string body, std::string_view content_type) {
    http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
    response.set(http::field::content_type, content_type);
    response.keep_alive(false);
    response.body() = std::move(body);
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Handles one connection from the first request to the end. Plain requests get one reply; an
  // upgrade with a valid token becomes a `Socket`, enters the rooms and is read until it fails.
  // Only then is the session detached and its grace period started.
  asio::awaitable<void> serve(tcp::socket socket, Strand strand) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(max_request_body);
    stream.expires_after(std::chrono::seconds(30));
    auto [read_ec, read_bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_ec) co_return;
    // The 30 seconds cover reading the request only. The WebSocket layer brings its own timeouts,
    // which must not compete with this one.
    stream.expires_never();
    auto request = parser.release();
    // `target` is a view into `request`, so the request must outlive it.
    auto target = boost::urls::parse_origin_form(request.target());
    if (!target) co_return co_await reply(stream, request, 400, "malformed request target", "text/plain");
    const std::string path(target->path());

    if (path == "/sfu/get") {
      if (request.method() != http::verb::post) co_return co_await reply(stream, request, 405, "", "text/plain");
      auto answer = co_await issue_call_token(options, *http_client, std::move(request.body()), ws_url());
      co_return co_await reply(stream, request, answer.status, std::move(answer.body), "application/json");
    }
    if (path != "/rtc" && path != "/rtc/validate") co_return co_await reply(stream, request, 404, "", "text/plain");

    Query query = read_query(*target);
    // Clients send the token as a bearer header or in the query; the header wins.
    if (const auto authorization = request[http::field::authorization]; authorization.starts_with("Bearer ")) {
      query.access_token = std::string(authorization.substr(7));
    }
    auto grant = verify_access_token(query.access_token, options.api_key, options.api_secret, unix_s());
    if (!grant) co_return co_await reply(stream, request, 401, grant.error().chain_text(), "text/plain");
    // The token is already verified here, so this reply tells a client that its token is good
    // without joining a room.
    if (path == "/rtc/validate" || !websocket::is_upgrade(request)) {
      co_return co_await reply(stream, request, 200, "success", "text/plain");
    }

    // The TCP socket moves out of `stream`, which must not be used from here on.
    auto client = std::make_shared<Socket>(stream.release_socket(), strand);
    client->ws.read_message_max(max_signal_message);
    client->ws.binary(true);
    client->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The upgrade request has already been read from the socket, so it is passed in for the
    // handshake.
    auto [accept_ec] = co_await client->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accept_ec) co_return;
    {
      std::lock_guard lock(mutex);
      // Entries of finished connections are cleared here, so the list does not grow with every
      // client that ever connected.
      std::erase_if(sockets, [](const auto& known) { return known.expired(); });
      sockets.push_back(client);
    }
    // These callbacks hold the `Socket` alive until the rooms drop the peer. Both only post to the
    // strand, so the rooms can call them with their mutex held.
    Peer peer{[client](Bytes message) { client->send(std::move(message)); }, [client] { client->close(); }};
    std::optional<std::uint64_t> session;
    // A reconnect without a sid names nobody to resume, so it is treated as a new join.
    if (query.reconnect && !query.sid.empty()) {
      session = rooms->resume(*grant, query.sid, std::move(peer));
    } else {
      session = rooms->join(*grant, std::move(peer));
    }
    beast::flat_buffer incoming;
    for (;;) {
      incoming.clear();
      auto [ec, size] = co_await client->ws.async_read(incoming, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // A refused resume has no session, but reading goes on until the close completes. Text
      // messages are skipped as well.
      if (!session || !client->ws.got_binary()) continue;
      const auto data = incoming.cdata();
      rooms->receive(*session, ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    }
    if (!session) co_return;
    // `expire` removes only a detached participant, so this comes before the timer. If the client
    // sent a leave, its entry is gone and both calls do nothing.
    rooms->detach(*session);
    asio::co_spawn(strand, expire_later(*session), asio::detached);
  }

  // A participant whose connection dropped may come back within the grace period; after it, the room forgets it.
  // Not a connection of its own: stopping the server simply drops the wait.
  asio::awaitable<void> expire_later(std::uint64_t session) {
    asio::steady_timer grace(co_await asio::this_coro::executor, options.resume_grace);
    auto [ec] = co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
    // If session 3 drops and comes back as 4 within the grace period, this call for 3 finds
    // nobody.
    if (!ec) rooms->expire(session);
  }
};

TestSfu::TestSfu(SfuOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

TestSfu::~TestSfu() {
  stop();
}

// Each start builds a new io_context and new rooms, so participants, ids and counters of an
// earlier run are gone.
Status TestSfu::start(std::uint16_t port) {
  if (impl_->io) return Error("the call server is already running");
  impl_->io = std::make_unique<asio::io_context>();
  impl_->rooms = std::make_unique<Rooms>(RoomSettings{impl_->options.ping_interval_s, impl_->options.ping_timeout_s});
  auto http_client = ZIRK_TRY(matrix::http::Client::create(impl_->io->get_executor()));
  impl_->http_client.emplace(std::move(http_client));
  beast::error_code ec;
  tcp::acceptor acceptor(*impl_->io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->http_client.reset();
    impl_->rooms.reset();
    impl_->io.reset();
    return Error(fmt::format("listening on 127.0.0.1:{}: {}", port, ec.message()));
  }
  // Read back from the socket, because port 0 lets the system choose a free one.
  impl_->port = acceptor.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->stopping = false;
  impl_->live = 0;
  // Spawned before the threads start: `run` returns at once when the io_context has no work.
  asio::co_spawn(*impl_->io, impl_->accept_loop(), asio::detached);
  for (int i = 0; i < worker_threads; ++i)
    impl_->threads.emplace_back([io = impl_->io.get()] { io->run(); });
  return {};
}

// Does nothing when the server is not running, so the destructor may call it after an explicit
// stop. It joins the workers and so must not be called from one of them.
void TestSfu::stop() {
  if (!impl_->io) return;
  std::vector<std::shared_ptr<Socket>> open;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (const auto& socket : impl_->sockets) {
      if (auto alive = socket.lock()) open.push_back(std::move(alive));
    }
    impl_->sockets.clear();
  }
  asio::post(*impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor->close(ignored);
  });
  for (const auto& socket : open)
    socket->abort();
  open.clear();
  // Connections end once their sockets are closed; grace timers and requests still under way are cut short.
  {
    std::unique_lock lock(impl_->mutex);
    // A connection still sending its HTTP request has no `Socket` to abort and may take up to 30
    // seconds, so the wait is limited to 5.
    impl_->all_closed.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->live == 0; });
  }
  impl_->io->stop();
  for (auto& thread : impl_->threads)
    thread.join();
  impl_->threads.clear();
  // No worker runs any more. What depends on the io_context goes first and the io_context last.
  impl_->rooms.reset();
  impl_->acceptor.reset();
  impl_->http_client.reset();
  impl_->io.reset();
}

std::uint16_t TestSfu::port() const {
  return impl_->port;
}

std::string TestSfu::ws_url() const {
  return impl_->ws_url();
}

std::string TestSfu::http_url() const {
  return fmt::format("http://127.0.0.1:{}", impl_->port);
}

// Needs no running server: it uses only the options, with the same key and secret that `serve`
// checks against.
std::string TestSfu::mint_token(const std::string& identity, const std::string& room, const std::string& name,
                                std::chrono::seconds lifetime) const {
  return mint_access_token(impl_->options.api_key, impl_->options.api_secret, AccessGrant{identity, name, room},
                           lifetime, unix_s());
}

// Without rooms this has no effect, and new rooms begin with pings answered, so call it after
// `start`.
void TestSfu::set_answer_pings(bool answer) {
  if (impl_->rooms) impl_->rooms->set_answer_pings(answer);
}

void TestSfu::send_raw(const std::string& identity, const Bytes& bytes) {
  if (impl_->rooms) impl_->rooms->send_raw(identity, bytes);
}

Status TestSfu::unpublish(const std::string& identity, const std::string& track_sid) {
  if (!impl_->rooms) return Error("the call server is not running");
  return impl_->rooms->unpublish(identity, track_sid);
}

std::vector<std::string> TestSfu::identities(const std::string& room) const {
  if (!impl_->rooms) return {};
  return impl_->rooms->identities(room);
}

std::size_t TestSfu::pongs_sent() const {
  return impl_->rooms ? impl_->rooms->pongs_sent() : 0;
}

}  // namespace zirk::sfu
