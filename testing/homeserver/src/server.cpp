// The HTTP side of the homeserver: the only file that sees Beast. One thread accepts; each connection gets a thread
// that reads requests with keep-alive and runs them through the router, so a parked long-poll holds only its own
// connection.

#include <sys/socket.h>

#include <atomic>
#include <list>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "homeserver/homeserver.hpp"
#include "routes.hpp"

namespace zirk::homeserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One accepted client, owned by the connections list. Its thread works through references into
// this object, so the object must keep its address and outlive the thread. Setting `done` is the
// thread's last act, which lets the accept loop join it with almost no wait.
struct Connection {
  explicit Connection(tcp::socket accepted) : socket(std::move(accepted)) {}

  tcp::socket socket;
  std::thread thread;
  std::atomic<bool> done{false};
};

// Header names compare without regard to case, so to_request() stores them through this. The
// unsigned char cast is needed because std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<Request> to_request(const http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  auto target = boost::urls::parse_origin_form(message.target());
  if (!target) return api_error(400, "M_UNRECOGNIZED", "Malformed request target");
  // The path stays percent-encoded while the segments are decoded: "/a%2Fb" gives the path
  // "/a%2Fb" but the single segment "a/b". Splitting before decoding keeps an encoded slash inside
  // its segment.
  request.path = std::string(target->encoded_path());
  for (const auto& segment : target->segments())
    request.segments.push_back(segment);
  // A parameter without a value is stored as an empty string, so "?a" and "?a=" look the same to a
  // handler.
  for (const auto& param : target->params())
    request.query.emplace(param.key, param.has_value ? param.value : "");
  // Assignment means that a repeated header keeps its last value.
  for (const auto& field : message)
    request.headers[lower(field.name_string())] = std::string(field.value());
  request.body = message.body();
  std::string authorization = request.header("authorization");
  // The header wins over the query parameter. The match is case-sensitive and 7 is the length of
  // "Bearer ", so "Bearer abc" gives "abc"; a header with another scheme falls through to the
  // parameter.
  if (authorization.starts_with("Bearer ")) {
    request.access_token = authorization.substr(7);
  } else if (auto token = request.query_param("access_token")) {
    request.access_token = *token;
  }
  return request;
}

// Lets a fault edit a reply the handler has already produced. A body that does not parse as JSON
// is left untouched and `rewrite` is not called.
void rewrite_body(Response& response, const std::function<void(boost::json::value&)>& rewrite) {
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(response.body, ec);
  if (ec) return;
  rewrite(body);
  response.body = boost::json::serialize(body);
}

}  // namespace

// State shared by the accept thread, the connection threads and the public methods. `state.mutex`
// guards the model, `connections_mutex` the list and `faults_mutex` the faults; the methods here
// hold one of them at a time, so they need no lock order.
struct Homeserver::Impl {
  explicit Impl(std::string server_name) : state(std::move(server_name)) {}

  State state;
  // Never run, since the accepts, reads and writes here all block; the sockets just need a context
  // to belong to. It is declared before the acceptor and the connections so that it is destroyed
  // after them.
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread accept_thread;
  std::mutex connections_mutex;
  // A list, because each running thread refers to its own element and removing a finished one must
  // not move the others.
  std::list<Connection> connections;
  std::mutex faults_mutex;
  std::vector<Fault> faults;
  std::atomic<std::size_t> served{0};
  std::uint16_t port = 0;

