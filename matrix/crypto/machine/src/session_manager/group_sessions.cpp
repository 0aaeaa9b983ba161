// Megolm: the room's outbound session (rotation, sharing, withheld notices) and the inbound sessions with their
// origin checks and replay table.
#include <algorithm>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "../state.hpp"
#include "../store/crypto_store.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "session_ordering.hpp"

namespace zirk::matrix::crypto {
namespace {

// The store holds one outbound record per room, under this fixed key, so saving a rotated session
// overwrites the one before it.
constexpr std::string_view current_key = "current";
constexpr std::string_view relation_key = "m.relates_to";

// Key of the in-memory inbound map. The room goes in front because that map covers all rooms,
// while the store passes the room separately. Room `R`, sender key `K` and session `S` give "R\nK
// S".
std::string memory_id(std::string_view room_id, std::string_view sender_key, std::string_view session_id) {
  std::string id(room_id);
  id += '\n';
  id += inbound_id(sender_key, session_id);
  return id;
}

// The parts both kinds of room key carry, checked: a Megolm key that belongs to the session it names.
struct CheckedRoomKey {
  InboundGroupSession session;
  std::string room_id;
  std::string session_id;
};

// `open` makes the session from the key: `create` for a key from its sender, `import` for a forwarded one.
Result<CheckedRoomKey> read_room_key(const json::ObjectRef& content,
                                     Result<InboundGroupSession> (*open)(std::string_view)) {
  // The algorithm is checked first, so content of another kind is refused before its session key
  // is opened.
  auto algorithm = ZIRK_TRY(json::get_string(content, "algorithm"));
  if (algorithm != megolm_algorithm) return Error("unsupported algorithm " + std::string(algorithm));
  auto room_id = ZIRK_TRY(json::get_string(content, "room_id"));
  auto session_id = ZIRK_TRY(json::get_string(content, "session_id"));
  auto session_key = ZIRK_TRY(json::get_string(content, "session_key"));
  auto session = ZIRK_TRY(open(session_key));
  // The id is computed from the opened session and compared with the one the content names.
  // Without this a key could be filed under, and looked up as, a session it does not belong to.
  auto actual_id = ZIRK_TRY(session.session_id());
  if (actual_id != session_id) return Error("the session key belongs to another session");
  return CheckedRoomKey{std::move(session), std::string(room_id), std::string(session_id)};
}

// Written as an array of two-element arrays, for example [["@a:x","DEV1"],["@a:x","DEV2"]], which
// is the shape devices_from_json accepts back.
boost::json::array devices_json(const std::set<DeviceKey>& devices) {
  boost::json::array array;
  for (const auto& [user, device] : devices)
    array.push_back(boost::json::array{user, device});
  return array;
}

// One malformed entry fails the whole list instead of being skipped: a shortened shared_with would
// hide a device that already holds the key and so suppress a needed rotation. An empty array is
// valid, and repeated pairs collapse in the set.
Result<std::set<DeviceKey>> devices_from_json(const boost::json::value* value) {
  if (!value || !value->is_array()) return Error("a device list is missing");
  std::set<DeviceKey> devices;
  for (const auto& item : value->as_array()) {
    const auto* pair = item.if_array();
    if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string())
      return Error("a device list is damaged");
    devices.emplace(std::string((*pair)[0].as_string()), std::string((*pair)[1].as_string()));
  }
  return devices;
}

// The returned view points into `object`, so the parsed JSON must outlive it; callers copy it into
// a std::string before the JSON goes away. A value of the wrong type is reported as missing too.
Result<std::string_view> stored_string(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || !value->is_string()) return Error("field `" + std::string(key) + "` is missing");
  return std::string_view(value->as_string());
}

// Accepts only a value the JSON library holds as a signed 64-bit integer; a floating-point number
// such as 5.0 is refused.
Result<std::int64_t> stored_int(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || !value->is_int64()) return Error("field `" + std::string(key) + "` is missing");
  return value->as_int64();
}

// Either limit alone ends the session, and both are inclusive. With created_ms 1000 and a period
// of 3600000 it expires at 3601000. With a limit of 100 messages, indices 0 to 99 can be used, and
// the session counts as expired once the next index is 100.
bool expired(const OutboundRecord& record, std::int64_t now_ms) {
  return now_ms - record.created_ms >= record.settings.rotation_period_ms ||
         static_cast<std::int64_t>(record.session.message_index()) >= record.settings.rotation_period_msgs;
}

}  // namespace

