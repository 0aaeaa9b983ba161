// The only translation unit that sees the generated protobuf classes; everything else deals in our own records.
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/try.hpp"
#include "livekit_rtc.pb.h"
#include "rtc/signal/messages.hpp"

namespace zirk::rtc::signal {

namespace {

// Signalling messages carry SDP and participant lists; a megabyte is far beyond any real one.
constexpr std::size_t max_message_bytes = 1 << 20;

// Turns a wire number into E when it lies in 0 to last, both included, and into the fallback
// otherwise, because a newer peer may send values this build has no name for. With last = 2, a 2
// is cast and a 3 gives the fallback. The cast holds only while E numbers its values as the
// protocol does, and a newly added enumerator stays hidden until the callers raise their last.
template <class E>
E enum_or(int value, int last, E fallback) {
  return value >= 0 && value <= last ? static_cast<E>(value) : fallback;
}

// A field the sender left out reads as its protobuf default, so a missing name becomes an empty
// string and a missing width 0; nothing here can fail. Only the enums are range-checked, with the
// same bounds that decode_request uses for AddTrack, so the two places must change together.
TrackInfo from_proto(const livekit::TrackInfo& in) {
  TrackInfo out;
  out.sid = in.sid();
  out.type = enum_or(in.type(), 2, TrackType::audio);
  out.name = in.name();
  out.muted = in.muted();
  out.width = in.width();
  out.height = in.height();
  out.source = enum_or(in.source(), 4, TrackSource::unknown);
  out.mime_type = in.mime_type();
  out.encryption = enum_or(in.encryption(), 2, EncryptionType::none);
  return out;
}

// Fills a message the caller owns, so a nested track is written in place. The enums are cast
// without a range check, which relies on our values matching the protocol's numbers.
void to_proto(const TrackInfo& in, livekit::TrackInfo& out) {
  out.set_sid(in.sid);
  out.set_type(static_cast<livekit::TrackType>(in.type));
  out.set_name(in.name);
  out.set_muted(in.muted);
  out.set_width(in.width);
  out.set_height(in.height);
  out.set_source(static_cast<livekit::TrackSource>(in.source));
  out.set_mime_type(in.mime_type);
  out.set_encryption(static_cast<livekit::Encryption::Type>(in.encryption));
}

// A state outside 0 to 3 counts as joining. Tracks keep the order in which they were sent.
ParticipantInfo from_proto(const livekit::ParticipantInfo& in) {
  ParticipantInfo out;
  out.sid = in.sid();
  out.identity = in.identity();
  out.name = in.name();
  out.state = enum_or(in.state(), 3, ParticipantState::joining);
  for (const auto& track : in.tracks())
    out.tracks.push_back(from_proto(track));
  out.metadata = in.metadata();
  out.version = in.version();
  return out;
}

// Expects a fresh message: tracks are appended, so filling the same message twice would list them
// twice.
void to_proto(const ParticipantInfo& in, livekit::ParticipantInfo& out) {
  out.set_sid(in.sid);
  out.set_identity(in.identity);
  out.set_name(in.name);
  out.set_state(static_cast<livekit::ParticipantInfo::State>(in.state));
  for (const auto& track : in.tracks)
    to_proto(track, *out.add_tracks());
  out.set_metadata(in.metadata);
  out.set_version(in.version);
  // Everyone in a test or call room may publish and subscribe; the reference client reads these flags.
  auto* permission = out.mutable_permission();
  permission->set_can_subscribe(true);
  permission->set_can_publish(true);
  permission->set_can_publish_data(true);
}

// Works on the repeated field itself, since both the join response and the reconnect response
// carry such a list. An empty field gives an empty vector.
std::vector<IceServer> from_proto(const google::protobuf::RepeatedPtrField<livekit::ICEServer>& in) {
  std::vector<IceServer> out;
  for (const auto& server : in) {
    IceServer converted;
    converted.urls.assign(server.urls().begin(), server.urls().end());
    converted.username = server.username();
    converted.credential = server.credential();
    out.push_back(std::move(converted));
  }
  return out;
}

// Appends to the field without clearing it, so the caller passes one that is still empty.
void to_proto(const std::vector<IceServer>& in, google::protobuf::RepeatedPtrField<livekit::ICEServer>& out) {
  for (const auto& server : in) {
    auto* converted = out.Add();
    for (const auto& url : server.urls)
      converted->add_urls(url);
    converted->set_username(server.username);
    converted->set_credential(server.credential);
  }
}

// Absent submessages read as default instances, so a join without a room or participant decodes to
// empty strings and is not an error. The ping settings are copied as sent, without unit
// conversion; a server that sets none yields 0.
JoinResponse from_proto(const livekit::JoinResponse& in) {
  JoinResponse out;
  out.room_sid = in.room().sid();
  out.room_name = in.room().name();
  out.participant = from_proto(in.participant());
  for (const auto& other : in.other_participants())
    out.other_participants.push_back(from_proto(other));
  out.ice_servers = from_proto(in.ice_servers());
  out.subscriber_primary = in.subscriber_primary();
  out.server_version = in.server_version();
  out.ping_interval = in.ping_interval();
  out.ping_timeout = in.ping_timeout();
  return out;
}

void to_proto(const JoinResponse& in, livekit::JoinResponse& out) {
  out.mutable_room()->set_sid(in.room_sid);
  out.mutable_room()->set_name(in.room_name);
  // The count includes the joining participant, who is not in other_participants: two others give
  // 3. The decoder above does not read this number back.
  out.mutable_room()->set_num_participants(static_cast<std::uint32_t>(in.other_participants.size() + 1));
  to_proto(in.participant, *out.mutable_participant());
  for (const auto& other : in.other_participants)
    to_proto(other, *out.add_other_participants());
  to_proto(in.ice_servers, *out.mutable_ice_servers());
  out.set_subscriber_primary(in.subscriber_primary);
  out.set_server_version(in.server_version);
  // The version goes out twice, in the flat field and inside server_info, for readers of either
  // place. Our own decoder takes the flat one.
  out.mutable_server_info()->set_version(in.server_version);
  out.set_ping_interval(in.ping_interval);
  out.set_ping_timeout(in.ping_timeout);
}

// The type string in the message is ignored, because the caller has already picked T from the kind
// of message. T is initialised by position, so its first two members must stay the SDP and then
// the id.
template <class T>
T description_from(const livekit::SessionDescription& in) {
  return T{in.sdp(), in.id()};
}

// Offers and answers share one protobuf message, so the caller passes the type string that tells
// them apart inside it.
template <class T>
void description_to(const T& in, const char* type, livekit::SessionDescription& out) {
  out.set_type(type);
  out.set_sdp(in.sdp);
  out.set_id(in.id);
}

// The candidate is handed on as text and not parsed here. A target other than 0 or 1 is taken as
// the publisher.
Trickle from_proto(const livekit::TrickleRequest& in) {
  return Trickle{in.candidateinit(), enum_or(in.target(), 1, SignalTarget::publisher), in.final()};
}

void to_proto(const Trickle& in, livekit::TrickleRequest& out) {
  out.set_candidateinit(in.candidate_init);
  out.set_target(static_cast<livekit::SignalTarget>(in.target));
  out.set_final(in.final);
}

// The reason's upper bound is agent_error, so that must remain the last enumerator. For the
// action, DISCONNECT together with can_reconnect becomes reconnect, DISCONNECT alone stays
// disconnect, 1 and 2 are cast as they are, and anything else becomes disconnect, which ends the
// session instead of retrying on an unknown instruction.
Leave from_proto(const livekit::LeaveRequest& in) {
  Leave out;
  out.reason = enum_or(in.reason(), static_cast<int>(DisconnectReason::agent_error), DisconnectReason::unknown_reason);
  // Servers that predate the action field only say whether the client may come back.
  out.action = in.action() == livekit::LeaveRequest::DISCONNECT && in.can_reconnect()
                   ? LeaveAction::reconnect
                   : enum_or(in.action(), 2, LeaveAction::disconnect);
  return out;
}

void to_proto(const Leave& in, livekit::LeaveRequest& out) {
  out.set_reason(static_cast<livekit::DisconnectReason>(in.reason));
  out.set_action(static_cast<livekit::LeaveRequest::Action>(in.action));
  // The older flag is derived from the action so that the two never contradict each other. It has
  // to be false for disconnect: from_proto would otherwise read that very message as a reconnect.
  out.set_can_reconnect(in.action != LeaveAction::disconnect);
}

// The buffer gets exactly the size the message reports, so nothing is left over at its end. A
// message with no field set becomes zero bytes.
Bytes serialize(const google::protobuf::MessageLite& message) {
  Bytes out(message.ByteSizeLong());
  message.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

// Shared by both decoders. The size is checked first, so an oversized message costs no parsing and
// the later cast to int cannot overflow; exactly 1,048,576 bytes still passes.
template <class Message>
Status parse(Message& message, ByteView bytes) {
  if (bytes.size() > max_message_bytes)
    return Error(fmt::format("signal message of {} bytes is too large", bytes.size()));
  // Bad input is reported through our error; protobuf's own log line would let a server flood standard error.
  const google::protobuf::LogSilencer quiet;
  // Zero bytes parse successfully into a message without content, so the callers must handle
  // MESSAGE_NOT_SET themselves. Fields the generated classes don't know are no error either.
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return Error("malformed signal message");
  return {};
}

}  // namespace

// The enum value is the index into the table, so the names must stay in the order of
// DisconnectReason. A value of 17 or more gives the first name, and so does a negative one, since
// it wraps to a huge index. The returned view points at static storage and stays valid.
std::string_view disconnect_reason_name(DisconnectReason reason) {
  static constexpr std::array<std::string_view, 17> names = {
      "UnknownReason", "ClientInitiated", "DuplicateIdentity", "ServerShutdown",  "ParticipantRemoved",
      "RoomDeleted",   "StateMismatch",   "JoinFailure",       "Migration",       "SignalClose",
      "RoomClosed",    "UserUnavailable", "UserRejected",      "SipTrunkFailure", "ConnectionTimeout",
      "MediaFailure",  "AgentError"};
  const auto index = static_cast<std::size_t>(reason);
  return index < names.size() ? names[index] : names[0];
}

// The client's direction: one message in, one typed record out. Only oversized, malformed or empty
// messages are errors; odd enum values and absent fields inside a message have been replaced by
// fallbacks and defaults.
Result<SignalResponse> decode_response(ByteView bytes) {
  livekit::SignalResponse message;
  ZIRK_TRY(parse(message, bytes));
  using R = livekit::SignalResponse;
  switch (message.message_case()) {
    case R::kJoin:
      return SignalResponse(from_proto(message.join()));
    case R::kAnswer:
      return SignalResponse(description_from<Answer>(message.answer()));
    case R::kOffer:
      return SignalResponse(description_from<Offer>(message.offer()));
    case R::kTrickle:
      return SignalResponse(from_proto(message.trickle()));
    // One update may name several participants; they are kept in the order sent, and an empty list
    // is still a valid update.
    case R::kUpdate: {
      ParticipantUpdate update;
      for (const auto& participant : message.update().participants())
        update.participants.push_back(from_proto(participant));
      return SignalResponse(std::move(update));
    }
    case R::kTrackPublished:
      return SignalResponse(
          TrackPublished{message.track_published().cid(), from_proto(message.track_published().track())});
    case R::kTrackUnpublished:
      return SignalResponse(TrackUnpublished{message.track_unpublished().track_sid()});
    case R::kLeave:
      return SignalResponse(from_proto(message.leave()));
    case R::kMute:
      return SignalResponse(Mute{message.mute().sid(), message.mute().muted()});
    case R::kSpeakersChanged: {
      SpeakersChanged changed;
      for (const auto& speaker : message.speakers_changed().speakers())
        changed.speakers.push_back(SpeakerInfo{speaker.sid(), speaker.level(), speaker.active()});
      return SignalResponse(std::move(changed));
    }
    case R::kPong:
      // This older form of pong is a single number, so the second timestamp is filled with 0. Code
      // that uses that timestamp must allow for it.
      return SignalResponse(Pong{message.pong(), 0});
    case R::kPongResp:
      return SignalResponse(Pong{message.pong_resp().last_ping_timestamp(), message.pong_resp().timestamp()});
    case R::kReconnect:
      return SignalResponse(ReconnectResponse{from_proto(message.reconnect().ice_servers())});
    // Reached by zero bytes, and also by a kind of message newer than the generated classes:
    // protobuf files that under unknown fields and leaves the content unset.
    case R::MESSAGE_NOT_SET:
      return Error("signal message without content");
    default:
      // A kind that the generated classes know but this switch doesn't is passed on with its field
      // number instead of failing, so the caller can ignore it and carry on.
      return SignalResponse(Unhandled{static_cast<int>(message.message_case())});
  }
}

// Each mutable_ call selects the kind of message as a side effect, even if every field inside
// keeps its default value. A record without a branch therefore encodes to zero bytes, which
// decode_request rejects as being without content.
Bytes encode_request(const SignalRequest& request) {
  livekit::SignalRequest message;
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Offer>) {
          description_to(value, "offer", *message.mutable_offer());
        } else if constexpr (std::is_same_v<T, Answer>) {
          description_to(value, "answer", *message.mutable_answer());
        } else if constexpr (std::is_same_v<T, Trickle>) {
          to_proto(value, *message.mutable_trickle());
        } else if constexpr (std::is_same_v<T, AddTrack>) {
          auto& add = *message.mutable_add_track();
          add.set_cid(value.cid);
          add.set_name(value.name);
          add.set_type(static_cast<livekit::TrackType>(value.type));
          add.set_source(static_cast<livekit::TrackSource>(value.source));
          add.set_width(value.width);
          add.set_height(value.height);
          add.set_muted(value.muted);
          add.set_encryption(static_cast<livekit::Encryption::Type>(value.encryption));
        } else if constexpr (std::is_same_v<T, Mute>) {
          message.mutable_mute()->set_sid(value.sid);
          message.mutable_mute()->set_muted(value.muted);
        } else if constexpr (std::is_same_v<T, Leave>) {
          to_proto(value, *message.mutable_leave());
        } else if constexpr (std::is_same_v<T, Ping>) {
          // Both calls return the same submessage, so the second adds to the first and does not
          // replace it.
          message.mutable_ping_req()->set_timestamp(value.timestamp);
          message.mutable_ping_req()->set_rtt(value.rtt);
        }
        // Unhandled requests have no content of ours to send.
      },
      request);
  return serialize(message);
}

