// Device tracking: which users' devices we need, queries for the ones marked dirty, and the checks every device's
// keys pass before the machine uses them for anything.
#include <string>
#include <utility>

#include <boost/json/array.hpp>

#include "../state.hpp"
#include "../store/crypto_store.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "matrix/crypto/olm/signatures.hpp"

namespace zirk::matrix::crypto {
namespace {

// The device keys of `device_id` of `user_id` as found at that place in a query response: they must name the same
// user and device and carry the device's own valid signature.
Result<DeviceRecord> check_device_keys(std::string_view user_id, std::string_view device_id,
                                       const boost::json::value& value) {
  auto object = ZIRK_TRY(json::as_object(value, ""));
  auto user = ZIRK_TRY(json::get_string(object, "user_id"));
  auto device = ZIRK_TRY(json::get_string(object, "device_id"));
  // Without this check, validly signed keys of one device could be filed under another device's
  // id.
  if (user != user_id || device != device_id) return Error("the keys name another user or device");
  auto keys = ZIRK_TRY(json::get_object(object, "keys"));
  auto curve = ZIRK_TRY(json::get_string(keys, "curve25519:" + std::string(device_id)));
  auto ed = ZIRK_TRY(json::get_string(keys, "ed25519:" + std::string(device_id)));
  // Checked against the Ed25519 key found in the same object. This shows that the holder of that
  // key vouches for the Curve25519 key beside it, but says nothing about who that holder is, so
  // trust is decided elsewhere.
  ZIRK_TRY(verify_json_signature(object.object(), user_id, "ed25519:" + std::string(device_id), ed));
  DeviceRecord record{.info = {.user_id = std::string(user_id),
                               .device_id = std::string(device_id),
                               .curve25519 = std::string(curve),
                               .ed25519 = std::string(ed)},
                      .keys = object.object()};
  // The unsigned part lies outside the signature, so only the display name is taken from it. A
  // missing or odd name does not reject the device.
  if (auto unsigned_part = json::get_optional_object(object, "unsigned"); unsigned_part && *unsigned_part) {
    auto name = json::get_optional_string(**unsigned_part, "device_display_name");
    if (name && *name) record.info.display_name = std::string(**name);
  }
  return record;
}

// Only the dirty flag is stored. Generations serve to match queries with answers while the machine
// runs.
Status persist_tracked(store::Writer& writer, const std::string& user, const TrackedUser& tracked) {
  return crypto_store::put_json(writer, crypto_store::tracked_ns, "", user,
                                boost::json::object{{"dirty", tracked.dirty}});
}

}  // namespace

// These names are also the stored form of a device's trust. Renaming one would make load_devices
// reject the devices saved under the old name.
std::string_view trust_name(LocalTrust trust) {
  switch (trust) {
    case LocalTrust::unset:
      return "unset";
    case LocalTrust::verified:
      return "verified";
    case LocalTrust::blocked:
      return "blocked";
  }
  // Reached only for a value outside the enum, which is then reported as no trust at all.
  return "unset";
}

// Searches through trust_name, so the two directions cannot drift apart. A new level has to be
// added to this list as well, or it could be saved but not read back.
std::optional<LocalTrust> trust_from_name(std::string_view name) {
  for (auto trust : {LocalTrust::unset, LocalTrust::verified, LocalTrust::blocked})
    if (trust_name(trust) == name) return trust;
  return std::nullopt;
}

// Fills the tracked users, their devices and public cross-signing keys, then builds the identities
// from them. One damaged device or key fails the whole load.
Status OlmMachine::State::load_devices() {
  constexpr std::string_view doing = "loading the tracked devices";
  auto loaded = options.store->read([&](const store::Reader& reader) -> Status {
    auto users = ZIRK_TRY(reader.entries(crypto_store::tracked_ns, ""));
    for (const auto& entry : users) {
      auto value = ZIRK_TRY(crypto_store::parse_stored(entry.value, "tracked user"));
      const auto* dirty = value.is_object() ? value.as_object().if_contains("dirty") : nullptr;
      // Dirty is the fallback: a missing or malformed flag costs one extra query, while wrongly
      // reading it as clean would keep an outdated device list.
      tracked[entry.key] = TrackedUser{.dirty = !dirty || !dirty->is_bool() || dirty->as_bool()};
      auto stored = ZIRK_TRY(reader.entries(crypto_store::devices_ns, entry.key));
      for (const auto& device_entry : stored) {
        auto device_value = crypto_store::parse_stored(device_entry.value, "device");
        if (!device_value || !device_value->is_object()) return Error("a stored device is damaged");
        const auto& object = device_value->as_object();
        const auto* keys = object.if_contains("keys");
        const auto* trust = object.if_contains("trust");
        if (!keys || !trust || !trust->is_string()) return Error("a stored device is damaged");
        // The stored keys passed these checks when they arrived; checking again catches a damaged store.
        auto record =
            ZIRK_TRY_CONTEXT("reading a stored device", check_device_keys(entry.key, device_entry.key, *keys));
        auto level = trust_from_name(trust->as_string());
        if (!level) return Error("a stored device has an unknown trust level");
        // check_device_keys knows nothing of trust, so the stored level is put back on the rebuilt
        // record.
        record.info.trust = *level;
        devices[entry.key].emplace(device_entry.key, std::move(record));
      }
      auto cross = ZIRK_TRY(reader.entries(crypto_store::cross_signing_ns, entry.key));
      for (const auto& key_entry : cross) {
        auto key_value = crypto_store::parse_stored(key_entry.value, "cross-signing key");
        if (!key_value || !key_value->is_object()) return Error("a stored cross-signing key is damaged");
        cross_signing[entry.key][key_entry.key] = key_value->as_object();
      }
    }
    return {};
  });
  if (!loaded) return std::move(loaded).context(std::string(doing));
  // Has to follow the read above, because it builds identities from the cross_signing map filled
  // there.
  auto identities_loaded = load_cross_signing();
  if (!identities_loaded) return identities_loaded;
  // We track ourselves too, since our own identity and other devices come from the same queries.
  // On later starts we are already tracked and nothing is written.
  return track_users({options.user_id});
}

// Starts tracking users not yet known and marks them dirty, so the next keys_query_request
// includes them. Users already tracked keep their flag and generation.
Status OlmMachine::State::track_users(const std::vector<std::string>& users) {
  std::vector<std::string> added;
  for (const auto& user : users)
    if (!tracked.contains(user)) added.push_back(user);
  if (added.empty()) return {};
  for (const auto& user : added)
    tracked[user] = TrackedUser{.dirty = true, .generation = ++generation};
  return write([&](store::Writer& writer) -> Status {
           for (const auto& user : added) {
             auto saved = persist_tracked(writer, user, tracked[user]);
             if (!saved) return saved;
           }
           return {};
         })
      .context("tracking users");
}

// Users we do not track are skipped: their devices are not kept, and tracking them later starts
// dirty anyway.
Status OlmMachine::State::mark_dirty(const std::vector<std::string>& users) {
  std::vector<std::string> marked;
  for (const auto& user : users) {
    auto found = tracked.find(user);
    if (found == tracked.end()) continue;
    found->second.dirty = true;
    // A new generation tells a query already under way that its answer may be outdated. If it
    // asked at generation 5 and the user now has 6, on_keys_query_response uses the answer but
    // leaves the user dirty.
    found->second.generation = ++generation;
    marked.push_back(user);
  }
  if (marked.empty()) return {};
  return write([&](store::Writer& writer) -> Status {
           for (const auto& user : marked) {
             auto saved = persist_tracked(writer, user, tracked[user]);
             if (!saved) return saved;
           }
           return {};
         })
      .context("marking device lists changed");
}

Status OlmMachine::State::stop_tracking(const std::vector<std::string>& users) {
  std::vector<std::string> removed;
  for (const auto& user : users) {
    // Our own user is kept whatever the caller lists. `erase` gives 0 for a user who is not
    // tracked, so the unknown and the repeated ones are skipped by the same test.
    if (user == options.user_id || !tracked.erase(user)) continue;
    devices.erase(user);
    cross_signing.erase(user);
    // The pin is not removed along with the rest, so the remembered master key outlasts the
    // tracking.
    identities.erase(user);
    removed.push_back(user);
  }
  if (removed.empty()) return {};
  return write([&](store::Writer& writer) -> Status {
           for (const auto& user : removed) {
             auto done = writer.remove(crypto_store::tracked_ns, "", user);
             // Devices and cross-signing keys are stored in one group per user, so each group goes
             // in one step. A failed removal skips the ones after it and is returned.
             if (done) done = writer.remove_group(crypto_store::devices_ns, user);
             if (done) done = writer.remove_group(crypto_store::cross_signing_ns, user);
             if (!done) return done;
           }
           return {};
         })
      .context("no longer tracking users");
}

// Asks about all dirty users, or gives nothing when there are none. The flags are not cleared
// here, so a lost or failed query is simply repeated by the next call.
std::optional<OutgoingRequest> OlmMachine::State::keys_query_request() {
  InFlight flight{.kind = RequestKind::keys_query};
  boost::json::object users;
  for (const auto& [user, state] : tracked) {
    if (!state.dirty) continue;
    // In a keys query an empty list asks for all of the user's devices.
    users[user] = boost::json::array();
    // The generation at the time of asking travels with the request, so the answer can be checked
    // against later changes.
    flight.queried[user] = state.generation;
  }
  if (users.empty()) return std::nullopt;
  return make_request(RequestKind::keys_query,
                      boost::json::object{{"device_keys", std::move(users)}, {"timeout", 10000}}, {},
                      std::move(flight));
}

// Takes the answer user by user, and only for users that were asked about. Per user it rebuilds
// the device list, refreshes the identity and settles the dirty flag; then everything is saved in
// one write.
Status OlmMachine::State::on_keys_query_response(const InFlight& flight, const boost::json::value& response) {
  constexpr std::string_view doing = "reading the keys query response";
  auto object = ZIRK_TRY_CONTEXT(std::string(doing), json::as_object(response, ""));
  auto device_keys = ZIRK_TRY_CONTEXT(std::string(doing), json::get_optional_object(object, "device_keys"));

  std::vector<std::string> answered;
  for (const auto& [user, asked_generation] : flight.queried) {
    auto found = tracked.find(user);
    // Not tracked any more: whatever came does not matter.
    if (found == tracked.end()) continue;
    const boost::json::value* user_devices = device_keys ? device_keys->object().if_contains(user) : nullptr;
    // A user the server could not answer for stays dirty and is asked about again.
    if (!user_devices || !user_devices->is_object()) continue;

    auto& known = devices[user];
    // Taken before the list is replaced, so that take_identity below still learns which devices
    // were known earlier.
    std::set<std::string> known_ids;
    for (const auto& [device_id, record] : known)
      known_ids.insert(device_id);
    // Built afresh, so devices missing from the answer disappear. With A, B and C known and an
    // answer of A valid, B badly signed and D new, the result is A with fresh keys and its old
    // trust, B as it was, and D; C is gone.
    std::map<std::string, DeviceRecord> updated;
    for (const auto& [device_id, value] : user_devices->as_object()) {
      if (user == options.user_id && device_id == options.device_id) {
        // Not a device to talk to, but the server's copy tells whether our identity signed us.
        own_device_published = value.is_object() ? std::optional(value.get_object()) : std::nullopt;
        continue;
      }
      auto record = check_device_keys(user, device_id, value);
      auto previous = known.find(std::string(device_id));
      if (!record) {
        log::warn(log_target, "ignoring device keys that fail their checks",
                  {{"user", user}, {"device", std::string_view(device_id)}, {"error", record.error().chain_text()}});
        // A bad answer does not remove a device we know: its earlier, checked record is carried
        // over. Moving it out of `known` is fine, as the whole map is replaced after the loop.
        if (previous != known.end()) updated.emplace(previous->first, std::move(previous->second));
        continue;
      }
      if (previous != known.end()) {
        if (previous->second.info.ed25519 != record->info.ed25519 ||
            previous->second.info.curve25519 != record->info.curve25519) {
          // A device id that comes back with other keys is another device pretending to be the first one.
          log::warn(log_target, "ignoring a device whose keys changed",
                    {{"user", user}, {"device", std::string_view(device_id)}});
          updated.emplace(previous->first, std::move(previous->second));
          continue;
        }
        // Local trust is our own decision and not part of the answer. Without this line each query
        // would undo a manual verification.
        record->info.trust = previous->second.info.trust;
      }
      updated.emplace(std::string(device_id), std::move(*record));
    }
    known = std::move(updated);
    // Called after the device list is replaced, so the identity is looked at together with the new
    // devices.
    take_identity(user, &object.object(), known_ids);
    // Cleared only if nobody marked the user again while the query was out.
    if (found->second.generation == asked_generation) found->second.dirty = false;
    answered.push_back(user);
  }
  return write([&](store::Writer& writer) -> Status {
           for (const auto& user : answered) {
             // The old group is removed first, because writing only the current devices would
             // leave the vanished ones in the store.
             auto done = writer.remove_group(crypto_store::devices_ns, user);
             if (!done) return done;
             for (const auto& [id, record] : devices[user]) {
               done = persist_device(writer, record);
               if (!done) return done;
             }
             for (const auto& [kind, key] : cross_signing[user]) {
               done = crypto_store::put_json(writer, crypto_store::cross_signing_ns, user, kind, key);
               if (!done) return done;
             }
             // Saved along with the devices, and the dirty flag after it, so the user is not
             // recorded as up to date before the data that makes it so.
             done = persist_identity(writer, user);
             if (!done) return done;
             done = persist_tracked(writer, user, tracked[user]);
             if (!done) return done;
           }
           return {};
         })
      .context(std::string(doing));
}

// Writes the full key object, signature included, since load_devices runs check_device_keys on it
// again. The shape must match what is read there.
Status OlmMachine::State::persist_device(store::Writer& writer, const DeviceRecord& record) const {
  return crypto_store::put_json(writer, crypto_store::devices_ns, record.info.user_id, record.info.device_id,
                                boost::json::object{{"keys", record.keys}, {"trust", trust_name(record.info.trust)}});
}

// The pointer leads into the device map. It stops being valid when that user's list is replaced by
// a keys query answer or dropped by stop_tracking, so it is for immediate use.
const DeviceRecord* OlmMachine::State::device(std::string_view user_id, std::string_view device_id) const {
  auto user = devices.find(std::string(user_id));
  if (user == devices.end()) return nullptr;
  auto found = user->second.find(std::string(device_id));
  return found == user->second.end() ? nullptr : &found->second;
}

// Finds the device behind an Olm sender key by going through the user's list, as the devices are
// keyed by id. The search stays within one user, so the same key listed by someone else does not
// match. The pointer lasts no longer than the one from `device`.
const DeviceRecord* OlmMachine::State::device_by_curve25519(std::string_view user_id,
                                                            std::string_view curve25519) const {
  auto user = devices.find(std::string(user_id));
  if (user == devices.end()) return nullptr;
  for (const auto& [id, record] : user->second)
    if (record.info.curve25519 == curve25519) return &record;
  return nullptr;
}

}  // namespace zirk::matrix::crypto