// Names a session by its sender key and id, joined by a space. The same string is the store key of
// an inbound session, the tail of its in-memory key and the group its replay entries are filed
// under, so changing the format would orphan stored sessions and replay entries.
std::string inbound_id(std::string_view sender_key, std::string_view session_id) {
  std::string id(sender_key);
  id += ' ';
  id += session_id;
  return id;
}

// Starts from the default settings and lets the room's content only tighten them. A period that is
// absent or cannot be read keeps its default. only_verified_devices is not read from the content,
// so it also stays at its default here.
RoomEncryptionSettings RoomEncryptionSettings::from_content(const boost::json::object& content) {
  RoomEncryptionSettings settings;
  const json::ObjectRef object(content, "content");
  // A room cannot ask for keys to live longer than the defaults, nor for a rotation more often than every message.
  if (auto ms = json::get_optional_int64(object, "rotation_period_ms"); ms && *ms)
    settings.rotation_period_ms = std::clamp<std::int64_t>(**ms, 60 * 60 * 1000, settings.rotation_period_ms);
  // Zero and negative counts become 1. The time period above has a floor of one hour in the same
  // way: a request for 1000 ms becomes 3600000 ms.
  if (auto msgs = json::get_optional_int64(object, "rotation_period_msgs"); msgs && *msgs)
    settings.rotation_period_msgs = std::clamp<std::int64_t>(**msgs, 1, settings.rotation_period_msgs);
  return settings;
}

// Finds a session in memory first, then in the store, and caches what it loads. There are three
// outcomes to tell apart: an error when the stored entry cannot be read, a null pointer when no
// such session is known, and otherwise a pointer into the `inbound` map, which the map keeps
// owning.
Result<InboundRecord*> OlmMachine::State::inbound_session(std::string_view room_id, std::string_view sender_key,
                                                          std::string_view session_id) {
  const auto id = memory_id(room_id, sender_key, session_id);
  if (auto found = inbound.find(id); found != inbound.end()) return &found->second;
  auto stored =
      crypto_store::get_json(*options.store, crypto_store::inbound_ns, room_id, inbound_id(sender_key, session_id));
  if (!stored) return std::move(stored).error().context("loading a room key");
  // A miss is not remembered, so a key that arrives later is found by the next call.
  if (!*stored) return static_cast<InboundRecord*>(nullptr);
  // The lambda gathers every way a stored record can be damaged into one result, so that the
  // context is added in one place below.
  auto record = [&]() -> Result<InboundRecord> {
    const auto* object = (*stored)->if_object();
    if (!object) return Error("not an object");
    auto pickle = stored_string(*object, "pickle");
    auto sender = stored_string(*object, "sender");
    auto ed = stored_string(*object, "claimed_ed25519");
    const auto* forwarded = object->if_contains("forwarded");
    if (!pickle || !sender || !ed || !forwarded || !forwarded->is_bool()) return Error("a field is missing");
    auto session = ZIRK_TRY(InboundGroupSession::unpickle(*pickle, options.pickle_key));
    // Room, session id and sender key are not in the stored object; they are the lookup key, so
    // they are filled in from the arguments.
    return InboundRecord{.session = std::move(session),
                         .room_id = std::string(room_id),
                         .session_id = std::string(session_id),
                         .sender_key = std::string(sender_key),
                         .sender = std::string(*sender),
                         .claimed_ed25519 = std::string(*ed),
                         .forwarded = forwarded->as_bool()};
  }();
  if (!record) return std::move(record).error().context("loading a room key");
  return &inbound.emplace(id, std::move(*record)).first->second;
}

