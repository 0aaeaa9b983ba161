// Our secrets (the cross-signing private keys, the key backup's key) as they move between our own devices: out to
// secret storage and back, and over Olm to and from our other verified devices. A secret is handed only to a device
// we verified, and taken only from one, in answer to a request we made, and only when it fits the public key it
// belongs to.
#include <sodium.h>

#include <string>
#include <utility>

#include "../state.hpp"
#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "matrix/crypto/backups/megolm_backup.hpp"
#include "matrix/crypto/olm/signatures.hpp"

namespace zirk::matrix::crypto {
namespace {

// Walks the table of kinds and gives a pointer into it, or null for a name that is no
// cross-signing secret. answer_secret_request and receive_secret both use that null to tell the
// backup key and other secrets from the cross-signing keys.
const CrossSigningKind* cross_signing_kind(std::string_view secret_name) {
  for (const auto& kind : cross_signing_kinds)
    if (kind.secret_name == secret_name) return &kind;
  return nullptr;
}

Result<PkSigning> signing_key_from_secret(std::string_view secret) {
  auto seed = base64::decode(secret);
  if (!seed) return std::move(seed).error();
  auto key = PkSigning::from_seed(*seed);
  // The decoded seed is the private key itself, so this copy is wiped whether or not a key could
  // be made from it. The caller's base64 text is left alone.
  sodium_memzero(seed->data(), seed->size());
  return key;
}

// The public key of `kind` in our identity as the server last gave it.
std::optional<std::string> published_key(const CheckedIdentity& identity, std::string_view kind) {
  if (kind == "master") return identity.master;
  if (kind == "self_signing") return identity.self_signing;
  // Whatever is not one of the two names above ends up here, so `kind` has to come from
  // cross_signing_kinds. If the identity lacks the key, the empty optional compares unequal to any
  // key, and callers treat that as a mismatch.
  return identity.user_signing;
}

}  // namespace

// Adopts all the keys or none: each kind must be present and equal to its published counterpart
// before anything is saved or replaced. On success holds_own_identity is therefore true. Both ways
// in, import_cross_signing_secrets and receive_secret, end here.
Status OlmMachine::State::take_cross_signing_keys(std::map<std::string, PkSigning> keys) {
  const std::string doing = "taking our cross-signing keys";
  auto identity = identities.find(options.user_id);
  if (identity == identities.end()) return Error("the account has no cross-signing identity").context(doing);
  for (const auto& kind : cross_signing_kinds) {
    auto key = keys.find(std::string(kind.kind));
    if (key == keys.end()) return Error("our " + std::string(kind.kind) + " key is missing").context(doing);
    if (published_key(identity->second, kind.kind) != key->second.public_key())
      return Error("our " + std::string(kind.kind) + " key does not match the published one").context(doing);
  }
  // The loop above found each kind in the map, so `at` does not throw here.
  OwnCrossSigningKeys own{std::move(keys.at("master")), std::move(keys.at("self_signing")),
                          std::move(keys.at("user_signing"))};
  // Saved before the keys in memory change, so a failed write leaves the previous keys in use.
  if (auto saved = persist_own_cross_signing(own); !saved) return std::move(saved).context(doing);
  own_cross_signing.emplace(std::move(own));
  return {};
}

// Gives the base64 seeds keyed by secret name, the same form import_cross_signing_secrets takes
// back. The map is empty when our keys are missing or differ from the published ones, so outdated
// keys are not put into secret storage.
std::map<std::string, std::string> OlmMachine::cross_signing_secrets() const {
  std::map<std::string, std::string> secrets;
  if (!state_->holds_own_identity()) return secrets;
  for (const auto& kind : cross_signing_kinds) {
    auto seed = ((*state_->own_cross_signing).*kind.member).seed();
    secrets[std::string(kind.secret_name)] = base64::encode_unpadded(seed);
    // Only the raw seed is wiped here. The returned text is still a private key and is the
    // caller's to look after.
    sodium_memzero(seed.data(), seed.size());
  }
  return secrets;
}

// Turns secrets filed by secret name into keys filed by kind, the form take_cross_signing_keys
// expects. One missing or unreadable secret fails the whole import before any state is touched.
Status OlmMachine::import_cross_signing_secrets(const std::map<std::string, std::string>& secrets) {
  std::map<std::string, PkSigning> keys;
  for (const auto& kind : cross_signing_kinds) {
    auto secret = secrets.find(std::string(kind.secret_name));
    if (secret == secrets.end())
      return Error("our " + std::string(kind.kind) + " key is missing").context("taking our cross-signing keys");
    auto key = signing_key_from_secret(secret->second);
    if (!key)
      return std::move(key)
          .error()
          .context("reading our " + std::string(kind.kind) + " key")
          .context("taking our cross-signing keys");
    keys.emplace(kind.kind, std::move(*key));
  }
  return state_->take_cross_signing_keys(std::move(keys));
}

bool OlmMachine::own_device_cross_signed() const {
  return state_->own_device_cross_signed();
}

// Signs our device keys with the self-signing key and wraps them for upload. It needs the
// published keys, because a signature by any other key would not link this device to the identity
// others see.
Result<OutgoingRequest> OlmMachine::sign_own_device() {
  const std::string doing = "signing this device";
  auto& state = *state_;
  if (!state.holds_own_identity()) return Error("we do not hold our published cross-signing keys").context(doing);
  auto device_keys = ZIRK_TRY_CONTEXT(doing, state.signed_device_keys());
  // The upload should carry only the new self-signing signature, not the device's own one.
  device_keys.erase("signatures");
  ZIRK_TRY_CONTEXT(doing, sign_json(state.own_cross_signing->self_signing, state.options.user_id, device_keys));
  boost::json::object body{
      {state.options.user_id, boost::json::object{{state.options.device_id, std::move(device_keys)}}}};
  // signed_users makes on_cross_signing_response mark us dirty once this is answered, and the next
  // keys query then fetches the server's copy of this device with its signature.
  return state.make_request(RequestKind::signatures_upload, std::move(body), {},
                            InFlight{.signed_users = {state.options.user_id}});
}

// Asks all our devices at once, through the "*" device id. The name is remembered under a random
// id, and receive_secret accepts an answer only if it repeats that id.
OutgoingRequest OlmMachine::request_secret(std::string_view name) {
  auto& state = *state_;
  auto request_id = random::alphanumeric(24);
  state.secret_requests[request_id] = std::string(name);
  boost::json::object content{{"name", name},
                              {"action", "request"},
                              {"requesting_device_id", state.options.device_id},
                              {"request_id", request_id}};
  boost::json::object body{
      {"messages", boost::json::object{{state.options.user_id, boost::json::object{{"*", std::move(content)}}}}}};
  return state.make_request(RequestKind::to_device, std::move(body), "m.secret.request");
}

// An empty optional means the request was ignored on purpose, while an error means we meant to
// answer and could not. Nothing is sent back to tell the asker of a refusal.
Result<std::optional<OutgoingRequest>> OlmMachine::answer_secret_request(const ToDeviceEvent& event) {
  const std::string doing = "answering a secret request";
  auto& state = *state_;
  const json::ObjectRef content(event.content, "content");
  auto action = json::get_string(content, "action");
  auto name = json::get_string(content, "name");
  auto device_id = json::get_string(content, "requesting_device_id");
  auto request_id = json::get_string(content, "request_id");
  // Other actions, such as a cancellation, end here without a warning, since nothing is kept
  // between a request and its answer.
  if (event.type != "m.secret.request" || !action || *action != "request") return std::optional<OutgoingRequest>();
  if (!name || !device_id || !request_id) {
    log::warn(log_target, "ignoring a malformed secret request", {{"sender", event.sender}});
    return std::optional<OutgoingRequest>();
  }
  // The request itself is not authenticated: the answer is encrypted to the named device's own keys, so only a
  // device we verified can read it.
  const DeviceRecord* device = event.sender == state.options.user_id && *device_id != state.options.device_id
                                   ? state.device(state.options.user_id, *device_id)
                                   : nullptr;
  // A null device covers another user's request, our own "*" request coming back to us, and a
  // device id we have no keys for.
  if (!device || !state.trust_of(*device).is_verified()) {
    log::warn(log_target, "ignoring a secret request from a device that is not our own verified one",
              {{"sender", event.sender}, {"device", *device_id}});
    return std::optional<OutgoingRequest>();
  }
  std::string secret;
  // If the name is a cross-signing secret but we do not hold the published keys, this branch is
  // skipped and `secret` stays empty unless the backup branch fills it.
  if (const auto* kind = cross_signing_kind(*name); kind && state.holds_own_identity()) {
    auto seed = ((*state.own_cross_signing).*kind->member).seed();
    secret = base64::encode_unpadded(seed);
    sodium_memzero(seed.data(), seed.size());
  } else if (*name == megolm_backup_secret_name) {
    auto held = ZIRK_TRY_CONTEXT(doing, backup_secret());
    if (held) secret = std::move(*held);
  }
  // Empty stands for everything we cannot hand out: an unknown name, cross-signing keys we do not
  // hold, or no backup key.
  if (secret.empty()) {
    log::info(log_target, "ignoring a request for a secret we do not share", {{"name", *name}});
    return std::optional<OutgoingRequest>();
  }
  auto encrypted = state.encrypt_for_device(*device, "m.secret.send",
                                            boost::json::object{{"request_id", *request_id}, {"secret", secret}});
  // Wiped before the result is looked at, so the error returns below leave no text behind in
  // `secret`.
  wipe(secret);
  if (!encrypted) return std::move(encrypted).error().context(doing);
  // Two layers: the outer result reports a failed encryption, the inner optional is empty when
  // there is no Olm session to encrypt with.
  if (!*encrypted) return Error("no Olm session with the requesting device").context(doing);
  boost::json::object body{
      {"messages",
       boost::json::object{{state.options.user_id, boost::json::object{{*device_id, std::move(**encrypted)}}}}}};
  return std::optional<OutgoingRequest>(
      state.make_request(RequestKind::to_device, std::move(body), "m.room.encrypted"));
}

// Ignored events give an empty optional, and a cross-signing key that does not fit gives an error.
// Accepted cross-signing keys are gathered in received_cross_signing until the set is complete.
Result<std::optional<ReceivedSecret>> OlmMachine::receive_secret(const ToDeviceEvent& event) {
  const std::string doing = "taking a secret sent to us";
  auto& state = *state_;
  if (event.type != "m.secret.send") return std::optional<ReceivedSecret>();
  // The sending device is found by the Curve25519 key the event came with, not by a device id in
  // the content. Without such a key there is no device to find and the secret is dropped.
  const DeviceRecord* device = event.sender == state.options.user_id && event.sender_curve25519
                                   ? state.device_by_curve25519(state.options.user_id, *event.sender_curve25519)
                                   : nullptr;
  if (!device || !state.trust_of(*device).is_verified()) {
    log::warn(log_target, "ignoring a secret that did not come encrypted from our own verified device",
              {{"sender", event.sender}});
    return std::optional<ReceivedSecret>();
  }
  const json::ObjectRef content(event.content, "content");
  auto request_id = json::get_string(content, "request_id");
  auto secret = json::get_string(content, "secret");
  // A missing request_id is treated like an unknown one: both give end().
  auto request = request_id ? state.secret_requests.find(std::string(*request_id)) : state.secret_requests.end();
  if (!secret || request == state.secret_requests.end()) {
    log::warn(log_target, "ignoring a secret we did not ask for", {{"sender", event.sender}});
    return std::optional<ReceivedSecret>();
  }
  // The name comes from our own request, so the sender cannot choose which secret this is taken
  // for.
  ReceivedSecret received{.name = request->second};
  // One request takes one answer. If devices A and B both reply to the same "*" request, A's
  // secret is used and B's later one is ignored as not asked for.
  state.secret_requests.erase(request);
  const auto* kind = cross_signing_kind(received.name);
  if (!kind) {
    // Other secrets go to the caller as text. For a cross-signing key this field is not filled in:
    // the key stays in the machine and the caller learns only its name.
    received.secret = std::string(*secret);
    return std::optional<ReceivedSecret>(std::move(received));
  }
  auto key = signing_key_from_secret(*secret);
  if (!key) return std::move(key).error().context("reading our " + std::string(kind->kind) + " key").context(doing);
  auto identity = state.identities.find(state.options.user_id);
  if (identity == state.identities.end() || published_key(identity->second, kind->kind) != key->public_key())
    return Error("our " + std::string(kind->kind) + " key does not match the published one").context(doing);
  state.received_cross_signing.insert_or_assign(std::string(kind->kind), std::move(*key));
  // With master and user_signing received the size is 2 and we wait; self_signing makes it 3 and
  // the set is adopted. A kind received twice replaces its entry and does not raise the count.
  if (state.received_cross_signing.size() == std::size(cross_signing_kinds)) {
    // take_cross_signing_keys compares all the keys again, because a keys query may have changed
    // our identity since the first one arrived. The exchange leaves the collection empty for a
    // later round.
    ZIRK_TRY_CONTEXT(doing, state.take_cross_signing_keys(std::exchange(state.received_cross_signing, {})));
  }
  return std::optional<ReceivedSecret>(std::move(received));
}

}  // namespace zirk::matrix::crypto