  // Finds the first fault, in order of injection, whose path prefix and method fit, and uses up
  // one of its counts. An empty method fits any request. The prefix is compared with the
  // percent-encoded path.
  std::optional<Fault> take_fault(const Request& request) {
    std::lock_guard lock(faults_mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!request.path.starts_with(it->path_prefix)) continue;
      if (!it->method.empty() && it->method != request.method) continue;
      // Copied before the count drops, because the erase destroys the stored fault. With a count
      // of 2 the first match leaves 1 and the second erases it.
      Fault fault = *it;
      if (--it->count <= 0) faults.erase(it);
      return fault;
    }
    return std::nullopt;
  }

  // Waits `delay` unless the server stops first.
  void wait(std::chrono::milliseconds delay) {
    // Waiting on `changed` releases the model's mutex, so other requests go on during the delay.
    // Each stream move wakes this too, but the predicate sends it back to sleep for the time that
    // remains.
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, delay, [&] { return state.stopping; });
  }

  void accept_loop() {
    while (true) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor->accept(socket, ec);
      // An accept error ends the loop only once stop() has set `stopping`; otherwise the loop
      // tries again.
      if (ec) {
        std::lock_guard lock(state.mutex);
        if (state.stopping) return;
        continue;
      }
      std::lock_guard lock(connections_mutex);
      // Finished connections are reaped here, when the next client arrives, or else in stop(). The
      // join must come before removal, since destroying a joinable std::thread terminates the
      // process.
      connections.remove_if([](Connection& c) {
        if (!c.done) return false;
        c.thread.join();
        return true;
      });
      Connection& connection = connections.emplace_back(std::move(socket));
      connection.thread = std::thread([this, &connection] {
        serve(connection.socket);
        connection.done = true;
      });
    }
  }

  // A handler fault answers 500 instead of taking the whole server (and the test using it) down.
  Response dispatch_guarded(const Request& request) {
    // An exception that escapes a thread's function ends the process. Handlers can throw easily,
    // for instance through the `at()` lookups in Context::user() and Context::device().
    try {
      return dispatch(state, request);
    } catch (const std::exception& e) {
      Error error = api_error(500, "M_UNKNOWN", std::string("Internal error: ") + e.what());
      return error_response(error);
    }
  }

  void serve(tcp::socket& socket) {
    // The buffer outlives each request because a read may take in the start of the next one. The
    // parser is made anew per request, since it parses a single message.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    std::string remote = socket.remote_endpoint(ec).address().to_string();
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(max_request_body_bytes);
      http::read(socket, buffer, parser, ec);
      // The rest of the oversized body is still unread, so the connection has to close: the next
      // parse would otherwise begin in the middle of that body.
      if (ec == http::error::body_limit) {
        http::response<http::string_body> too_large{http::status::payload_too_large, 11};
        too_large.set(http::field::content_type, "application/json");
        too_large.body() = R"({"errcode":"M_TOO_LARGE","error":"Request body too large"})";
        too_large.keep_alive(false);
        too_large.prepare_payload();
        http::write(socket, too_large, ec);
        break;
      }
      // Covers the client closing the connection as well as stop() shutting the socket down under
      // a blocked read.
      if (ec) break;
      const auto& message = parser.get();
      bool keep_alive = message.keep_alive();
      Response response;
      auto request = to_request(message);
      std::optional<Fault> fault;
      if (!request) {
        response = error_response(request.error());
      } else {
        request->remote_address = remote;
        // The parts of a fault apply in order: the delay, then the drop, then a set status, which
        // replaces the handler so that the request changes nothing in the model. Without a status
        // the handler runs and its reply may be rewritten. A cut can follow either.
        fault = take_fault(*request);
        if (fault && fault->delay.count() > 0) wait(fault->delay);
        if (fault && fault->drop) break;
        if (fault && fault->status != 0) {
          Error error =
              api_error(fault->status, fault->errcode.empty() ? "M_UNKNOWN" : fault->errcode, "Injected failure");
          error.matrix->retry_after_ms = fault->retry_after_ms;
          response = error_response(error);
        } else {
          response = dispatch_guarded(*request);
          if (fault && fault->rewrite) rewrite_body(response, fault->rewrite);
        }
      }
      // Counted before the write, so a client that has its reply finds itself included. Dropped
      // requests and oversized bodies leave the loop earlier and are not counted.
      ++served;
      http::response<http::string_body> reply{static_cast<http::status>(response.status), 11};
      reply.set(http::field::content_type, response.content_type);
      for (const auto& [name, value] : response.headers)
        reply.set(name, value);
      reply.keep_alive(keep_alive);
      // Announces the full length but sends half the body and then closes: a body of 10 bytes goes
      // out as "Content-Length: 10" and 5 bytes. It is written by hand because prepare_payload()
      // would set a length that matches the body.
      if (fault && fault->cut_mid_body) {
        std::string head = "HTTP/1.1 " + std::to_string(response.status) +
                           " Cut\r\nContent-Type: " + response.content_type +
                           "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n\r\n" +
                           response.body.substr(0, response.body.size() / 2);
        asio::write(socket, asio::buffer(head), ec);
        break;
      }
      reply.body() = std::move(response.body);
      // Derives Content-Length from the body, so it must follow the body's assignment.
      reply.prepare_payload();
      http::write(socket, reply, ec);
      if (ec || !keep_alive) break;
    }
    // Shuts down without closing: the descriptor stays valid until the Connection is destroyed,
    // and stop() may still use it.
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
};