// Merges a received key with the one already kept for the same room, sender key and session id,
// then writes it to the store and last to memory. A key that adds nothing returns success without
// any change. With `back_up` set, the backup entry is queued in the same write as the key.
Status OlmMachine::State::store_inbound(InboundRecord record, bool back_up) {
  auto existing = ZIRK_TRY(inbound_session(record.room_id, record.sender_key, record.session_id));
  if (const InboundRecord* kept = existing) {
    // The ordering rates the new session against the kept one. Unconnected means the two are not
    // the same ratchet, and the kept key then stays, so a later key cannot replace a session under
    // the same id.
    auto ordering = ZIRK_TRY(compare_sessions(kept->session, record.session));
    if (ordering == SessionOrdering::unconnected)
      return Error("the room key does not match the one kept for session " + record.session_id);
    // A key from the session's creator tells where it came from better than a forwarded copy of the same ratchet.
    const bool better_origin = kept->forwarded && !record.forwarded;
    // Worse sessions are dropped whatever their origin. An equal one is taken only when it brings
    // the better origin: kept forwarded and new direct replaces, while kept direct and new
    // forwarded leaves everything as it was.
    if (ordering == SessionOrdering::worse || (ordering == SessionOrdering::equal && !better_origin)) return {};
    // Reached with a better ratchet but no better origin. The new session is kept with the old
    // record's origin, so a forwarded key that reaches further back does not turn a directly
    // received session into a forwarded one or change its sender.
    if (!better_origin) {
      record.sender = kept->sender;
      record.claimed_ed25519 = kept->claimed_ed25519;
      record.forwarded = kept->forwarded;
    }
  }
  auto pickle = ZIRK_TRY_CONTEXT("saving a room key", record.session.pickle(options.pickle_key));
  // The store is written before memory. If the write fails, the function returns with the
  // `inbound` map still holding the earlier record.
  auto saved = write([&](store::Writer& writer) -> Status {
    auto put = crypto_store::put_json(writer, crypto_store::inbound_ns, record.room_id,
                                      inbound_id(record.sender_key, record.session_id),
                                      boost::json::object{{"pickle", pickle},
                                                          {"sender", record.sender},
                                                          {"claimed_ed25519", record.claimed_ed25519},
                                                          {"forwarded", record.forwarded}});
    // Returning the status of `put` here covers both a failed put, after which nothing is queued,
    // and a caller that wants no backup.
    if (!put || !back_up) return put;
    return queue_for_backup(writer, record);
  });
  if (!saved) return std::move(saved).context("saving a room key");
  // The map key is built and the session id recorded before the record is moved into the map; its
  // strings are not usable afterwards.
  const auto id = memory_id(record.room_id, record.sender_key, record.session_id);
  received_session_ids.push_back(record.session_id);
  inbound.insert_or_assign(id, std::move(record));
  return {};
}

// Takes a key sent directly by its creator. The sender, its Curve25519 key and its claimed Ed25519
// key come from the event and not from the content, so the content cannot name another origin.
// Both optional keys must be set by the time this is called, as they are dereferenced without a
// test.
Status OlmMachine::State::receive_room_key(const ToDeviceEvent& event) {
  auto key = ZIRK_TRY(read_room_key(json::ObjectRef(event.content, "content"), &InboundGroupSession::create));
  return store_inbound(InboundRecord{.session = std::move(key.session),
                                     .room_id = std::move(key.room_id),
                                     .session_id = std::move(key.session_id),
                                     .sender_key = *event.sender_curve25519,
                                     .sender = event.sender,
                                     .claimed_ed25519 = *event.sender_claimed_ed25519});
}

// Takes a key that another of our devices passes on. The event's Curve25519 key identifies the
// forwarder and must be set when the event's sender is our own user; the session's original sender
// key is read from the content.
Status OlmMachine::State::receive_forwarded_room_key(const ToDeviceEvent& event) {
  // Only our own verified devices may forward keys to us: the server can list any device under our user id.
  const auto* forwarder =
      event.sender == options.user_id ? device_by_curve25519(options.user_id, *event.sender_curve25519) : nullptr;
  if (!forwarder || !trust_of(*forwarder).is_verified())
    return Error("forwarded keys are taken only from our own verified devices");
  const json::ObjectRef content(event.content, "content");
  // The session is filed under the original sender's key, not the forwarder's, because room events
  // name the original one and decrypt_room_event looks sessions up by it.
  auto sender_key = ZIRK_TRY(json::get_string(content, "sender_key"));
  auto claimed = ZIRK_TRY(json::get_string(content, "sender_claimed_ed25519_key"));
  // A forwarded key is in the exported form, which has no signature by the session's creator, so
  // it is opened with `import` instead of `create`. That is why the forwarder has to be checked
  // first.
  auto key = ZIRK_TRY(read_room_key(content, &InboundGroupSession::import));
  // The original sender's user id does not travel with a forwarded key, so the event sender is not checked.
  return store_inbound(InboundRecord{.session = std::move(key.session),
                                     .room_id = std::move(key.room_id),
                                     .session_id = std::move(key.session_id),
                                     .sender_key = std::string(sender_key),
                                     .claimed_ed25519 = std::string(claimed),
                                     .forwarded = true});
}

