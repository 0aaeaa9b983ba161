/*
 * Runs one signalling session with a call server, from the first join until it ends for good.
 * connect() opens the socket and takes the join response, then starts Impl::run() as a background
 * task. run() races reading against pinging, turns the way they stopped into an Outcome, and
 * either reconnects or finishes; server messages reach callers as events on a broadcast channel.
 * Sending and leaving hop onto the session's strand first, so its plain flags need no lock.
 * write_lock is still needed because a write suspends partway and other coroutines on the strand
 * can run meanwhile.
 */
#include "rtc/signal/signal_client.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/log.hpp"
#include "base/try.hpp"
#include "connection.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace zirk::rtc::signal {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view log_target = "zirk::rtc::signal";
constexpr std::size_t event_capacity = 256;

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `<url>/rtc` with the query the server expects; `sid` set asks to resume that participant's session.
Result<std::string> rtc_url(const std::string& base, const std::string& token, const ConnectOptions& options,
                            const std::string& sid = {}) {
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return Error(fmt::format("invalid call server URL: {}", parsed.error().message()));
  boost::urls::url url(*parsed);
  std::string path(url.path());
  // Trailing slashes go first so the join has exactly one: a base path of "/sfu//" becomes "/sfu"
  // and then "/sfu/rtc". A query or fragment in the base URL is discarded below.
  while (path.ends_with('/'))
    path.pop_back();
  url.set_path(path + "/rtc");
  url.remove_query();
  url.remove_fragment();
  auto params = url.params();
  params.append({"access_token", token});
  params.append({"auto_subscribe", options.auto_subscribe ? "1" : "0"});
  params.append({"sdk", options.sdk});
  params.append({"version", options.sdk_version});
  params.append({"protocol", std::to_string(protocol_version)});
  if (!sid.empty()) {
    params.append({"reconnect", "1"});
    params.append({"sid", sid});
  }
  return std::string(url.buffer());
}

// How a connected stretch of the session ended.
struct Outcome {
  // True only for a Leave with the disconnect action; run() then finishes without trying to
  // reconnect.
  bool final = false;
  // Whether the server may still hold our session, so resuming it is worth a try.
  bool resume = true;
  DisconnectReason reason = DisconnectReason::unknown_reason;
  std::string message;
};

// The first answer on a new connection.
struct Opened {
  std::unique_ptr<Connection> connection;
  std::optional<JoinResponse> join;  // empty when the server resumed the session
};

}  // namespace

struct SignalClient::Impl {
  Impl(asio::any_io_executor executor, std::string base_url, std::string token, ConnectOptions options,
       runtime::BroadcastSender<SignalEvent> events)
      : strand(asio::make_strand(std::move(executor))),
        base_url(std::move(base_url)),
        token(std::move(token)),
        options(std::move(options)),
        events(std::move(events)) {}

  // Everything below runs on `strand`.
  asio::strand<asio::any_io_executor> strand;
  const std::string base_url;
  const std::string token;
  const ConnectOptions options;
  runtime::BroadcastSender<SignalEvent> events;
  std::unique_ptr<Connection> connection;
  // Writes never overlap, and a connection is only replaced while nobody writes to it.
  runtime::AsyncMutex write_lock;
  std::string participant_sid;
  Clock::duration ping_interval{};
  Clock::duration ping_timeout{};
  Clock::time_point last_pong{};
  // Atomic because rtt_ms() reads it directly on the caller's thread, without going through the
  // strand.
  std::atomic<std::int64_t> rtt{0};
  // leaving is set when the client asks to go, ended once finish() has run. Between the two, run()
  // still has to notice the closed socket and report the end.
  bool leaving = false;
  bool ended = false;

  // The send result is discarded, so an event that cannot be delivered does not disturb the
  // session.
  void emit(SignalEvent event) { (void)events.send(std::move(event)); }