// The server's direction, the inverse of encode_request for the kinds listed here. It follows the
// same rules as decode_response: errors for unreadable or empty input, Unhandled for other kinds.
Result<SignalRequest> decode_request(ByteView bytes) {
  livekit::SignalRequest message;
  ZIRK_TRY(parse(message, bytes));
  using R = livekit::SignalRequest;
  switch (message.message_case()) {
    case R::kOffer:
      return SignalRequest(description_from<Offer>(message.offer()));
    case R::kAnswer:
      return SignalRequest(description_from<Answer>(message.answer()));
    case R::kTrickle:
      return SignalRequest(from_proto(message.trickle()));
    case R::kAddTrack: {
      const auto& in = message.add_track();
      AddTrack add;
      add.cid = in.cid();
      add.name = in.name();
      // These bounds must match those in the TrackInfo conversion, or a track could be announced
      // as one type and published as another.
      add.type = enum_or(in.type(), 2, TrackType::audio);
      add.source = enum_or(in.source(), 4, TrackSource::unknown);
      add.width = in.width();
      add.height = in.height();
      add.muted = in.muted();
      add.encryption = enum_or(in.encryption(), 2, EncryptionType::none);
      return SignalRequest(std::move(add));
    }
    case R::kMute:
      return SignalRequest(Mute{message.mute().sid(), message.mute().muted()});
    case R::kLeave:
      return SignalRequest(from_proto(message.leave()));
    case R::kPingReq:
      return SignalRequest(Ping{message.ping_req().timestamp(), message.ping_req().rtt()});
    case R::MESSAGE_NOT_SET:
      return Error("signal message without content");
    default:
      return SignalRequest(Unhandled{static_cast<int>(message.message_case())});
  }
}

