// Olm sessions: claiming one-time keys, creating sessions, encrypting to devices and decrypting what devices send
// us, with the checks that bind a decrypted payload to its sender, and unwedging of broken sessions.
#include <algorithm>
#include <string>
#include <utility>

#include <boost/json/serialize.hpp>

#include "../state.hpp"
#include "../store/crypto_store.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "matrix/crypto/olm/signatures.hpp"

namespace zirk::matrix::crypto {
namespace {

// A broken session is replaced at most this often per device, so a peer cannot make us claim keys in a loop.
constexpr std::int64_t unwedge_interval_ms = 60 * 60 * 1000;

}  // namespace

// The first call for a sender key reads all its sessions from the store; later calls return the
// vector kept in memory, and an empty one is kept too. One damaged entry fails the whole load and
// keeps nothing, so the next call reads the store again. The returned pointer survives inserts for
// other keys, as map nodes do not move, but pointers to single entries do not outlive a push_back
// or a trim of the vector.
Result<std::vector<OlmSessionEntry>*> OlmMachine::State::sessions_for(const std::string& sender_key) {
  auto found = olm_sessions.find(sender_key);
  if (found != olm_sessions.end()) return &found->second;
  auto entries = ZIRK_TRY_CONTEXT("loading Olm sessions", options.store->read([&](const store::Reader& reader) {
    return reader.entries(crypto_store::olm_sessions_ns, sender_key);
  }));
  std::vector<OlmSessionEntry> sessions;
  for (const auto& entry : entries) {
    auto value = ZIRK_TRY(crypto_store::parse_stored(entry.value, "Olm session"));
    const auto* object = value.if_object();
    const auto* pickle = object ? object->if_contains("pickle") : nullptr;
    const auto* used = object ? object->if_contains("last_used_ms") : nullptr;
    if (!pickle || !pickle->is_string() || !used || !used->is_int64()) return Error("a stored Olm session is damaged");
    auto session = ZIRK_TRY_CONTEXT("loading Olm sessions", Session::unpickle(pickle->as_string(), options.pickle_key));
    sessions.push_back(OlmSessionEntry{std::move(session), entry.key, used->as_int64()});
  }
  // A store from before the cap may hold more.
  keep_newest_sessions(sender_key, sessions);
  return &olm_sessions.emplace(sender_key, std::move(sessions)).first->second;
}

// Stores the two fields that sessions_for demands when it loads, under the sender key and the
// session id. The caller supplies the writer, so several sessions can share one write.
Status OlmMachine::State::persist_olm_session(store::Writer& writer, const std::string& sender_key,
                                              const OlmSessionEntry& entry) const {
  auto pickle = ZIRK_TRY_CONTEXT("saving an Olm session", entry.session.pickle(options.pickle_key));
  return crypto_store::put_json(writer, crypto_store::olm_sessions_ns, sender_key, entry.session_id,
                                boost::json::object{{"pickle", pickle}, {"last_used_ms", entry.last_used_ms}});
}

// Turns the flat set into the nested object the claim endpoint takes: the pairs (@a, D1) and (@a,
// D2) give one entry @a with D1 and D2 under it, each asking for one signed_curve25519 key. An
// empty set gives no request.
Result<std::optional<OutgoingRequest>> OlmMachine::State::keys_claim_request(const std::set<DeviceKey>& wanted) {
  boost::json::object users;
  for (const auto& [user, device] : wanted) {
    auto& by_user = users[user];
    // For a user's first device, operator[] has just inserted a null, which as_object would
    // refuse.
    if (!by_user.is_object()) by_user = boost::json::object();
    by_user.as_object()[device] = signed_curve25519;
  }
  if (users.empty()) return std::optional<OutgoingRequest>();
  return std::optional<OutgoingRequest>(make_request(
      RequestKind::keys_claim, boost::json::object{{"one_time_keys", std::move(users)}, {"timeout", 10000}}));
}

// Each claimed key goes through its own checks and becomes an outbound session. A device that
// fails is logged and passed over, so one bad key does not cost the other devices their sessions.
Status OlmMachine::State::on_keys_claim_response(const boost::json::value& response) {
  constexpr std::string_view doing = "reading the keys claim response";
  auto object = ZIRK_TRY_CONTEXT(std::string(doing), json::as_object(response, ""));
  auto claimed = ZIRK_TRY_CONTEXT(std::string(doing), json::get_optional_object(object, "one_time_keys"));
  // Taken out before the loop, so each mark counts for one response. A device whose claim brings
  // no session loses its mark here, and note_wedged can set it again.
  auto wedged_before = std::move(wedged);
  wedged.clear();
  if (!claimed) return {};

  for (const auto& [user, by_device] : claimed->object()) {
    if (!by_device.is_object()) continue;
    for (const auto& [device_id, keys] : by_device.as_object()) {
      const auto* record = device(user, device_id);
      // The lambda gives ZIRK_TRY something smaller to return from: an error in it ends the work
      // on this device, not on the whole response.
      auto created = [&, &user = user, &device_id = device_id, &keys = keys]() -> Status {
        if (!record) return Error("the device is not known");
        if (!keys.is_object() || keys.as_object().size() != 1) return Error("expected exactly one key");
        const auto& [key_id, key] = *keys.as_object().begin();
        if (!std::string_view(key_id).starts_with(std::string(signed_curve25519) + ":"))
          return Error("the key is not a signed_curve25519 key");
        auto key_object = ZIRK_TRY(json::as_object(key, std::string(key_id)));
        auto public_key = ZIRK_TRY(json::get_string(key_object, "key"));
        // The signature ties the one-time key to the Ed25519 key we already hold for the device.
        // Without it, the server could hand out a key of its own and read what we encrypt to it.
        auto signature =
            verify_json_signature(key_object.object(), user, "ed25519:" + std::string(device_id), record->info.ed25519);
        if (!signature) return signature;
        auto session = ZIRK_TRY(Session::create_outbound(account, record->info.curve25519, public_key));
        auto session_id = ZIRK_TRY(session.session_id());
        auto sessions = ZIRK_TRY(sessions_for(record->info.curve25519));
        // Stamped with the current time and put at the end, so encrypt_for_device prefers it to
        // older sessions.
        sessions->push_back(OlmSessionEntry{std::move(session), std::move(session_id), now()});
        return write([&](store::Writer& writer) {
          return persist_olm_session(writer, record->info.curve25519, sessions->back());
        });
      }();
      if (!created) {
        log::warn(log_target, "no Olm session with a device",
                  {{"user", std::string_view(user)},
                   {"device", std::string_view(device_id)},
                   {"error", created.error().chain_text()}});
        continue;
      }
      // Only a device whose session broke needs to hear from us at once; for the others the
      // session just waits for its first use.
      if (!wedged_before.contains({std::string(user), std::string(device_id)})) continue;
      // The peer learns of the new session from any message; an empty one is enough.
      auto dummy = ZIRK_TRY_CONTEXT(std::string(doing), encrypt_for_device(*record, "m.dummy", boost::json::object()));
      if (!dummy) continue;
      queued.push_back(make_request(
          RequestKind::to_device,
          boost::json::object{
              {"messages", boost::json::object{{user, boost::json::object{{device_id, std::move(*dummy)}}}}}},
          "m.room.encrypted", InFlight{.kind = RequestKind::to_device}));
    }
  }
  return {};
}

// Wraps the content in a payload that names both ends, encrypts it with one session and saves that
// session before handing out the result. No session is not an error but an empty optional, which
// the caller has to check.
Result<std::optional<boost::json::object>> OlmMachine::State::encrypt_for_device(const DeviceRecord& device,
                                                                                 std::string_view type,
                                                                                 const boost::json::object& content) {
  const std::string doing = "encrypting for " + device.info.user_id + " " + device.info.device_id;
  auto sessions = ZIRK_TRY_CONTEXT(doing, sessions_for(device.info.curve25519));
  if (sessions->empty()) return std::optional<boost::json::object>();
  // The most recently used session, the newest one on a tie: a session just made to replace a broken one wins.
  OlmSessionEntry* chosen = &sessions->front();
  // With last uses of 100, 300 and 300 the third entry is chosen, as >= lets a later entry take a
  // tie.
  for (auto& candidate : *sessions)
    if (candidate.last_used_ms >= chosen->last_used_ms) chosen = &candidate;
  auto& entry = *chosen;
  // Both users and both Ed25519 keys go inside the encryption, so a recipient cannot pass the
  // message on to someone else as if it had been meant for them. decrypt_olm_event checks the same
  // fields on the way in.
  boost::json::object payload{{"sender", options.user_id},
                              {"sender_device", options.device_id},
                              {"keys", boost::json::object{{"ed25519", keys.ed25519}}},
                              {"recipient", device.info.user_id},
                              {"recipient_keys", boost::json::object{{"ed25519", device.info.ed25519}}},
                              {"type", type},
                              {"content", content}};
  auto message = ZIRK_TRY_CONTEXT(doing, entry.session.encrypt(boost::json::serialize(payload)));
  // Encrypting moved the ratchet, and the new state must be stored before the message leaves. Were
  // an older state loaded after a restart, the next message would reuse a key already spent; so a
  // failed write also withholds the message.
  entry.last_used_ms = now();
  ZIRK_TRY_CONTEXT(
      doing, write([&](store::Writer& writer) { return persist_olm_session(writer, device.info.curve25519, entry); }));
  // Keyed by the recipient's Curve25519 key, under which the receiving side looks for its own
  // part.
  boost::json::object ciphertext{{device.info.curve25519, boost::json::object{{"type", static_cast<int>(message.type)},
                                                                              {"body", std::move(message.body)}}}};
  return std::optional<boost::json::object>(boost::json::object{
      {"algorithm", olm_algorithm}, {"sender_key", keys.curve25519}, {"ciphertext", std::move(ciphertext)}});
}

// A failure is logged and becomes an empty result, but what decrypt_olm_event changed before it
// failed stays: a moved ratchet, a new session or a wedged mark.
std::optional<ToDeviceEvent> OlmMachine::State::receive_encrypted_to_device(const sync::Event& event) {
  auto decrypted = decrypt_olm_event(event);
  if (!decrypted) {
    log::warn(log_target, "dropping an encrypted to-device event",
              {{"sender", event.sender()}, {"error", decrypted.error().chain_text()}});
    return std::nullopt;
  }
  return std::move(*decrypted);
}

// Works in two stages: first find or create the session that decrypts the message, then check that
// the payload was meant for us and comes from the sender the event names. Changes to sessions and
// account are only marked here, for save_olm_changes to write.
Result<ToDeviceEvent> OlmMachine::State::decrypt_olm_event(const sync::Event& event) {
  const json::ObjectRef content(event.content(), "content");
  auto algorithm = ZIRK_TRY(json::get_string(content, "algorithm"));
  if (algorithm != olm_algorithm) return Error("unsupported algorithm " + std::string(algorithm));
  auto sender_key_view = ZIRK_TRY(json::get_string(content, "sender_key"));
  const std::string sender_key(sender_key_view);
  auto ciphertext = ZIRK_TRY(json::get_object(content, "ciphertext"));
  auto ours = json::get_object(ciphertext, keys.curve25519);
  if (!ours) return Error("the message is not encrypted for this device");
  auto type = ZIRK_TRY(json::get_int64(*ours, "type"));
  auto body = ZIRK_TRY(json::get_string(*ours, "body"));
  if (type != 0 && type != 1) return Error("unknown Olm message type");
  const OlmMessage message{type == 0 ? OlmMessageType::pre_key : OlmMessageType::normal, std::string(body)};

  auto sessions = ZIRK_TRY(sessions_for(sender_key));
  std::optional<std::string> plaintext;
  OlmSessionEntry* used = nullptr;
  // A normal message does not say which session it belongs to, so each is tried until one decrypts
  // it. A pre-key message can be matched first, and sessions it does not match are passed over.
  for (auto& entry : *sessions) {
    if (message.type == OlmMessageType::pre_key) {
      auto matches = entry.session.matches_inbound(sender_key, message.body);
      if (!matches || !*matches) continue;
    }
    auto decrypted = entry.session.decrypt(message);
    if (decrypted) {
      plaintext = std::move(*decrypted);
      used = &entry;
      break;
    }
    // The message matched this session, so its failure is final: no other session is tried and no
    // new one is made for it.
    if (message.type == OlmMessageType::pre_key) return std::move(decrypted).error().context("decrypting");
  }
  if (!plaintext) {
    // A normal message carries no keys to start a session from, so all that is left is to have the
    // broken session replaced.
    if (message.type == OlmMessageType::normal) {
      note_wedged(event.sender(), sender_key);
      return Error("no Olm session decrypts the message");
    }
    // Asked before any key work is done, and counted per user id, so changing the sender key does
    // not get round the limit.
    if (!new_inbound_sessions.allows(event.sender(), now()))
      return Error("too many new Olm sessions from " + event.sender() + " lately");
    auto session =
        ZIRK_TRY_CONTEXT("creating an inbound Olm session", Session::create_inbound(account, sender_key, message.body));
    // The session must decrypt its own first message before anything is kept. If it fails, the
    // one-time key stays in the account, no session is added and the limit counts nothing.
    auto decrypted = ZIRK_TRY_CONTEXT("decrypting a pre-key message", session.decrypt(message));
    // A one-time key serves a single session, so it goes once that session has proved itself. This
    // changes the account, hence unsaved_account below.
    ZIRK_TRY(account.remove_one_time_keys(session));
    auto session_id = ZIRK_TRY(session.session_id());
    new_inbound_sessions.record(event.sender(), now());
    sessions->push_back(OlmSessionEntry{std::move(session), std::move(session_id), now()});
    plaintext = std::move(decrypted);
    unsaved_account = true;
    // Copied because the trim can remove and shift entries, after which a pointer or reference
    // taken now could name another session. The trim must keep the session just made, as the
    // lookup below relies on finding it.
    const std::string created = sessions->back().session_id;
    keep_newest_sessions(sender_key, *sessions);
    used = &*std::find_if(sessions->begin(), sessions->end(),
                          [&](const OlmSessionEntry& entry) { return entry.session_id == created; });
  }
  used->last_used_ms = now();
  // The ratchet moved: it is saved with the other changes of this sync (save_olm_changes), before the sync's token.
  unsaved_olm_sessions.emplace(sender_key, used->session_id);

  // The ratchet has moved by now, so the session is already marked for saving; a payload refused
  // below does not undo that.
  auto parsed = ZIRK_TRY_CONTEXT("reading the decrypted payload",
                                 json::parse(*plaintext, {.max_depth = 32, .reject_duplicate_keys = true}));
  auto payload = ZIRK_TRY(json::as_object(parsed, "payload"));
  auto sender = ZIRK_TRY(json::get_string(payload, "sender"));
  // The event's sender is only the server's word, while the payload's was written by whoever holds
  // the session. Both must agree.
  if (sender != event.sender()) return Error("the payload names another sender");
  auto recipient = ZIRK_TRY(json::get_string(payload, "recipient"));
  if (recipient != options.user_id) return Error("the payload names another recipient");
  auto recipient_keys = ZIRK_TRY(json::get_object(payload, "recipient_keys"));
  auto recipient_ed = ZIRK_TRY(json::get_string(recipient_keys, "ed25519"));
  if (recipient_ed != keys.ed25519) return Error("the payload names another recipient key");
  auto sender_keys = ZIRK_TRY(json::get_object(payload, "keys"));
  auto claimed_ed = ZIRK_TRY(json::get_string(sender_keys, "ed25519"));
  // A device we do not know yet passes this check, so the key is handed on as claimed, not as
  // proven.
  if (const auto* known = device_by_curve25519(event.sender(), sender_key); known && known->info.ed25519 != claimed_ed)
    return Error("the payload claims another Ed25519 key than the sender's device has");
  auto inner_type = ZIRK_TRY(json::get_string(payload, "type"));
  auto inner_content = ZIRK_TRY(json::get_object(payload, "content"));
  return ToDeviceEvent{.sender = event.sender(),
                       .type = std::string(inner_type),
                       .content = inner_content.object(),
                       .sender_curve25519 = sender_key,
                       .sender_claimed_ed25519 = std::string(claimed_ed)};
}

// Marks the device for a new session, unless its key belongs to no known device of the sender or
// it was marked within the interval. After a mark at time 0, a failure at 3,599,999 ms is ignored
// and one at 3,600,000 ms marks it again.
void OlmMachine::State::note_wedged(const std::string& sender, const std::string& sender_key) {
  const auto* record = device_by_curve25519(sender, sender_key);
  if (!record) return;
  DeviceKey key{record->info.user_id, record->info.device_id};
  auto last = last_unwedged_ms.find(key);
  if (last != last_unwedged_ms.end() && now() - last->second < unwedge_interval_ms) return;
  // The time of the mark counts, not that of a successful replacement, so a claim that fails also
  // waits out the interval.
  last_unwedged_ms[key] = now();
  wedged.insert(std::move(key));
  log::info(log_target, "replacing a broken Olm session",
            {{"user", record->info.user_id}, {"device", record->info.device_id}});
}

}  // namespace zirk::matrix::crypto