  // Called for a join response only. A resumed session keeps the sid and ping times of its last
  // join. Zero or negative times from the server fall back to the options; a zero interval would
  // otherwise make ping_loop() spin.
  void adopt(const JoinResponse& join) {
    participant_sid = join.participant.sid;
    ping_interval = join.ping_interval > 0 ? Clock::duration(std::chrono::seconds(join.ping_interval))
                                           : Clock::duration(options.default_ping_interval);
    ping_timeout = join.ping_timeout > 0 ? Clock::duration(std::chrono::seconds(join.ping_timeout))
                                         : Clock::duration(options.default_ping_timeout);
  }

  // Accepts three kinds of first message. A JoinResponse is valid even when resuming, since the
  // server may answer with a new session; a ReconnectResponse is valid only when resuming. So with
  // `resuming` false, a successful result has `join` set, and connect() relies on that.
  asio::awaitable<Result<Opened>> open_once(std::string url, bool resuming) {
    ZIRK_CO_TRY(auto connection, co_await Connection::open(strand, std::move(url)));
    ZIRK_CO_TRY(auto first, co_await connection->read());
    ZIRK_CO_TRY_CONTEXT(auto message, "reading the join response", decode_response(first));
    if (auto* join = std::get_if<JoinResponse>(&message)) {
      co_return Opened{std::move(connection), std::move(*join)};
    }
    if (resuming && std::holds_alternative<ReconnectResponse>(message)) {
      co_return Opened{std::move(connection), std::nullopt};
    }
    // When this refusal answers a resume, reconnect() moves on to a fresh join within the same
    // attempt.
    if (auto* leave = std::get_if<Leave>(&message)) {
      Error error(fmt::format("the call server refused the session: {}", disconnect_reason_name(leave->reason)));
      error.transport = TransportKind::connect;
      co_return error;
    }
    co_return Error("the call server did not start with a join response");
  }

  asio::awaitable<Result<Opened>> open(std::string url, bool resuming) {
    // The limit covers dialling and waiting for the first message together, so a server that
    // accepts the socket but stays silent cannot hold an attempt forever. Running out of time
    // returns here; otherwise `opened` is itself a Result, passed on with its own error or value.
    ZIRK_CO_TRY(auto opened, co_await runtime::timeout(options.join_timeout, open_once(std::move(url), resuming)));
    co_return std::move(opened);
  }

  asio::awaitable<Status> write(Bytes bytes) {
    // The guard lives until the write completes, so drop_connection() and install() cannot swap
    // the connection out from under it.
    auto guard = co_await write_lock.lock();
    if (!connection) {
      co_return Error(ended ? "the call session has ended" : "not connected to the call server (reconnecting)");
    }
    co_return co_await connection->write(std::move(bytes));
  }

