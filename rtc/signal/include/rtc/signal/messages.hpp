#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

// The call service's signalling messages as this program uses them: the subset of the LiveKit protocol that joining,
// negotiating, publishing, muting and leaving need. Values keep the protocol's numbering so they map one to one.
namespace zirk::rtc::signal {

enum class TrackType { audio = 0, video = 1, data = 2 };
enum class TrackSource { unknown = 0, camera = 1, microphone = 2, screen_share = 3, screen_share_audio = 4 };
enum class EncryptionType { none = 0, gcm = 1, custom = 2 };
enum class SignalTarget { publisher = 0, subscriber = 1 };
enum class ParticipantState { joining = 0, joined = 1, active = 2, disconnected = 3 };

// Why the server or the client ended a session; values past the last known one read as `unknown_reason`.
enum class DisconnectReason {
  unknown_reason = 0,
  client_initiated,
  duplicate_identity,
  server_shutdown,
  participant_removed,
  room_deleted,
  state_mismatch,
  join_failure,
  migration,
  signal_close,
  room_closed,
  user_unavailable,
  user_rejected,
  sip_trunk_failure,
  connection_timeout,
  media_failure,
  agent_error,
};

// The protocol's name of a reason ("UnknownReason", "ClientInitiated", ...).
std::string_view disconnect_reason_name(DisconnectReason reason);

// What a leave message asks the other side to do next.
enum class LeaveAction { disconnect = 0, resume = 1, reconnect = 2 };

struct TrackInfo {
  std::string sid;
  TrackType type = TrackType::audio;
  std::string name;
  bool muted = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TrackSource source = TrackSource::unknown;
  std::string mime_type;
  EncryptionType encryption = EncryptionType::none;
  bool operator==(const TrackInfo&) const = default;
};

struct ParticipantInfo {
  std::string sid;
  std::string identity;
  std::string name;
  ParticipantState state = ParticipantState::joining;
  std::vector<TrackInfo> tracks;
  std::string metadata;
  std::uint32_t version = 0;
  bool operator==(const ParticipantInfo&) const = default;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

// The server's answer to a join: who we are in which room, who else is there, and how often to ping.
struct JoinResponse {
  std::string room_sid;
  std::string room_name;
  ParticipantInfo participant;
  std::vector<ParticipantInfo> other_participants;
  std::vector<IceServer> ice_servers;
  bool subscriber_primary = false;
  std::string server_version;
  // Seconds; zero when the server does not ask for pings.
  std::int32_t ping_interval = 0;
  std::int32_t ping_timeout = 0;
};

// A session description for one of the two peer connections: the publisher's offer and the server's answer, or the
// server's offer for the subscriber and our answer.
struct Offer {
  std::string sdp;
  std::uint32_t id = 0;
};
struct Answer {
  std::string sdp;
  std::uint32_t id = 0;
};

struct Trickle {
  // The candidate as the JSON text of an RTCIceCandidateInit.
  std::string candidate_init;
  SignalTarget target = SignalTarget::publisher;
  bool final = false;
};

struct AddTrack {
  // Our own id for the track, which the server echoes in `TrackPublished`.
  std::string cid;
  std::string name;
  TrackType type = TrackType::audio;
  TrackSource source = TrackSource::unknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool muted = false;
  EncryptionType encryption = EncryptionType::none;
};

struct TrackPublished {
  std::string cid;
  TrackInfo track;
};

struct TrackUnpublished {
  std::string track_sid;
};

// From us: mute or unmute one of our published tracks. From the server: it muted one of them.
struct Mute {
  std::string sid;
  bool muted = false;
};

struct ParticipantUpdate {
  std::vector<ParticipantInfo> participants;
};

struct SpeakerInfo {
  std::string sid;
  float level = 0;
  bool active = false;
};

struct SpeakersChanged {
  std::vector<SpeakerInfo> speakers;
};

struct Leave {
  DisconnectReason reason = DisconnectReason::unknown_reason;
  LeaveAction action = LeaveAction::disconnect;
};

struct Ping {
  // Milliseconds since the Unix epoch; the server echoes it.
  std::int64_t timestamp = 0;
  std::int64_t rtt = 0;
};

struct Pong {
  std::int64_t last_ping_timestamp = 0;
  std::int64_t timestamp = 0;
};

// The server accepted a resumed session.
struct ReconnectResponse {
  std::vector<IceServer> ice_servers;
};

// A message this program has no use for (room updates, connection quality, subscription settings, ...), named by its
// field number.
struct Unhandled {
  int field = 0;
};

using SignalResponse = std::variant<JoinResponse, Offer, Answer, Trickle, ParticipantUpdate, TrackPublished,
                                    TrackUnpublished, Mute, SpeakersChanged, Leave, Pong, ReconnectResponse, Unhandled>;
using SignalRequest = std::variant<Offer, Answer, Trickle, AddTrack, Mute, Leave, Ping, Unhandled>;

// One binary WebSocket message from the server, or to it. Whatever the bytes, decoding ends in a message or an error.
Result<SignalResponse> decode_response(ByteView bytes);
Bytes encode_request(const SignalRequest& request);
// The server's side, for the test call server.
Result<SignalRequest> decode_request(ByteView bytes);
Bytes encode_response(const SignalResponse& response);

}  // namespace zirk::rtc::signal