Homeserver::Homeserver(std::string server_name) : impl_(std::make_unique<Impl>(std::move(server_name))) {}

Homeserver::~Homeserver() {
  stop();
}

// Listens on loopback only and returns once connections can be made. The acceptor is set up in a
// local and moved into `impl_` after every step has worked, so a failed start can be tried again.
Status Homeserver::start(std::uint16_t port) {
  if (impl_->acceptor) return Error("the homeserver is already running");
  boost::system::error_code ec;
  tcp::acceptor acceptor(impl_->io);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    Error error("listening on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    error.os_errno = ec.value();
    return error;
  }
  // With port 0 the system picks a free port, so the real one is read back from the socket.
  impl_->port = acceptor.local_endpoint().port();
  {
    // Clears what an earlier stop() left behind, and does so before the accept thread exists. The
    // model itself is kept over a restart.
    std::lock_guard lock(impl_->state.mutex);
    impl_->state.stopping = false;
  }
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
  return {};
}

// Does nothing when not running, so the destructor can call it after an explicit stop. The order
// matters: set the flag, end the accept thread so that no connection can be added, then end the
// connections.
void Homeserver::stop() {
  if (!impl_->acceptor) return;
  {
    // Released before the joins below, because the accept loop and waiting requests need this
    // mutex to see `stopping`.
    std::lock_guard lock(impl_->state.mutex);
    impl_->state.stopping = true;
    impl_->state.changed.notify_all();
  }
  // shutdown() on the listening socket wakes the blocked accept().
  ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
  impl_->accept_thread.join();
  impl_->acceptor.reset();
  std::lock_guard lock(impl_->connections_mutex);
  // All sockets are shut down before the first join, so the threads wind down together. Connection
  // threads do not take `connections_mutex`, so joining them with it held cannot deadlock.
  for (Connection& connection : impl_->connections)
    ::shutdown(connection.socket.native_handle(), SHUT_RDWR);
  for (Connection& connection : impl_->connections)
    connection.thread.join();
  impl_->connections.clear();
}

std::uint16_t Homeserver::port() const {
  return impl_->port;
}

std::string Homeserver::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

const std::string& Homeserver::server_name() const {
  return impl_->state.server_name;
}

Result<std::string> Homeserver::create_user(const std::string& localpart, const std::string& password) {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.create_user(localpart, password);
}

// Opens a session without a password. The check comes first because open_session() throws for an
// unknown user; the empty display name leaves an existing device's name as it is.
Result<std::string> Homeserver::login(const std::string& user_id, const std::string& device_id) {
  std::lock_guard lock(impl_->state.mutex);
  if (!impl_->state.users.contains(user_id)) return Error("no user " + user_id);
  return impl_->state.open_session(user_id, device_id, {});
}