  asio::awaitable<Outcome> read_loop() {
    for (;;) {
      // Reads take no lock: run() drops or replaces the connection only after this loop has
      // stopped.
      auto bytes = co_await connection->read();
      if (!bytes) co_return Outcome{false, true, DisconnectReason::signal_close, bytes.error().chain_text()};
      auto message = decode_response(*bytes);
      if (!message) {
        // One bad message is the server's fault, not a reason to drop the call.
        log::warn(log_target, "dropping a signal message", {{"error", message.error().chain_text()}});
        continue;
      }
      if (auto* pong = std::get_if<Pong>(&*message)) {
        last_pong = Clock::now();
        // Both stamps come from the wall clock, which can be set back, hence the floor of zero. A
        // ping stamped 1000 and answered at 1040 gives 40 ms; if the clock now says 990, the
        // result is 0 instead of -10.
        if (pong->last_ping_timestamp > 0) rtt = std::max<std::int64_t>(0, unix_ms() - pong->last_ping_timestamp);
        continue;
      }
      if (auto* leave = std::get_if<Leave>(&*message)) {
        const std::string reason(disconnect_reason_name(leave->reason));
        switch (leave->action) {
          case LeaveAction::disconnect:
            co_return Outcome{true, false, leave->reason, fmt::format("the call server ended the session: {}", reason)};
          case LeaveAction::resume:
            co_return Outcome{false, true, leave->reason, reason};
          case LeaveAction::reconnect:
            co_return Outcome{false, false, leave->reason, reason};
        }
      }
      // Forwards just the message types that SignalEvent can be built from; the others are dropped
      // silently. The check is made at compile time for each alternative.
      std::visit(
          [&](auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_constructible_v<SignalEvent, T&&>) emit(std::move(value));
          },
          *message);
    }
  }

  asio::awaitable<Outcome> ping_loop() {
    // Restarted for each connection, or the silence during a reconnect would count against the new
    // socket.
    last_pong = Clock::now();
    for (;;) {
      co_await runtime::sleep(ping_interval);
      // Checked once per interval, so silence can last longer than the timeout before it is
      // noticed. With a 10 s interval and a 15 s timeout, the check at 10 s passes and the one at
      // 20 s ends the loop. The steady clock keeps wall clock changes out of this.
      if (Clock::now() - last_pong > ping_timeout) {
        co_return Outcome{false, true, DisconnectReason::connection_timeout, "the call server stopped answering pings"};
      }
      auto sent = co_await write(encode_request(Ping{unix_ms(), rtt.load()}));
      if (!sent) co_return Outcome{false, true, DisconnectReason::signal_close, sent.error().chain_text()};
    }
  }

  // Drops the current connection once no write uses it.
  asio::awaitable<void> drop_connection() {
    auto guard = co_await write_lock.lock();
    connection.reset();
  }

  // Makes up to reconnect_attempts tries, sleeping before each one, the first included. The sleep
  // doubles up to the maximum: 50 ms with a 200 ms cap gives 50, 100, 200, 200. A leave is noticed
  // between tries, not during one, so run() checks `leaving` again afterwards.
  asio::awaitable<Result<Reconnected>> reconnect(bool resume) {
    auto delay = options.reconnect_delay;
    Error last("no reconnection attempt was made");
    for (int attempt = 0; attempt < options.reconnect_attempts && !leaving; ++attempt) {
      co_await runtime::sleep(delay);
      delay = std::min(delay * 2, options.max_reconnect_delay);
      if (resume && !participant_sid.empty()) {
        ZIRK_CO_TRY(auto url, rtc_url(base_url, token, options, participant_sid));
        auto resumed = co_await open(std::move(url), true);
        if (resumed) co_return co_await install(std::move(*resumed));
        last = std::move(resumed).error();
        // A refused resume (the server forgot us) goes straight on to a fresh join.
      }
      ZIRK_CO_TRY(auto url, rtc_url(base_url, token, options));
      auto joined = co_await open(std::move(url), false);
      if (joined) co_return co_await install(std::move(*joined));
      last = std::move(joined).error();
    }
    // The error of the latest failed try, or the initial text if the loop body never ran.
    co_return last;
  }

  asio::awaitable<Result<Reconnected>> install(Opened opened) {
    {
      auto guard = co_await write_lock.lock();
      connection = std::move(opened.connection);
    }
    if (opened.join) adopt(*opened.join);
    co_return Reconnected{std::move(opened.join)};
  }

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      // The first loop to return wins and the other is cancelled; the operator waits for both to
      // stop, so neither uses the connection afterwards. Both yield an Outcome, so the visit below
      // treats them alike.
      auto ended_with = co_await (read_loop() || ping_loop());
      Outcome outcome = std::visit([](auto& o) { return std::move(o); }, ended_with);
      // Comes before Reconnecting is emitted, so a send made in response to that event fails with
      // the "reconnecting" error instead of using the dead socket.
      co_await drop_connection();
      if (leaving) {
        finish(DisconnectReason::client_initiated, "left the call");
        co_return;
      }
      if (outcome.final) {
        finish(outcome.reason, outcome.message);
        co_return;
      }
      log::info(log_target, "signal connection lost, reconnecting", {{"error", outcome.message}});
      emit(Reconnecting{});
      auto back = co_await reconnect(outcome.resume);
      if (!back) {
        // The reason stays that of the original loss, while the message tells why the last attempt
        // to get back failed.
        finish(leaving ? DisconnectReason::client_initiated : outcome.reason,
               leaving ? std::string("left the call") : back.error().chain_text());
        co_return;
      }
      if (leaving) {
        // The leave came while the connection was down: say it on the new one before ending.
        co_await say_leave();
        co_await drop_connection();
        finish(DisconnectReason::client_initiated, "left the call");
        co_return;
      }
      emit(std::move(*back));
    }
  }

  void finish(DisconnectReason reason, std::string message) {
    ended = true;
    emit(Disconnected{reason, std::move(message)});
  }

  // Returns once the server has been told, which can be before Disconnected is emitted. Repeated
  // calls do nothing. With no connection, setting the flag is all that happens here and run() does
  // the rest.
  asio::awaitable<void> leave() {
    if (leaving || ended) co_return;
    leaving = true;
    co_await say_leave();
  }

  // Tells the server we leave and closes; the read loop then ends the session.
  asio::awaitable<void> say_leave() {
    // Held through the close as well, so no other message can slip in after the Leave.
    auto guard = co_await write_lock.lock();
    if (!connection) co_return;
    (void)co_await connection->write(
        encode_request(Leave{DisconnectReason::client_initiated, LeaveAction::disconnect}));
    co_await connection->close();
  }
};

