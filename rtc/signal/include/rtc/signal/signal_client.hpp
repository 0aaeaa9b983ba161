#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "rtc/signal/messages.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"

namespace zirk::rtc::signal {

// The signalling protocol version we announce: that of the flow this client follows, with one peer connection to
// publish and one to subscribe.
inline constexpr int protocol_version = 16;

struct ConnectOptions {
  bool auto_subscribe = true;
  // How this client names itself to the server.
  std::string sdk = "cpp";
  std::string sdk_version = "0.1";
  // Waits for the WebSocket and the join response.
  std::chrono::milliseconds join_timeout{10'000};
  // After the connection is lost: how many times to try to resume or rejoin, and the pause before each try (doubled
  // after every failure, up to `max_reconnect_delay`).
  int reconnect_attempts = 8;
  std::chrono::milliseconds reconnect_delay{250};
  std::chrono::milliseconds max_reconnect_delay{4'000};
  // Ping settings when the server's join response asks for none.
  std::chrono::milliseconds default_ping_interval{5'000};
  std::chrono::milliseconds default_ping_timeout{15'000};
};

// The connection was lost; the client is resuming or rejoining.
struct Reconnecting {};
// The session is back. `rejoined` holds the new join response when the server could not resume the old session and
// the client joined afresh (new participant sid, new room state); it is empty after a resume.
struct Reconnected {
  std::optional<JoinResponse> rejoined;
};
// The session is over for good, by the server's leave, our own leave, or failed reconnection. No event follows.
struct Disconnected {
  DisconnectReason reason = DisconnectReason::unknown_reason;
  std::string message;
};

using SignalEvent = std::variant<Offer, Answer, Trickle, ParticipantUpdate, TrackPublished, TrackUnpublished, Mute,
                                 SpeakersChanged, Reconnecting, Reconnected, Disconnected>;

class SignalClient;

struct Joined {
  std::shared_ptr<SignalClient> client;
  JoinResponse join;
  // Subscribed before anything after the join response was read, so no event is missed.
  runtime::BroadcastReceiver<SignalEvent> events;
};

// The signalling session with the call server: a WebSocket to `<url>/rtc` that carries protobuf messages. It answers
// the server's ping settings, resumes or rejoins after a lost connection, and publishes everything the server says as
// typed events. Dropping the last reference ends the session without a leave message.
class SignalClient {
 public:
  // Connects to the server at `url` (ws/wss or http/https; plain only to this machine) with the access token and
  // waits for the join response.
  static boost::asio::awaitable<Result<Joined>> connect(boost::asio::any_io_executor executor, std::string url,
                                                        std::string token, ConnectOptions options = {});
  ~SignalClient();
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  // Another receiver of the events from now on.
  runtime::BroadcastReceiver<SignalEvent> subscribe();
  // Sends one request; fails while the connection is down or after the session ended.
  boost::asio::awaitable<Status> send(SignalRequest request);
  // Leaves the room (a leave message with the reason "ClientInitiated") and closes the connection; the event stream
  // ends with `Disconnected`.
  boost::asio::awaitable<void> leave();
  // The round trip time of the last answered ping, in milliseconds.
  std::int64_t rtt_ms() const;

  struct Impl;
  explicit SignalClient(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
  // The task that reads, pings and reconnects; dropping it ends the session.
  std::optional<runtime::JoinHandle<void>> session_;
};

}  // namespace zirk::rtc::signal