// Returns the room's current outbound session from memory or, after a restart, from the store. A
// null pointer means the room has none: share_room_key then creates one, and encrypt_room_event
// refuses to encrypt.
Result<OutboundRecord*> OlmMachine::State::outbound_session(std::string_view room_id) {
  if (auto found = outbound.find(std::string(room_id)); found != outbound.end()) return &found->second;
  auto stored =
      ZIRK_TRY_CONTEXT("loading the room's outbound key",
                       crypto_store::get_json(*options.store, crypto_store::outbound_ns, room_id, current_key));
  if (!stored) return static_cast<OutboundRecord*>(nullptr);
  auto record = [&]() -> Result<OutboundRecord> {
    const auto* object = stored->if_object();
    if (!object) return Error("not an object");
    auto pickle = stored_string(*object, "pickle");
    auto session_id = stored_string(*object, "session_id");
    auto created = stored_int(*object, "created_ms");
    auto period_ms = stored_int(*object, "rotation_period_ms");
    auto period_msgs = stored_int(*object, "rotation_period_msgs");
    auto only_verified = object->if_contains("only_verified_devices");
    // The device lists are restored together with the ratchet. They let share_room_key see after a
    // restart that a device holding the key has left, and keep it from sending keys and notices
    // twice.
    auto shared = devices_from_json(object->if_contains("shared_with"));
    auto withheld = devices_from_json(object->if_contains("withheld_from"));
    if (!pickle || !session_id || !created || !period_ms || !period_msgs || !only_verified ||
        !only_verified->is_bool() || !shared || !withheld)
      return Error("a field is missing");
    auto session = ZIRK_TRY(OutboundGroupSession::unpickle(*pickle, options.pickle_key));
    // The settings are those the session was created with, not the room's present ones, so that
    // share_room_key can compare the two and rotate on a difference.
    return OutboundRecord{.session = std::move(session),
                          .session_id = std::string(*session_id),
                          .created_ms = *created,
                          .settings = {.rotation_period_ms = *period_ms,
                                       .rotation_period_msgs = *period_msgs,
                                       .only_verified_devices = only_verified->as_bool()},
                          .shared_with = std::move(*shared),
                          .withheld_from = std::move(*withheld)};
  }();
  if (!record) return std::move(record).error().context("loading the room's outbound key");
  return &outbound.emplace(std::string(room_id), std::move(*record)).first->second;
}

// Writes the whole record through the caller's writer and changes nothing in memory. It has to run
// after every change to the ratchet or the device lists, or a restart would bring back the earlier
// state.
Status OlmMachine::State::persist_outbound(store::Writer& writer, std::string_view room_id,
                                           const OutboundRecord& record) const {
  auto pickle = ZIRK_TRY_CONTEXT("saving the room's outbound key", record.session.pickle(options.pickle_key));
  return crypto_store::put_json(writer, crypto_store::outbound_ns, room_id, current_key,
                                boost::json::object{{"pickle", pickle},
                                                    {"session_id", record.session_id},
                                                    {"created_ms", record.created_ms},
                                                    {"rotation_period_ms", record.settings.rotation_period_ms},
                                                    {"rotation_period_msgs", record.settings.rotation_period_msgs},
                                                    {"only_verified_devices", record.settings.only_verified_devices},
                                                    {"shared_with", devices_json(record.shared_with)},
                                                    {"withheld_from", devices_json(record.withheld_from)}});
}