SignalClient::SignalClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalClient::~SignalClient() = default;

namespace {

// Runs `operation` on the session's strand and hands its outcome back to the caller's executor; holds the session
// state for as long as the operation runs, whoever else lets go of it.
template <class T>
asio::awaitable<T> on_strand(std::shared_ptr<SignalClient::Impl> impl, asio::awaitable<T> operation) {
  // An optional, so that T needs no default constructor. The lambda may capture by reference
  // because this coroutine stays suspended until the lambda has finished.
  std::optional<T> out;
  co_await asio::co_spawn(
      impl->strand, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
      asio::use_awaitable);
  co_return std::move(*out);
}

asio::awaitable<void> on_strand(std::shared_ptr<SignalClient::Impl> impl, asio::awaitable<void> operation) {
  co_await asio::co_spawn(impl->strand, std::move(operation), asio::use_awaitable);
}

// Impl::run() holds only a raw `this`. Keeping `impl` as a parameter stores it in this coroutine's
// frame, so the state lives as long as the session task does.
asio::awaitable<void> holding(std::shared_ptr<SignalClient::Impl> impl, asio::awaitable<void> operation) {
  (void)impl;
  co_await std::move(operation);
}

}  // namespace

asio::awaitable<Result<Joined>> SignalClient::connect(asio::any_io_executor executor, std::string url,
                                                      std::string token, ConnectOptions options) {
  // Built before url, token and options are moved into Impl below. A malformed URL therefore fails
  // here, before any socket is opened.
  ZIRK_CO_TRY_CONTEXT(auto join_url, "connecting to the call server", rtc_url(url, token, options));
  auto [sender, receiver] = runtime::broadcast_channel<SignalEvent>(event_capacity);
  auto impl = std::make_shared<Impl>(executor, std::move(url), std::move(token), std::move(options), std::move(sender));
  // The first join gets a single try; its error goes straight to the caller, and reconnecting
  // applies only to a session that once existed.
  ZIRK_CO_TRY_CONTEXT(auto opened, "connecting to the call server",
                      co_await on_strand(impl, impl->open(std::move(join_url), false)));
  impl->connection = std::move(opened.connection);
  impl->adopt(*opened.join);
  auto client = std::make_shared<SignalClient>(impl);
  // Started last, since run() reads the connection and the ping times at once. The receiver
  // already exists by then, so the caller misses no early event.
  client->session_.emplace(runtime::spawn(impl->strand, holding(impl, impl->run())));
  co_return Joined{std::move(client), std::move(*opened.join), std::move(receiver)};
}

runtime::BroadcastReceiver<SignalEvent> SignalClient::subscribe() {
  return impl_->events.subscribe();
}

asio::awaitable<Status> SignalClient::send(SignalRequest request) {
  // Encoding happens on the caller's side. The body of write() starts only when awaited, which
  // on_strand() does on the strand.
  co_return co_await on_strand(impl_, impl_->write(encode_request(request)));
}

asio::awaitable<void> SignalClient::leave() {
  co_await on_strand(impl_, impl_->leave());
}

std::int64_t SignalClient::rtt_ms() const {
  return impl_->rtt.load();
}

}  // namespace zirk::rtc::signal
