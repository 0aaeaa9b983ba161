/*
 * Keeps the signalling state of the rooms and turns client requests into replies and into updates
 * for the others in the same room. A connection enters through `join` or `resume` and gets a
 * session number, which names it later in `receive`, `detach` and `expire`. Public methods take
 * `mutex_` and the private helpers expect it to be held; it is not recursive, so a helper must not
 * call a public method. A dropped connection is first detached and later expired, and a resume in
 * between changes the number, so the late expiry finds nobody.
 */
#include "rooms.hpp"

#include <fmt/format.h>

namespace zirk::sfu {

using namespace rtc::signal;

namespace {

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A detached participant has no peer, so a message for it is dropped, not kept for its resume.
void Rooms::send(const Participant& to, const SignalResponse& response) {
  if (to.peer) to.peer->send(encode_response(response));
}

// Tells everyone else in the room what changed about `changed`.
void Rooms::announce(const Participant& changed) {
  for (const auto& [sid, other] : participants_) {
    if (other.room == changed.room && sid != changed.info.sid) send(other, ParticipantUpdate{{changed.info}});
  }
}

// Moves the participant out and erases it before telling anyone, so `gone` stays valid while the
// others are told; `it` is invalid afterwards. A client that left by itself gets no leave message
// back, only the close. The version goes up together with the disconnected state, which is the
// last update the others get about this sid.
void Rooms::remove(std::map<std::string, Participant>::iterator it, DisconnectReason reason) {
  Participant gone = std::move(it->second);
  participants_.erase(it);
  if (gone.peer) {
    if (reason != DisconnectReason::client_initiated) send(gone, Leave{reason, LeaveAction::disconnect});
    gone.peer->close();
  }
  gone.info.state = ParticipantState::disconnected;
  ++gone.info.version;
  announce(gone);
}

// Gives null when the session was replaced by a resume or its participant has been removed. The
// pointer holds only while the mutex is held and the entry stays in the map.
Rooms::Participant* Rooms::by_session(std::uint64_t session) {
  for (auto& [sid, participant] : participants_) {
    if (participant.session == session) return &participant;
  }
  return nullptr;
}

std::uint64_t Rooms::join(const AccessGrant& grant, Peer peer) {
  std::lock_guard lock(mutex_);
  // One identity is in a room once: the newer connection wins.
  for (auto it = participants_.begin(); it != participants_.end(); ++it) {
    if (it->second.room == grant.room && it->second.info.identity == grant.identity) {
      remove(it, DisconnectReason::duplicate_identity);
      // `remove` has erased `it`, so the loop must not advance it.
      break;
    }
  }
  Participant participant;
  participant.room = grant.room;
  // Participants and tracks draw from one counter: the first participant is PA_1 and, if nobody
  // else joins before it publishes, its first track is TR_2. Sessions have a counter of their own.
  participant.info.sid = fmt::format("PA_{}", next_id_++);
  participant.info.identity = grant.identity;
  participant.info.name = grant.name;
  participant.info.state = ParticipantState::active;
  participant.info.version = 1;
  participant.session = next_session_++;
  participant.peer = std::move(peer);

  JoinResponse join;
  join.room_sid = "RM_" + grant.room;
  join.room_name = grant.room;
  join.participant = participant.info;
  // The newcomer sees itself as joined, while the stored copy that the others hear about is
  // already active.
  join.participant.state = ParticipantState::joined;
  // The newcomer is not in the map yet, so this list holds only the others.
  for (const auto& [sid, other] : participants_) {
    if (other.room == grant.room) join.other_participants.push_back(other.info);
  }
  join.server_version = "zirk-test-sfu";
  join.ping_interval = settings_.ping_interval_s;
  join.ping_timeout = settings_.ping_timeout_s;
  send(participant, join);

  // Both are copied before `participant` is moved into the map.
  const auto session = participant.session;
  const auto sid = participant.info.sid;
  auto& stored = participants_.emplace(sid, std::move(participant)).first->second;
  announce(stored);
  return session;
}

std::optional<std::uint64_t> Rooms::resume(const AccessGrant& grant, const std::string& sid, Peer peer) {
  std::lock_guard lock(mutex_);
  auto it = participants_.find(sid);
  if (it == participants_.end() || it->second.room != grant.room || it->second.info.identity != grant.identity) {
    peer.send(encode_response(Leave{DisconnectReason::state_mismatch, LeaveAction::reconnect}));
    peer.close();
    return std::nullopt;
  }
  auto& participant = it->second;
  if (participant.peer) participant.peer->close();
  participant.peer = std::move(peer);
  // The new number cuts off the old connection: if session 1 resumes as 2, a late `receive`,
  // `detach` or `expire` for 1 finds nobody and leaves the new connection alone.
  participant.session = next_session_++;
  send(participant, ReconnectResponse{});
  return participant.session;
}

void Rooms::receive(std::uint64_t session, ByteView message) {
  // Decoding touches no shared state, so it runs before the lock is taken.
  auto request = decode_request(message);
  std::lock_guard lock(mutex_);
  auto* from = by_session(session);
  if (!from) return;
  // A client's garbage is dropped; the session goes on, as the client's own decoder does.
  if (!request) return;
  handle(*from, std::move(*request));
}

void Rooms::handle(Participant& from, SignalRequest request) {
  if (auto* add = std::get_if<AddTrack>(&request)) {
    TrackInfo track;
    track.sid = fmt::format("TR_{}", next_id_++);
    track.type = add->type;
    track.name = add->name;
    track.muted = add->muted;
    track.width = add->width;
    track.height = add->height;
    track.source = add->source;
    track.encryption = add->encryption;
    track.mime_type = add->type == TrackType::audio ? "audio/opus" : add->type == TrackType::video ? "video/VP8" : "";
    from.info.tracks.push_back(track);
    ++from.info.version;
    // The publisher gets its own `cid` back beside the new sid, so it can match the reply to its
    // request.
    send(from, TrackPublished{add->cid, track});
    announce(from);
  } else if (auto* mute = std::get_if<Mute>(&request)) {
    for (auto& track : from.info.tracks) {
      if (track.sid != mute->sid) continue;
      track.muted = mute->muted;
      ++from.info.version;
      announce(from);
      break;
    }
  } else if (auto* ping = std::get_if<Ping>(&request)) {
    if (answer_pings_) {
      send(from, Pong{ping->timestamp, unix_ms()});
      ++pongs_sent_;
    }
  } else if (std::holds_alternative<Leave>(request)) {
    // `from` refers into the map and dangles after this call, so nothing may use it from here on.
    remove(participants_.find(from.info.sid), DisconnectReason::client_initiated);
  }
  // Offers, answers and candidates wait for the media side of this server; other requests need no answer.
}

void Rooms::detach(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  if (auto* participant = by_session(session)) {
    participant->peer.reset();
    // Keeps the session id so that `expire` finds it; a resume replaces it.
  }
}

void Rooms::expire(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  for (auto it = participants_.begin(); it != participants_.end(); ++it) {
    // A participant that still has a peer is kept, so `detach` has to come before this call.
    if (it->second.session == session && !it->second.peer) {
      remove(it, DisconnectReason::signal_close);
      return;
    }
  }
}

void Rooms::set_answer_pings(bool answer) {
  std::lock_guard lock(mutex_);
  answer_pings_ = answer;
}

void Rooms::send_raw(const std::string& identity, const Bytes& bytes) {
  std::lock_guard lock(mutex_);
  for (const auto& [sid, participant] : participants_) {
    if (participant.info.identity == identity && participant.peer) participant.peer->send(bytes);
  }
}

Status Rooms::unpublish(const std::string& identity, const std::string& track_sid) {
  std::lock_guard lock(mutex_);
  for (auto& [sid, participant] : participants_) {
    if (participant.info.identity != identity) continue;
    auto& tracks = participant.info.tracks;
    // Comparing sizes shows whether a track was erased; an unknown sid raises no version and sends
    // nothing.
    const auto before = tracks.size();
    std::erase_if(tracks, [&](const TrackInfo& track) { return track.sid == track_sid; });
    if (tracks.size() == before) return Error(fmt::format("{} publishes no track {}", identity, track_sid));
    ++participant.info.version;
    send(participant, TrackUnpublished{track_sid});
    announce(participant);
    return {};
  }
  return Error(fmt::format("no participant {}", identity));
}

std::vector<std::string> Rooms::identities(const std::string& room) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [sid, participant] : participants_) {
    if (participant.room == room) out.push_back(participant.info.identity);
  }
  return out;
}

std::size_t Rooms::pongs_sent() const {
  std::lock_guard lock(mutex_);
  return pongs_sent_;
}

}  // namespace zirk::sfu