// Brings the room's outbound session in line with the given users and returns the to-device
// requests that do so. It sorts devices into recipients and withheld ones, rotates the session if
// needed, encrypts the key for devices that lack it, prepares notices for the refused ones, saves
// the record and only then builds the requests. The result is empty when every device is already
// served. It has to succeed before encrypt_room_event can work in a room without a live session.
Result<std::vector<OutgoingRequest>> OlmMachine::State::share_room_key(std::string_view room_id,
                                                                       const std::vector<std::string>& users,
                                                                       const RoomEncryptionSettings& settings) {
  const std::string doing = "sharing the room key of " + std::string(room_id);
  std::vector<const DeviceRecord*> recipients;
  std::set<DeviceKey> recipient_keys;
  std::map<DeviceKey, std::pair<const DeviceRecord*, std::string_view>> withheld;  // device -> code
  // The set removes repeated users, which would otherwise put the same device into `recipients`
  // twice.
  for (const auto& user : std::set<std::string>(users.begin(), users.end())) {
    auto found = devices.find(user);
    // A user with no known devices is passed over without an error, so device lists should be up
    // to date before the call.
    if (found == devices.end()) continue;
    for (const auto& [device_id, record] : found->second) {
      DeviceKey key{user, device_id};
      if (auto code = withheld_code(record, settings.only_verified_devices)) {
        // A withheld device does not enter recipient_keys. If it already had the key, for example
        // because it was blocked after the last share, the subset test below fails and the session
        // is rotated.
        withheld[key] = {&record, *code};
        continue;
      }
      auto sessions = ZIRK_TRY_CONTEXT(doing, sessions_for(record.info.curve25519));
      // Without an Olm session there is no channel to send the key through. The device is neither
      // recipient nor withheld, and since it is not added to shared_with, a later call tries it
      // again.
      if (sessions->empty()) {
        log::info(log_target, "no Olm session to share a room key with",
                  {{"user", user}, {"device", std::string_view(device_id)}});
        continue;
      }
      recipients.push_back(&record);
      recipient_keys.insert(std::move(key));
    }
  }

  auto current = ZIRK_TRY_CONTEXT(doing, outbound_session(room_id));
  OutboundRecord* record = current;
  // Rotation is needed when there is no session, when it has expired, when the settings changed,
  // or when a device that holds the key is no longer a recipient. With shared_with {A, B} and
  // recipients {A}, B has gone and a new session starts. With shared_with {A} and recipients {A,
  // B}, the session stays and B is merely sent the key. std::includes needs both ranges sorted the
  // same way, which the sets provide.
  const bool rotate = !record || expired(*record, now()) ||
                      record->settings.rotation_period_ms != settings.rotation_period_ms ||
                      record->settings.rotation_period_msgs != settings.rotation_period_msgs ||
                      record->settings.only_verified_devices != settings.only_verified_devices ||
                      !std::includes(recipient_keys.begin(), recipient_keys.end(), record->shared_with.begin(),
                                     record->shared_with.end());
  if (rotate) {
    // Every step that can fail comes before the map is changed, so an error while creating the
    // session leaves the old outbound record in place.
    auto session = ZIRK_TRY_CONTEXT(doing, OutboundGroupSession::create());
    auto session_id = session.session_id();
    auto session_key = session.session_key();
    if (!session_id) return std::move(session_id).error().context(doing);
    if (!session_key) return std::move(session_key).error().context(doing);
    // Our own messages must decrypt here too.
    auto own = ZIRK_TRY_CONTEXT(doing, InboundGroupSession::create(*session_key));
    // The inbound copy is made from the fresh key at index 0, so it can decrypt every message of
    // the session. It is stored before the outbound session goes into use; in the other order a
    // failure could leave us sending messages we cannot read.
    ZIRK_TRY_CONTEXT(doing, store_inbound(InboundRecord{.session = std::move(own),
                                                        .room_id = std::string(room_id),
                                                        .session_id = *session_id,
                                                        .sender_key = keys.curve25519,
                                                        .sender = options.user_id,
                                                        .claimed_ed25519 = keys.ed25519}));
    if (record) log::info(log_target, "rotating a room key", {{"room", room_id}});
    // The new record starts with empty shared_with and withheld_from, so the loops below address
    // all recipients and withheld devices again, not just those that are new.
    record = &outbound
                  .insert_or_assign(std::string(room_id), OutboundRecord{.session = std::move(session),
                                                                         .session_id = std::move(*session_id),
                                                                         .created_ms = now(),
                                                                         .settings = settings})
                  .first->second;
  }

  // Taken after a possible rotation, at the ratchet's current index. A device added when the index
  // is 5 can decrypt messages from 5 on, but not 0 to 4.
  auto session_key = ZIRK_TRY_CONTEXT(doing, record->session.session_key());
  const boost::json::object room_key{{"algorithm", megolm_algorithm},
                                     {"room_id", room_id},
                                     {"session_id", record->session_id},
                                     {"session_key", session_key}};
  boost::json::object encrypted_messages;
  for (const auto* device : recipients) {
    DeviceKey key{device->info.user_id, device->info.device_id};
    // After a rotation this skips nobody; otherwise only devices that do not have the session yet
    // get a message.
    if (record->shared_with.contains(key)) continue;
    auto content = ZIRK_TRY_CONTEXT(doing, encrypt_for_device(*device, "m.room_key", room_key));
    // No content means the key could not be encrypted for this device. It stays out of
    // shared_with, so the next call tries it again.
    if (!content) continue;
    auto& by_user = encrypted_messages[key.first];
    // operator[] inserts a null value for a new user. It is made an object once, and the user's
    // further devices are added to the same object.
    if (!by_user.is_object()) by_user = boost::json::object();
    by_user.as_object()[key.second] = std::move(*content);
    record->shared_with.insert(std::move(key));
  }
  boost::json::object withheld_messages;
  for (const auto& [key, entry] : withheld) {
    // Each device gets at most one notice per session; the set starts empty again after a
    // rotation.
    if (record->withheld_from.contains(key)) continue;
    auto& by_user = withheld_messages[key.first];
    if (!by_user.is_object()) by_user = boost::json::object();
    by_user.as_object()[key.second] =
        boost::json::object{{"room_id", room_id},
                            {"algorithm", megolm_algorithm},
                            {"session_id", record->session_id},
                            {"sender_key", keys.curve25519},
                            {"code", entry.second},
                            {"reason", entry.second == "m.blacklisted" ? "You have been blocked by the sender."
                                                                       : "You are not verified by the sender."}};
    record->withheld_from.insert(key);
  }
  // Recorded as shared now: a failed send is retried with the same request (and transaction id) by the caller.
  ZIRK_TRY_CONTEXT(doing, write([&](store::Writer& writer) { return persist_outbound(writer, room_id, *record); }));

  // Holds up to two requests, since keys and notices are different event types and a to-device
  // request carries one type.
  std::vector<OutgoingRequest> requests;
  if (!encrypted_messages.empty())
    requests.push_back(make_request(RequestKind::to_device,
                                    boost::json::object{{"messages", std::move(encrypted_messages)}},
                                    "m.room.encrypted", InFlight{.kind = RequestKind::to_device}));
  if (!withheld_messages.empty())
    requests.push_back(make_request(RequestKind::to_device,
                                    boost::json::object{{"messages", std::move(withheld_messages)}},
                                    "m.room_key.withheld", InFlight{.kind = RequestKind::to_device}));
  return requests;
}