// The session stays in the map, marked as expired, so its token remains known. Clearing the
// refresh token leaves the session as if none had been asked for. An unknown token is ignored.
void Homeserver::expire_token(const std::string& access_token, bool refresh_token_too) {
  std::lock_guard lock(impl_->state.mutex);
  auto it = impl_->state.sessions.find(access_token);
  if (it == impl_->state.sessions.end()) return;
  it->second.expired = true;
  if (refresh_token_too) it->second.refresh_token.clear();
}

void Homeserver::set_rtc_service_url(const std::string& url) {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.rtc_service_url = url;
}

void Homeserver::set_deactivate_without_auth(bool without_auth) {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.deactivate_without_auth = without_auth;
}

void Homeserver::set_legacy_versions(bool legacy) {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.legacy_versions = legacy;
}

// Appends straight to the room, with no check of the sender's membership or power level. An empty
// `state_key` makes a state event, while nullopt makes an ordinary one.
Result<std::string> Homeserver::inject_event(const std::string& room_id, const std::string& sender,
                                             const std::string& type, boost::json::object content,
                                             std::optional<std::string> state_key) {
  std::lock_guard lock(impl_->state.mutex);
  auto room = impl_->state.rooms.find(room_id);
  if (room == impl_->state.rooms.end()) return Error("no room " + room_id);
  Event event;
  event.type = type;
  event.sender = sender;
  event.state_key = std::move(state_key);
  event.content = std::move(content);
  return impl_->state.append(room->second, std::move(event)).event_id;
}

void Homeserver::inject_fault(Fault fault) {
  std::lock_guard lock(impl_->faults_mutex);
  impl_->faults.push_back(std::move(fault));
}

// A request that has already taken its copy of a fault still carries it out.
void Homeserver::clear_faults() {
  std::lock_guard lock(impl_->faults_mutex);
  impl_->faults.clear();
}

std::vector<std::string> Homeserver::joined_rooms(const std::string& user_id) const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.rooms_with_membership(user_id, "join");
}

std::optional<boost::json::value> Homeserver::state_event(const std::string& room_id, const std::string& type,
                                                          const std::string& state_key) const {
  std::lock_guard lock(impl_->state.mutex);
  auto room = impl_->state.rooms.find(room_id);
  if (room == impl_->state.rooms.end()) return std::nullopt;
  const Event* event = impl_->state.state_event(room->second, type, state_key);
  if (!event) return std::nullopt;
  // The empty viewer matches no real sender, so the result has no transaction_id. It is a copy and
  // stays valid after the lock is released.
  return boost::json::value(event->to_json({}, {}));
}

std::vector<std::string> Homeserver::devices(const std::string& user_id) const {
  std::lock_guard lock(impl_->state.mutex);
  std::vector<std::string> out;
  if (auto user = impl_->state.users.find(user_id); user != impl_->state.users.end()) {
    for (const auto& [id, device] : user->second.devices)
      out.push_back(id);
  }
  return out;
}

// Counts keys of all algorithms together and leaves out fallback keys. An unknown user or device
// gives 0, the same as a device with no keys left.
std::size_t Homeserver::one_time_key_count(const std::string& user_id, const std::string& device_id) const {
  std::lock_guard lock(impl_->state.mutex);
  auto user = impl_->state.users.find(user_id);
  if (user == impl_->state.users.end()) return 0;
  auto device = user->second.devices.find(device_id);
  return device == user->second.devices.end() ? 0 : device->second.one_time_keys.size();
}

// Counts what is still in the inbox, including messages a sync response has carried but that have
// not been removed.
std::size_t Homeserver::to_device_queue_size(const std::string& user_id, const std::string& device_id) const {
  std::lock_guard lock(impl_->state.mutex);
  auto user = impl_->state.users.find(user_id);
  if (user == impl_->state.users.end()) return 0;
  auto device = user->second.devices.find(device_id);
  return device == user->second.devices.end() ? 0 : device->second.inbox.size();
}

std::size_t Homeserver::requests_served() const {
  return impl_->served;
}

std::size_t Homeserver::token_refreshes() const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.token_refreshes;
}

}  // namespace zirk::homeserver
