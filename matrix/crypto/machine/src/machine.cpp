/*
 * Works on the state held in state_, and adds mainly the order in which its steps run. A sync
 * response enters through receive_sync_changes, which updates device tracking and key counts
 * before it goes through the to-device events. Requests for the server come out of
 * outgoing_requests, get_missing_sessions and share_room_key, and make_request notes those it
 * builds in the in_flight map. The caller sends them and passes each answer to
 * mark_request_as_sent, which finds the entry by id and picks the handler. Decrypting room events
 * gathers replay records first and commits them before a result is returned.
 */
#include "matrix/crypto/machine/machine.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "state.hpp"
#include "store/crypto_store.hpp"

namespace zirk::matrix::crypto {

// Moves the fields out of the response, so the caller must not count on these four parts of it
// afterwards.
SyncInput SyncInput::from_response(sync::Response& response) {
  return SyncInput{.to_device = std::move(response.to_device),
                   .device_lists = std::move(response.device_lists),
                   .one_time_key_counts = std::move(response.device_one_time_keys_count),
                   .unused_fallback_key_types = std::move(response.device_unused_fallback_key_types)};
}

// The random id goes both into the request and into in_flight, which is how a later answer finds
// its way back. Whatever the caller put in the flight travels along to the response handler.
OutgoingRequest OlmMachine::State::make_request(RequestKind kind, boost::json::object body, std::string event_type,
                                                InFlight flight) {
  OutgoingRequest request{
      .id = random::alphanumeric(24), .kind = kind, .event_type = std::move(event_type), .body = std::move(body)};
  // Set here so that the entry agrees with the request: outgoing_requests checks this kind to
  // avoid doubles, and mark_request_as_sent dispatches on it.
  flight.kind = kind;
  in_flight.emplace(request.id, std::move(flight));
  return request;
}

// The store is checked first because State::load dereferences it without looking.
Result<std::unique_ptr<OlmMachine>> OlmMachine::open(MachineOptions options) {
  if (!options.store) return Error("no store").context("opening the crypto machine");
  auto state = ZIRK_TRY_CONTEXT("opening the crypto machine", State::load(std::move(options)));
  return std::unique_ptr<OlmMachine>(new OlmMachine(std::move(state)));
}

OlmMachine::OlmMachine(std::unique_ptr<State> state) : state_(std::move(state)) {}
OlmMachine::~OlmMachine() = default;

const std::string& OlmMachine::user_id() const {
  return state_->options.user_id;
}
const std::string& OlmMachine::device_id() const {
  return state_->options.device_id;
}
const IdentityKeys& OlmMachine::identity_keys() const {
  return state_->keys;
}

// Failing to update device tracking or to save the Olm changes fails the call; a single event that
// cannot be decrypted or taken in is skipped and the rest go on.
Result<std::vector<ToDeviceEvent>> OlmMachine::receive_sync_changes(SyncInput input) {
  constexpr std::string_view doing = "taking in the sync response";
  auto status = state_->mark_dirty(input.device_lists.changed);
  if (status) status = state_->stop_tracking(input.device_lists.left);
  if (!status) return std::move(status).error().context(std::string(doing));
  // An empty count map alone is taken as no report. on_key_counts would read it as zero keys left
  // on the server, so it is called only when there are counts or a fallback key list.
  if (!input.one_time_key_counts.empty() || input.unused_fallback_key_types)
    state_->on_key_counts(input.one_time_key_counts, input.unused_fallback_key_types);

  std::vector<ToDeviceEvent> events;
  for (const auto& event : input.to_device) {
    if (event.type() != "m.room.encrypted") {
      // Room keys are accepted only from inside an encrypted event, so a plain one is dropped
      // before it can reach the verification code or the caller.
      if (event.type() == "m.room_key" || event.type() == "m.forwarded_room_key") {
        log::warn(log_target, "dropping a room key that came unencrypted", {{"sender", event.sender()}});
        continue;
      }
      events.push_back(ToDeviceEvent{.sender = event.sender(), .type = event.type(), .content = event.content()});
      state_->receive_verification_to_device(events.back());
      continue;
    }
    auto decrypted = state_->receive_encrypted_to_device(event);
    if (!decrypted) continue;
    // Starts out as success, so an m.dummy event, which matches no branch below, is dropped
    // without a warning. Room keys are consumed here as well; the caller gets only the other
    // decrypted events.
    Status taken;
    if (decrypted->type == "m.room_key") {
      taken = state_->receive_room_key(*decrypted);
    } else if (decrypted->type == "m.forwarded_room_key") {
      taken = state_->receive_forwarded_room_key(*decrypted);
    } else if (decrypted->type != "m.dummy") {
      // Must come before the push_back, which moves the event away.
      state_->receive_verification_to_device(*decrypted);
      events.push_back(std::move(*decrypted));
      continue;
    }
    if (!taken)
      log::warn(log_target, "dropping a room key", {{"sender", event.sender()}, {"error", taken.error().chain_text()}});
  }
  // One save after the loop covers the Olm changes of the whole batch, including the case where no
  // event was returned.
  ZIRK_TRY_CONTEXT(std::string(doing), state_->save_olm_changes());
  return events;
}

Status OlmMachine::update_tracked_users(const std::vector<std::string>& users) {
  return state_->track_users(users);
}

// Gathers what is due now. Uploads and queries are built only while none of their kind awaits an
// answer, so calling this repeatedly does not produce the same request twice.
Result<std::vector<OutgoingRequest>> OlmMachine::outgoing_requests() {
  auto in_flight = [&](RequestKind kind) {
    for (const auto& [id, flight] : state_->in_flight)
      if (flight.kind == kind) return true;
    return false;
  };
  // Runs before the queue is emptied below, so that requests queued by a timeout would leave in
  // this same round.
  state_->check_verification_timeouts();
  std::vector<OutgoingRequest> requests;
  if (!in_flight(RequestKind::keys_upload)) {
    auto upload = ZIRK_TRY(state_->keys_upload_request());
    if (upload) requests.push_back(std::move(*upload));
  }
  if (!in_flight(RequestKind::keys_query)) {
    if (auto query = state_->keys_query_request()) requests.push_back(std::move(*query));
  }
  // Devices listed in wedged get a fresh claim, but not while another claim is still unanswered.
  if (!state_->wedged.empty() && !in_flight(RequestKind::keys_claim)) {
    auto claim = ZIRK_TRY(state_->keys_claim_request(state_->wedged));
    if (claim) requests.push_back(std::move(*claim));
  }
  for (auto& queued : state_->queued)
    requests.push_back(std::move(queued));
  // The loop above left moved-from requests behind; clearing them makes each queued request go out
  // once.
  state_->queued.clear();
  return requests;
}

// The entry is taken out of in_flight before its handler runs, so an id can be answered once: a
// second call with it gets the unknown request error, even if the first handler failed.
Status OlmMachine::mark_request_as_sent(std::string_view request_id, const boost::json::value& response) {
  auto found = state_->in_flight.find(std::string(request_id));
  if (found == state_->in_flight.end()) return Error("unknown request " + std::string(request_id));
  InFlight flight = std::move(found->second);
  state_->in_flight.erase(found);
  switch (flight.kind) {
    case RequestKind::keys_upload:
      return state_->on_keys_upload_response(response);
    case RequestKind::keys_query:
      return state_->on_keys_query_response(flight, response);
    case RequestKind::keys_claim:
      return state_->on_keys_claim_response(response);
    // Nothing is tracked for a delivered to-device message, so removing the entry is all there is
    // to do.
    case RequestKind::to_device:
      return {};
    case RequestKind::device_signing_upload:
    case RequestKind::signatures_upload:
      return state_->on_cross_signing_response(flight, response);
  }
  return {};
}

// Unknown users and blocked devices are passed over, and only devices with no Olm session at all
// are wanted. With two devices, one of which has a session, the claim names just the other.
Result<std::optional<OutgoingRequest>> OlmMachine::get_missing_sessions(const std::vector<std::string>& users) {
  std::set<DeviceKey> wanted;
  for (const auto& user : users) {
    auto found = state_->devices.find(user);
    if (found == state_->devices.end()) continue;
    for (const auto& [device_id, record] : found->second) {
      if (record.info.trust == LocalTrust::blocked) continue;
      auto sessions =
          ZIRK_TRY_CONTEXT("finding devices without an Olm session", state_->sessions_for(record.info.curve25519));
      if (sessions->empty()) wanted.emplace(user, device_id);
    }
  }
  return state_->keys_claim_request(wanted);
}

Result<std::vector<OutgoingRequest>> OlmMachine::share_room_key(std::string_view room_id,
                                                                const std::vector<std::string>& users,
                                                                const RoomEncryptionSettings& settings) {
  return state_->share_room_key(room_id, users, settings);
}

Result<boost::json::object> OlmMachine::encrypt_room_event(std::string_view room_id, std::string_view type,
                                                           const boost::json::object& content) {
  return state_->encrypt_room_event(room_id, type, content);
}

// The replay records are committed before the event is handed out; if that fails the caller gets
// the error instead of the plaintext.
Result<DecryptedRoomEvent> OlmMachine::decrypt_room_event(std::string_view room_id, const boost::json::object& event) {
  std::vector<PendingReplay> pending;
  auto decrypted = state_->decrypt_room_event(room_id, event, pending);
  if (!decrypted) return decrypted;
  ZIRK_TRY_CONTEXT("decrypting an event", state_->commit_replay(pending));
  return decrypted;
}

// Results keep the order and number of the events, one for each, and the replay records of the
// whole batch are committed in a single step.
std::vector<Result<DecryptedRoomEvent>> OlmMachine::decrypt_room_events(
    std::string_view room_id, const std::vector<boost::json::object>& events) {
  std::vector<PendingReplay> pending;
  std::vector<Result<DecryptedRoomEvent>> results;
  std::vector<bool> added;
  results.reserve(events.size());
  for (const auto& event : events) {
    // Growth of pending tells whether this event added a record. If it goes 0, 1, 1, 2 over three
    // events, added becomes true, false, true.
    const auto before = pending.size();
    results.push_back(state_->decrypt_room_event(room_id, event, pending));
    added.push_back(pending.size() != before);
  }
  auto saved = state_->commit_replay(pending);
  // Only results resting on an uncommitted record are withdrawn. In the example above the first
  // and third turn into errors, while the second keeps its own result. The error is copied because
  // several results may need it.
  if (!saved) {
    for (std::size_t i = 0; i < results.size(); ++i)
      if (added[i]) results[i] = Error(saved.error()).context("decrypting an event");
  }
  return results;
}

std::vector<std::string> OlmMachine::take_received_session_ids() {
  // Hands the ids over and leaves the list empty, so each is reported once.
  return std::exchange(state_->received_session_ids, {});
}

// Returns copies, blocked devices included; an unknown user gives an empty list, the same as a
// user without devices.
std::vector<DeviceInfo> OlmMachine::devices(std::string_view user_id) const {
  std::vector<DeviceInfo> result;
  auto found = state_->devices.find(std::string(user_id));
  if (found == state_->devices.end()) return result;
  for (const auto& [id, record] : found->second)
    result.push_back(record.info);
  return result;
}

Status OlmMachine::set_local_trust(std::string_view user_id, std::string_view device_id, LocalTrust trust) {
  auto user = state_->devices.find(std::string(user_id));
  if (user == state_->devices.end()) return Error("unknown device").context("setting a device's trust");
  auto device = user->second.find(std::string(device_id));
  if (device == user->second.end()) return Error("unknown device").context("setting a device's trust");
  device->second.info.trust = trust;
  return state_->write([&](store::Writer& writer) { return state_->persist_device(writer, device->second); })
      .context("setting a device's trust");
}

// The kind is the bare name that take_identity files keys under, such as "self_signing", without
// the "_keys" ending of the server's response.
std::optional<boost::json::object> OlmMachine::cross_signing_key(std::string_view user_id,
                                                                 std::string_view kind) const {
  auto user = state_->cross_signing.find(std::string(user_id));
  if (user == state_->cross_signing.end()) return std::nullopt;
  auto key = user->second.find(std::string(kind));
  if (key == user->second.end()) return std::nullopt;
  return key->second;
}

}  // namespace zirk::matrix::crypto