// Encrypts with the room's current session and does not create or rotate one. Callers run
// share_room_key first, and again when this reports that the key must be shared, which also
// happens once the session reaches its time or message limit.
Result<boost::json::object> OlmMachine::State::encrypt_room_event(std::string_view room_id, std::string_view type,
                                                                  const boost::json::object& content) {
  const std::string doing = "encrypting an event for " + std::string(room_id);
  auto record = ZIRK_TRY_CONTEXT(doing, outbound_session(room_id));
  if (!record || expired(*record, now())) return Error("the room key must be shared first").context(doing);
  // The relation stays in the clear, where the server aggregates it and other clients look for it.
  boost::json::object inner = content;
  std::optional<boost::json::value> relation;
  // Moved out of the encrypted copy and put back beside the ciphertext at the end. The caller's
  // content is not touched, as `inner` is a copy.
  if (auto* found = inner.if_contains(relation_key)) {
    relation = std::move(*found);
    inner.erase(relation_key);
  }
  // The room id goes inside the ciphertext, where the server cannot alter it; decrypt_room_event
  // compares it with the room the event arrived in.
  boost::json::object payload{{"type", type}, {"content", std::move(inner)}, {"room_id", room_id}};
  auto ciphertext = ZIRK_TRY_CONTEXT(doing, record->session.encrypt(boost::json::serialize(payload)));
  // Encrypting has advanced the ratchet, so the new state is saved before the ciphertext is handed
  // out. Otherwise a restart could use the same message index for a second event, which receivers
  // refuse as a replay.
  ZIRK_TRY_CONTEXT(doing, write([&](store::Writer& writer) { return persist_outbound(writer, room_id, *record); }));
  boost::json::object encrypted{{"algorithm", megolm_algorithm},
                                {"sender_key", keys.curve25519},
                                {"ciphertext", std::move(ciphertext)},
                                {"session_id", record->session_id},
                                {"device_id", options.device_id}};
  if (relation) encrypted[relation_key] = std::move(*relation);
  return encrypted;
}