// The server's direction, the inverse of decode_response. An Unhandled record matches no branch
// and encodes to zero bytes.
Bytes encode_response(const SignalResponse& response) {
  livekit::SignalResponse message;
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, JoinResponse>) {
          to_proto(value, *message.mutable_join());
        } else if constexpr (std::is_same_v<T, Offer>) {
          description_to(value, "offer", *message.mutable_offer());
        } else if constexpr (std::is_same_v<T, Answer>) {
          description_to(value, "answer", *message.mutable_answer());
        } else if constexpr (std::is_same_v<T, Trickle>) {
          to_proto(value, *message.mutable_trickle());
        } else if constexpr (std::is_same_v<T, ParticipantUpdate>) {
          // Set even when empty: an empty list is still a message of this kind.
          auto& update = *message.mutable_update();
          for (const auto& participant : value.participants)
            to_proto(participant, *update.add_participants());
        } else if constexpr (std::is_same_v<T, TrackPublished>) {
          message.mutable_track_published()->set_cid(value.cid);
          to_proto(value.track, *message.mutable_track_published()->mutable_track());
        } else if constexpr (std::is_same_v<T, TrackUnpublished>) {
          message.mutable_track_unpublished()->set_track_sid(value.track_sid);
        } else if constexpr (std::is_same_v<T, Mute>) {
          message.mutable_mute()->set_sid(value.sid);
          message.mutable_mute()->set_muted(value.muted);
        } else if constexpr (std::is_same_v<T, SpeakersChanged>) {
          // Taken before the loop, so that a list without speakers still goes out as a speakers
          // message.
          auto& changed = *message.mutable_speakers_changed();
          for (const auto& speaker : value.speakers) {
            auto* out = changed.add_speakers();
            out->set_sid(speaker.sid);
            out->set_level(speaker.level);
            out->set_active(speaker.active);
          }
        } else if constexpr (std::is_same_v<T, Leave>) {
          to_proto(value, *message.mutable_leave());
        } else if constexpr (std::is_same_v<T, Pong>) {
          // A pong is written in the newer form with two timestamps, whichever form it was decoded
          // from.
          message.mutable_pong_resp()->set_last_ping_timestamp(value.last_ping_timestamp);
          message.mutable_pong_resp()->set_timestamp(value.timestamp);
        } else if constexpr (std::is_same_v<T, ReconnectResponse>) {
          // mutable_reconnect selects the kind, so the response is recognisable even with no ICE
          // servers to send.
          to_proto(value.ice_servers, *message.mutable_reconnect()->mutable_ice_servers());
        }
      },
      response);
  return serialize(message);
}

}  // namespace zirk::rtc::signal
