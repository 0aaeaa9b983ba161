#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "access_token.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "rtc/signal/messages.hpp"

namespace zirk::sfu {

// How the rooms reach one connected client; both may be called from any thread and never block.
struct Peer {
  std::function<void(Bytes)> send;
  std::function<void()> close;
};

struct RoomSettings {
  std::int32_t ping_interval_s = 5;
  std::int32_t ping_timeout_s = 15;
};

// The signalling state of every room: who is in it, what they publish, and who must hear of a change. Knows nothing
// of sockets; the server hands it decoded requests and the peers to answer.
class Rooms {
 public:
  explicit Rooms(RoomSettings settings) : settings_(settings) {}

  // A new participant: answers the join response and tells the others. Returns the session id.
  std::uint64_t join(const AccessGrant& grant, Peer peer);
  // Reattaches the participant `sid` to a new connection and answers the reconnect response; an unknown or
  // mismatched participant is refused with a leave message and a close, and gives none.
  std::optional<std::uint64_t> resume(const AccessGrant& grant, const std::string& sid, Peer peer);
  void receive(std::uint64_t session, ByteView message);
  // The connection of `session` is gone without a leave: the participant stays, so it can resume.
  void detach(std::uint64_t session);
  // Removes the participant of `session` unless it has resumed on another connection since.
  void expire(std::uint64_t session);

  void set_answer_pings(bool answer);
  // Sends raw bytes to every connection of `identity`, as a broken server would.
  void send_raw(const std::string& identity, const Bytes& bytes);
  // Ends the participant's track `track_sid` as the server does when the publisher stops sending it.
  Status unpublish(const std::string& identity, const std::string& track_sid);
  std::vector<std::string> identities(const std::string& room) const;
  std::size_t pongs_sent() const;

 private:
  struct Participant {
    std::string room;
    rtc::signal::ParticipantInfo info;
    std::uint64_t session = 0;  // 0 while detached
    std::optional<Peer> peer;
  };

  using Lock = std::unique_lock<std::mutex>;
  void send(const Participant& to, const rtc::signal::SignalResponse& response);
  void announce(const Participant& changed);
  void remove(std::map<std::string, Participant>::iterator it, rtc::signal::DisconnectReason reason);
  Participant* by_session(std::uint64_t session);
  void handle(Participant& from, rtc::signal::SignalRequest request);

  const RoomSettings settings_;
  mutable std::mutex mutex_;
  // By participant sid.
  std::map<std::string, Participant> participants_;
  std::uint64_t next_session_ = 1;
  std::uint64_t next_id_ = 1;
  bool answer_pings_ = true;
  std::size_t pongs_sent_ = 0;
};

}  // namespace zirk::sfu