// Decrypts one room event and reports who sent it and how far that can be trusted. New message
// indices are added to `pending`, and the caller must pass that list to commit_replay after the
// batch. The order is: check the outer fields, find the session, match the sender, decrypt, check
// the payload's room, check for replay, describe the sender.
Result<DecryptedRoomEvent> OlmMachine::State::decrypt_room_event(std::string_view room_id,
                                                                 const boost::json::object& event,
                                                                 std::vector<PendingReplay>& pending) {
  const json::ObjectRef object(event);
  // Read before the other fields because the id is part of the context of every later error.
  auto event_id = ZIRK_TRY_CONTEXT("decrypting an event", json::get_string(object, "event_id"));
  const std::string doing = "decrypting " + std::string(event_id);
  auto sender = json::get_string(object, "sender");
  auto ts = json::get_int64(object, "origin_server_ts");
  auto content = json::get_object(object, "content");
  if (!sender) return std::move(sender).error().context(doing);
  if (!ts) return std::move(ts).error().context(doing);
  if (!content) return std::move(content).error().context(doing);
  auto algorithm = ZIRK_TRY_CONTEXT(doing, json::get_string(*content, "algorithm"));
  if (algorithm != megolm_algorithm) return Error("unsupported algorithm " + std::string(algorithm)).context(doing);
  auto sender_key = json::get_string(*content, "sender_key");
  auto session_id = json::get_string(*content, "session_id");
  auto ciphertext = json::get_string(*content, "ciphertext");
  if (!sender_key) return std::move(sender_key).error().context(doing);
  if (!session_id) return std::move(session_id).error().context(doing);
  if (!ciphertext) return std::move(ciphertext).error().context(doing);

  // Sessions are kept by room and sender key, so a key from another room or another sender finds nothing here.
  auto found = ZIRK_TRY_CONTEXT(doing, inbound_session(room_id, *sender_key, *session_id));
  InboundRecord* record = found;
  if (!record) return Error("no room key for session " + std::string(*session_id)).context(doing);
  // An empty sender marks a session whose original user is unknown, as with forwarded keys, and
  // only then is this check left out.
  if (!record->sender.empty() && record->sender != *sender)
    return Error("the room key came from another user than the event's sender").context(doing);
  auto plaintext = ZIRK_TRY_CONTEXT(doing, record->session.decrypt(*ciphertext));

  // The plaintext is written by another user, so nesting is bounded and duplicate keys are
  // refused, which leaves no doubt about which of two values counts.
  auto parsed = json::parse(plaintext.plaintext, {.max_depth = 64, .reject_duplicate_keys = true});
  if (!parsed) return std::move(parsed).error().context("reading the decrypted payload").context(doing);
  auto payload = ZIRK_TRY_CONTEXT(doing, json::as_object(*parsed, "payload"));
  auto inner_room = json::get_string(payload, "room_id");
  auto inner_type = json::get_string(payload, "type");
  auto inner_content = json::get_object(payload, "content");
  if (!inner_room) return std::move(inner_room).error().context(doing);
  if (!inner_type) return std::move(inner_type).error().context(doing);
  if (!inner_content) return std::move(inner_content).error().context(doing);
  // Ties the ciphertext to its room: an event copied into another room fails here even if a
  // session is found for it.
  if (*inner_room != room_id) return Error("the payload belongs to another room").context(doing);

  const auto replay_group = inbound_id(*sender_key, *session_id);
  const auto index = plaintext.message_index;
  // Memory is asked first and the store only on a miss, because trim can remove entries from
  // memory that are still stored.
  const ReplayEntry* known = replay.find(replay_group, index);
  if (!known) {
    auto stored = ZIRK_TRY_CONTEXT(
        doing, crypto_store::get_json(*options.store, crypto_store::replay_ns, replay_group, std::to_string(index)));
    if (stored) {
      const auto* stored_object = stored->if_object();
      auto stored_event = stored_object ? stored_string(*stored_object, "event_id") : Error("not an object");
      auto stored_ts = stored_object ? stored_int(*stored_object, "origin_server_ts") : Error("not an object");
      if (!stored_event || !stored_ts) return Error("a stored replay entry is damaged").context(doing);
      replay.insert(replay_group, index, ReplayEntry{std::string(*stored_event), *stored_ts});
      // Looked up again so that `known` points at the entry in the table and not at the temporary
      // just inserted.
      known = replay.find(replay_group, index);
    }
  }
  if (known) {
    // The same event may be decrypted repeatedly, so a known index is fine when both event id and
    // timestamp match. If index 7 was used by event A, then event B at index 7 is refused, and so
    // is A with a changed timestamp.
    if (known->event_id != event_id || known->origin_server_ts != *ts)
      return Error("message index " + std::to_string(index) + " was already used by another event").context(doing);
  } else {
    // Taken at once so that a later event of the same batch is checked against it; written with the batch, and
    // not trimmed from memory before then.
    replay.insert(replay_group, index, ReplayEntry{std::string(event_id), *ts});
    pending.push_back(PendingReplay{replay_group, index, ReplayEntry{std::string(event_id), *ts}});
  }

  EncryptionInfo info{.sender = std::string(*sender),
                      .sender_curve25519 = std::string(*sender_key),
                      .sender_claimed_ed25519 = record->claimed_ed25519,
                      .forwarded = record->forwarded};
  // The device is looked up by both the event's sender and the Curve25519 key, so a key that
  // belongs to another user's device gives no match and the device fields keep their defaults.
  if (const auto* device = device_by_curve25519(*sender, *sender_key)) {
    info.sender_device = device->info.device_id;
    // Compares the Ed25519 key claimed when the room key arrived with the one on the device's
    // record. The result is a flag of its own, and device_verified does not include it, so callers
    // have to look at both.
    info.sender_key_matches_device = device->info.ed25519 == record->claimed_ed25519;
    info.device_trust = device->info.trust;
    info.device_verified = trust_of(*device).is_verified();
  } else if (*sender == options.user_id && *sender_key == keys.curve25519) {
    // Our own device may be absent from the known devices. It is recognised by user id and
    // Curve25519 key together and counts as verified.
    info.sender_device = options.device_id;
    info.sender_key_matches_device = record->claimed_ed25519 == keys.ed25519;
    info.device_trust = LocalTrust::verified;
    info.device_verified = true;
  }
  // The clear relation is the one the server acts on; one inside the payload counts only when there is none outside
  // (events we sent before relations moved out).
  boost::json::object clear_content = inner_content->object();
  if (const auto* relation = content->object().if_contains(relation_key); relation && relation->is_object())
    clear_content[relation_key] = *relation;
  return DecryptedRoomEvent{
      .type = std::string(*inner_type), .content = std::move(clear_content), .info = std::move(info)};
}

// Writes the replay entries gathered by decrypt_room_event for one batch and then lets the table
// shrink. The entries are already in memory, so success only needs the trim.
Status OlmMachine::State::commit_replay(const std::vector<PendingReplay>& pending) {
  if (pending.empty()) {
    // Trimmed even with nothing to write, because lookups may have loaded entries from the store
    // into memory.
    replay.trim();
    return {};
  }
  // All entries go through a single write, and the first failing put ends it with that error.
  auto saved = write([&](store::Writer& writer) -> Status {
    for (const auto& entry : pending) {
      auto done = crypto_store::put_json(
          writer, crypto_store::replay_ns, entry.group, std::to_string(entry.index),
          boost::json::object{{"event_id", entry.entry.event_id}, {"origin_server_ts", entry.entry.origin_server_ts}});
      if (!done) return done;
    }
    return {};
  });
  if (!saved) {
    // Not kept: the indices count as unseen, as they are in the store.
    for (const auto& entry : pending)
      replay.erase(entry.group, entry.index);
    replay.trim();
    return std::move(saved).context("saving the replay table");
  }
  replay.trim();
  return {};
}

}  // namespace zirk::matrix::crypto
