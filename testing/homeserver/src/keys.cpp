// End-to-end encryption support: device and one-time keys, cross-signing, to-device messages and key backup.

#include "base/try.hpp"
#include "routes.hpp"

namespace zirk::homeserver {

namespace {

// Takes the part before the first colon: "signed_curve25519:AAAB" gives "signed_curve25519".
// Without a colon, find returns npos and the whole id comes back.
std::string algorithm_of(const std::string& key_id) {
  return key_id.substr(0, key_id.find(':'));
}

// Starts from an explicit zero so that signed_curve25519 is reported even when the device has run
// out. Two signed_curve25519 keys and one of algorithm "x" give {"signed_curve25519": 2, "x": 1}.
boost::json::object key_counts(const Device& device) {
  boost::json::object counts{{"signed_curve25519", 0}};
  for (const auto& [key_id, key] : device.one_time_keys) {
    std::string algorithm = algorithm_of(key_id);
    // The right side of an assignment is evaluated first, so contains() runs before the left
    // operator[] inserts a null member for a new algorithm.
    counts[algorithm] = counts.contains(algorithm) ? counts[algorithm].as_int64() + 1 : 1;
  }
  return counts;
}

// Compares the owner named inside the key with the caller and requires a 'keys' object, which may
// be empty. `what` is the field name and prefixes the error text.
Status check_owned_key(const boost::json::object& key, const std::string& user_id, const char* what) {
  auto owner = ZIRK_TRY_CONTEXT(what, get_string(key, "user_id"));
  if (owner != user_id) return api_error(400, "M_INVALID_PARAM", std::string(what) + " is for another user");
  auto keys = ZIRK_TRY(opt_object(key, "keys"));
  if (!keys) return api_error(400, "M_MISSING_PARAM", std::string(what) + " has no 'keys'");
  return {};
}

// Merges the signatures `signer` made in `signed_object` into `stored`.
void merge_signatures(boost::json::object& stored, const boost::json::object& signed_object,
                      const std::string& signer) {
  // Both early returns come before the first write, so an upload without usable signatures leaves
  // `stored` as it was.
  auto incoming = signed_object.find("signatures");
  if (incoming == signed_object.end() || !incoming->value().is_object()) return;
  // Just the signer's own entry is taken; signatures listed under other users are ignored, so a
  // caller cannot add one in someone else's name.
  auto by_signer = incoming->value().as_object().find(signer);
  if (by_signer == incoming->value().as_object().end() || !by_signer->value().is_object()) return;
  // operator[] inserts null for a missing member, which the next line turns into an object. The
  // same pattern follows one level down for the signer.
  auto& signatures = stored["signatures"];
  if (!signatures.is_object()) signatures = boost::json::object();
  auto& mine = signatures.as_object()[signer];
  if (!mine.is_object()) mine = boost::json::object();
  // Merging goes by key id: a signature with a known id replaces the stored one, and the signer's
  // other signatures stay.
  for (const auto& [key_id, signature] : by_signer->value().as_object())
    mine.as_object()[key_id] = signature;
}

// The public key of a cross-signing key object, the id clients use for it in signature uploads.
std::string public_key_of(const boost::json::object& key) {
  // The value of the first entry is used, not its name: {"ed25519:abc": "abc"} gives "abc". An
  // empty string means no usable key was found.
  auto keys = key.find("keys");
  if (keys == key.end() || !keys->value().is_object() || keys->value().as_object().empty()) return {};
  const auto& first = *keys->value().as_object().begin();
  return first.value().is_string() ? std::string(first.value().as_string()) : std::string();
}

}  // namespace

// Handles device keys, one-time keys and fallback keys as three optional parts and answers with
// the remaining one-time key counts. An empty body therefore changes nothing and simply asks for
// the counts.
Response keys_upload(Context& context) {
  State& state = context.state;
  HS_TRY(body, json_body(context.request));
  HS_TRY(device_keys, opt_object(body, "device_keys"));
  HS_TRY(one_time_keys, opt_object(body, "one_time_keys"));
  HS_TRY(fallback_keys, opt_object(body, "fallback_keys"));
  Device& device = context.device();
  if (device_keys) {
    HS_CHECK(check_owned_key(*device_keys, context.user_id, "device_keys"));
    HS_TRY(device_id, get_string(*device_keys, "device_id"));
    if (device_id != context.device_id) {
      return error_response(api_error(400, "M_INVALID_PARAM", "device_keys are for another device"));
    }
    // Uploading identical keys again leaves keys_stream alone, so a repeat does not look like a
    // change of the user's keys.
    if (!device.keys || *device.keys != *device_keys) {
      device.keys = std::move(*device_keys);
      context.user().keys_stream = state.bump();
    }
  }
  if (one_time_keys) {
    // The whole batch is checked before any of it is stored, so one bad id or conflict keeps out
    // all the one-time keys of this request.
    for (const auto& [key_id, key] : *one_time_keys) {
      if (key_id.find(':') == boost::json::string_view::npos) {
        return error_response(api_error(400, "M_INVALID_PARAM", "One-time key ids are algorithm:id"));
      }
      auto existing = device.one_time_keys.find(std::string(key_id));
      // An id already held with equal content passes, which lets a client repeat an upload. The
      // same id with different content is refused, since overwriting would swap a published key.
      if (existing != device.one_time_keys.end() && existing->second != key) {
        return error_response(
            api_error(400, "M_INVALID_PARAM", "One-time key " + std::string(key_id) + " already exists"));
      }
    }
    for (const auto& [key_id, key] : *one_time_keys)
      device.one_time_keys[std::string(key_id)] = key;
    state.bump();
  }
  // A non-empty object replaces the whole fallback set, whatever the algorithms. An empty one
  // keeps the present keys.
  if (fallback_keys && !fallback_keys->empty()) {
    device.fallback_keys.clear();
    for (const auto& [key_id, key] : *fallback_keys)
      device.fallback_keys[std::string(key_id)] = key;
    // The new keys have not been handed out yet, so the mark set by keys_claim is cleared.
    device.fallback_used = false;
    state.bump();
  }
  return ok(boost::json::object{{"one_time_key_counts", key_counts(device)}});
}

// Collects device and cross-signing keys for the requested users. Unknown users are left out of
// the answer without an error, while a known user with no matching devices gets an empty object.
Response keys_query(Context& context) {
  State& state = context.state;
  HS_TRY(body, json_body(context.request));
  HS_TRY(wanted, opt_object(body, "device_keys"));
  if (!wanted) return error_response(api_error(400, "M_MISSING_PARAM", "Missing 'device_keys'"));
  boost::json::object device_keys;
  boost::json::object master_keys;
  boost::json::object self_signing_keys;
  boost::json::object user_signing_keys;
  for (const auto& [user_key, devices_value] : *wanted) {
    std::string user_id(user_key);
    if (!devices_value.is_array()) return error_response(api_error(400, "M_BAD_JSON", "Device lists must be arrays"));
    // An empty set stands for all devices: {"@a:x": []} asks for every device of that user, ["D1"]
    // for D1 alone.
    std::set<std::string> only;
    for (const auto& id : devices_value.as_array()) {
      if (!id.is_string()) return error_response(api_error(400, "M_BAD_JSON", "Device ids must be strings"));
      only.emplace(id.as_string());
    }
    auto user = state.users.find(user_id);
    if (user == state.users.end()) continue;
    boost::json::object devices;
    for (const auto& [id, device] : user->second.devices) {
      if (!device.keys || (!only.empty() && !only.contains(id))) continue;
      // Works on a copy, so the display name goes into the answer alone. Adding it to the stored
      // keys would make the comparison in keys_upload see a change on each repeated upload.
      boost::json::object keys = *device.keys;
      if (!device.display_name.empty()) {
        keys["unsigned"] = boost::json::object{{"device_display_name", device.display_name}};
      }
      devices[id] = std::move(keys);
    }
    device_keys[user_id] = std::move(devices);
    if (user->second.master_key) master_keys[user_id] = *user->second.master_key;
    if (user->second.self_signing_key) self_signing_keys[user_id] = *user->second.self_signing_key;
    // The user-signing key is shown to its owner alone, whereas the master and self-signing keys
    // go to anyone who asks.
    if (user_id == context.user_id && user->second.user_signing_key) {
      user_signing_keys[user_id] = *user->second.user_signing_key;
    }
  }
  return ok(boost::json::object{{"device_keys", std::move(device_keys)},
                                {"master_keys", std::move(master_keys)},
                                {"self_signing_keys", std::move(self_signing_keys)},
                                {"user_signing_keys", std::move(user_signing_keys)},
                                {"failures", boost::json::object()}});
}

// Hands out one key per requested device. A one-time key is removed as it is given; when none of
// the algorithm is left, a fallback key is given and kept. With one-time key A and fallback F, the
// first claim gets A and later ones get F.
Response keys_claim(Context& context) {
  State& state = context.state;
  HS_TRY(body, json_body(context.request));
  HS_TRY(wanted, opt_object(body, "one_time_keys"));
  if (!wanted) return error_response(api_error(400, "M_MISSING_PARAM", "Missing 'one_time_keys'"));
  boost::json::object claimed;
  for (const auto& [user_key, devices_value] : *wanted) {
    if (!devices_value.is_object()) return error_response(api_error(400, "M_BAD_JSON", "Claims must be objects"));
    auto user = state.users.find(std::string(user_key));
    boost::json::object per_user;
    for (const auto& [device_key, algorithm_value] : devices_value.as_object()) {
      if (!algorithm_value.is_string())
        return error_response(api_error(400, "M_BAD_JSON", "Algorithms must be strings"));
      // The type check above comes first, so a malformed claim is an error even when it names an
      // unknown user. Unknown users and devices are just missing from the answer.
      if (user == state.users.end()) continue;
      auto device = user->second.devices.find(std::string(device_key));
      if (device == user->second.devices.end()) continue;
      std::string algorithm(algorithm_value.as_string());
      boost::json::object key;
      auto& otks = device->second.one_time_keys;
      auto otk = std::find_if(otks.begin(), otks.end(),
                              [&](const auto& entry) { return algorithm_of(entry.first) == algorithm; });
      if (otk != otks.end()) {
        key[otk->first] = otk->second;
        otks.erase(otk);
      } else {
        // This loop runs when no one-time key matched. The key stays in place for further claims,
        // and fallback_used records that it has been given out.
        for (const auto& [key_id, fallback] : device->second.fallback_keys) {
          if (algorithm_of(key_id) != algorithm) continue;
          key[key_id] = fallback;
          device->second.fallback_used = true;
          break;
        }
      }
      if (!key.empty()) per_user[device_key] = std::move(key);
    }
    if (!per_user.empty()) claimed[user_key] = std::move(per_user);
  }
  state.bump();
  return ok(boost::json::object{{"one_time_keys", std::move(claimed)}, {"failures", boost::json::object()}});
}

Response keys_changes(Context& context) {
  auto from = context.request.query_param("from");
  auto to = context.request.query_param("to");
  if (!from || !to) return error_response(api_error(400, "M_MISSING_PARAM", "Missing 'from' or 'to'"));
  // Accepts 's' followed by 1 to 15 digits, so "s42" gives 42 while "s" and "42" are refused. The
  // length limit keeps the value below 10^15, so the multiplication cannot overflow an int64.
  auto parse = [](const std::string& token) -> std::optional<std::int64_t> {
    if (token.size() < 2 || token.size() > 16 || token[0] != 's') return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = 1; i < token.size(); ++i) {
      if (token[i] < '0' || token[i] > '9') return std::nullopt;
      value = value * 10 + (token[i] - '0');
    }
    return value;
  };
  auto from_value = parse(*from);
  auto to_value = parse(*to);
  if (!from_value || !to_value) return error_response(api_error(400, "M_INVALID_PARAM", "Invalid token"));
  DeviceListChanges changes = context.state.device_list_changes(context.user_id, *from_value, *to_value);
  boost::json::array changed;
  boost::json::array left;
  for (const auto& id : changes.changed)
    changed.emplace_back(id);
  for (const auto& id : changes.left)
    left.emplace_back(id);
  return ok(boost::json::object{{"changed", std::move(changed)}, {"left", std::move(left)}});
}

// Puts messages into the inboxes of the addressed devices, once per transaction. args[0] is the
// event type and args[1] completes the key that identifies a repeat.
Response send_to_device(Context& context) {
  State& state = context.state;
  HS_TRY(body, json_body(context.request));
  HS_TRY(messages, opt_object(body, "messages"));
  if (!messages) return error_response(api_error(400, "M_MISSING_PARAM", "Missing 'messages'"));
  Device& sender = context.device();
  // The newline keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would give
  // the same key.
  std::string txn_key = context.args[0] + "\n" + context.args[1];
  // A repeat is answered as a success without delivering again, and its messages are not compared
  // with the earlier ones.
  if (sender.sent_to_device.contains(txn_key)) return ok();
  // All messages are checked before the first delivery. Failing halfway would leave some delivered
  // with no transaction recorded, and a retry would deliver those twice.
  for (const auto& [user_key, devices_value] : *messages) {
    if (!devices_value.is_object()) return error_response(api_error(400, "M_BAD_JSON", "Messages must be objects"));
    for (const auto& [device_key, content] : devices_value.as_object()) {
      if (!content.is_object()) return error_response(api_error(400, "M_BAD_JSON", "Message contents must be objects"));
    }
  }
  for (const auto& [user_key, devices_value] : *messages) {
    auto user = state.users.find(std::string(user_key));
    if (user == state.users.end()) continue;
    for (const auto& [device_key, content] : devices_value.as_object()) {
      boost::json::object event{{"type", context.args[0]}, {"sender", context.user_id}, {"content", content}};
      for (auto& [id, device] : user->second.devices) {
        // "*" reaches all of the user's devices, including the sending one when users address
        // themselves. An unknown device id matches nothing and is dropped silently.
        if (device_key == "*" || device_key == id) device.inbox.push_back(ToDeviceMessage{event, std::nullopt});
      }
    }
  }
  // Recorded after the checks and the delivery, so a request refused above can be sent again under
  // the same transaction.
  sender.sent_to_device.insert(txn_key);
  state.bump();
  return ok();
}

Response device_signing_upload(Context& context) {
  State& state = context.state;
  HS_TRY(body, json_body(context.request));
  HS_TRY(master, opt_object(body, "master_key"));
  HS_TRY(self_signing, opt_object(body, "self_signing_key"));
  HS_TRY(user_signing, opt_object(body, "user_signing_key"));
  User& user = context.user();
  // A key missing from the request counts as unchanged. With only a master key M stored, sending M
  // alone needs no authentication, but M plus a self-signing key does, because that key differs
  // from the empty stored one.
  auto same = [](const std::optional<boost::json::object>& given, const std::optional<boost::json::object>& stored) {
    return !given || given == stored;
  };
  // Without a master key on the server, or when the request only repeats the stored keys, no authentication is
  // needed; anything new on top of an existing master key needs it.
  bool needs_auth = user.master_key && !(same(master, user.master_key) && same(self_signing, user.self_signing_key) &&
                                         same(user_signing, user.user_signing_key));
  // Authentication and all the checks below come before the first assignment, so a refused request
  // leaves the three stored keys untouched.
  if (needs_auth) HS_CHECK(require_uia(context, body));
  if (master) HS_CHECK(check_owned_key(*master, context.user_id, "master_key"));
  if (self_signing) HS_CHECK(check_owned_key(*self_signing, context.user_id, "self_signing_key"));
  if (user_signing) HS_CHECK(check_owned_key(*user_signing, context.user_id, "user_signing_key"));
  // The other two keys need a master key, but it may be one already stored or one sent in this
  // same request.
  if (!master && !user.master_key && (self_signing || user_signing)) {
    return error_response(api_error(400, "M_MISSING_PARAM", "Missing 'master_key'"));
  }
  // Keys absent from the request keep their stored values, so a client can replace one without
  // sending the rest.
  if (master) user.master_key = std::move(*master);
  if (self_signing) user.self_signing_key = std::move(*self_signing);
  if (user_signing) user.user_signing_key = std::move(*user_signing);
  user.keys_stream = state.bump();
  return ok();
}

// Adds the caller's signatures to stored device or cross-signing keys. The body is grouped by key
// owner, then by key id. An unknown key is listed under "failures" in a 200 response, and the
// remaining keys are still handled.
Response signatures_upload(Context& context) {
  State& state = context.state;
  HS_TRY(body, json_body(context.request));
  boost::json::object failures;
  for (const auto& [user_key, objects] : body) {
    if (!objects.is_object())
      return error_response(api_error(400, "M_BAD_JSON", "Signed objects must be grouped by user"));
    auto user = state.users.find(std::string(user_key));
    for (const auto& [key_id, signed_value] : objects.as_object()) {
      // The init-captures are there because C++17 lambdas cannot capture structured bindings
      // directly.
      auto fail = [&failures, &user_key = user_key, &key_id = key_id](const std::string& message) {
        auto& per_user = failures[user_key];
        if (!per_user.is_object()) per_user = boost::json::object();
        per_user.as_object()[key_id] = boost::json::object{{"errcode", "M_INVALID_SIGNATURE"}, {"error", message}};
      };
      if (!signed_value.is_object() || user == state.users.end()) {
        fail("Unknown key");
        continue;
      }
      const boost::json::object& signed_object = signed_value.as_object();
      boost::json::object* target = nullptr;
      // The id is tried as a device id first. If no such device has uploaded keys, it is compared
      // with the public keys of the three cross-signing keys.
      if (auto device = user->second.devices.find(std::string(key_id));
          device != user->second.devices.end() && device->second.keys) {
        target = &*device->second.keys;
      } else {
        for (auto* key : {&user->second.master_key, &user->second.self_signing_key, &user->second.user_signing_key}) {
          if (*key && public_key_of(**key) == key_id) target = &**key;
        }
      }
      if (!target) {
        fail("Unknown key");
        continue;
      }
      // `target` points into the stored user, so this edits the key in place. The signer is the
      // caller, who need not be the key's owner.
      merge_signatures(*target, signed_object, context.user_id);
      // The stream position moves for the owner of the signed key, not for the signer, because it
      // is the owner's keys that now look different.
      user->second.keys_stream = state.bump();
    }
  }
  return ok(boost::json::object{{"failures", std::move(failures)}});
}

namespace {

// Scans from the newest backup back to the first one not deleted. With versions 1, 2 and 3 and 3
// deleted, 2 is current again. Null means no live backup is left.
BackupVersion* current_backup(User& user) {
  for (auto it = user.backups.rbegin(); it != user.backups.rend(); ++it) {
    if (!it->deleted) return &*it;
  }
  return nullptr;
}

// Deleted versions are treated as unknown. Versions compare as text, so "01" does not find "1".
// The pointer refers to the stored record, which callers change directly.
BackupVersion* backup_version(User& user, const std::string& version) {
  for (auto& backup : user.backups) {
    if (!backup.deleted && backup.version == version) return &backup;
  }
  return nullptr;
}

// Adds up sessions over all rooms: rooms with 2 and 3 sessions give 5.
std::size_t key_count(const BackupVersion& backup) {
  std::size_t count = 0;
  for (const auto& [room, sessions] : backup.keys)
    count += sessions.size();
  return count;
}

boost::json::object backup_json(const BackupVersion& backup) {
  return boost::json::object{{"algorithm", backup.algorithm},
                             {"auth_data", backup.auth_data},
                             {"count", key_count(backup)},
                             {"etag", std::to_string(backup.etag)},
                             {"version", backup.version}};
}

boost::json::object etag_and_count(const BackupVersion& backup) {
  return boost::json::object{{"etag", std::to_string(backup.etag)}, {"count", key_count(backup)}};
}

// A missing or non-integer field gives INT64_MAX, which makes it lose under better_key's rule that
// lower is better.
std::int64_t int_field(const boost::json::object& key, std::string_view name) {
  auto it = key.find(name);
  return it != key.end() && it->value().is_int64() ? it->value().as_int64() : INT64_MAX;
}

bool bool_field(const boost::json::object& key, std::string_view name) {
  auto it = key.find(name);
  return it != key.end() && it->value().is_bool() && it->value().as_bool();
}

// Whether `incoming` should replace `existing`: a verified key beats an unverified one, then a lower first message
// index, then a lower forwarding count.
bool better_key(const boost::json::object& incoming, const boost::json::object& existing) {
  // An incoming verified key with index 5 replaces an unverified one with index 0, because the
  // later fields matter only when the verified flags agree.
  bool incoming_verified = bool_field(incoming, "is_verified");
  bool existing_verified = bool_field(existing, "is_verified");
  if (incoming_verified != existing_verified) return incoming_verified;
  std::int64_t incoming_index = int_field(incoming, "first_message_index");
  std::int64_t existing_index = int_field(existing, "first_message_index");
  if (incoming_index != existing_index) return incoming_index < existing_index;
  // The comparison is strict, so a key equal in all three fields does not replace the stored one,
  // and uploading it again leaves the etag alone.
  return int_field(incoming, "forwarded_count") < int_field(existing, "forwarded_count");
}

// Requires the three fields that better_key ranks by, plus session_data. Since backup_keys_put
// runs this on each key before storing it, the defaults of int_field and bool_field do not come
// into play there.
Status check_key_data(const boost::json::value& value) {
  if (!value.is_object()) return api_error(400, "M_BAD_JSON", "Key data must be an object");
  const auto& key = value.as_object();
  for (const char* field : {"first_message_index", "forwarded_count"}) {
    auto it = key.find(field);
    if (it == key.end()) return api_error(400, "M_MISSING_PARAM", std::string("Missing '") + field + "'");
    if (!it->value().is_int64()) return api_error(400, "M_BAD_JSON", std::string("'") + field + "' must be an integer");
  }
  auto verified = key.find("is_verified");
  if (verified == key.end()) return api_error(400, "M_MISSING_PARAM", "Missing 'is_verified'");
  if (!verified->value().is_bool()) return api_error(400, "M_BAD_JSON", "'is_verified' must be a boolean");
  auto session_data = key.find("session_data");
  if (session_data == key.end()) return api_error(400, "M_MISSING_PARAM", "Missing 'session_data'");
  if (!session_data->value().is_object()) return api_error(400, "M_BAD_JSON", "'session_data' must be an object");
  return {};
}

// The backup a keys request names with ?version=, which must be the current one for writes.
Result<BackupVersion*> keys_backup(Context& context, bool writing, std::optional<Response>& refusal) {
  // There are two ways to fail. A missing or unknown version returns an Error, but a write to an
  // outdated version fills `refusal` and still returns the backup, so writing callers must test
  // `refusal` before using it. The separate response lets the 403 carry current_version.
  auto version = context.request.query_param("version");
  if (!version) return api_error(400, "M_MISSING_PARAM", "Missing 'version'");
  User& user = context.user();
  BackupVersion* backup = backup_version(user, *version);
  if (!backup) return api_error(404, "M_NOT_FOUND", "Unknown backup version");
  BackupVersion* current = current_backup(user);
  // Both pointers refer to entries of the same list, so comparing addresses is enough. With live
  // versions 1 and 2, reading from 1 works, while writing to it is refused with current_version
  // "2".
  if (writing && backup != current) {
    refusal = json_response(403, boost::json::object{{"errcode", "M_WRONG_ROOM_KEYS_VERSION"},
                                                     {"error", "Wrong backup version."},
                                                     {"current_version", current ? current->version : ""}});
  }
  return backup;
}

}  // namespace

Response backup_create(Context& context) {
  HS_TRY(body, json_body(context.request));
  HS_TRY(algorithm, get_string(body, "algorithm"));
  HS_TRY(auth_data, opt_object(body, "auth_data"));
  if (!auth_data) return error_response(api_error(400, "M_MISSING_PARAM", "Missing 'auth_data'"));
  User& user = context.user();
  BackupVersion backup;
  // Deleted backups stay in the list, so its size keeps growing and numbers are not reused: after
  // creating 1 and 2 and deleting 2, the next is 3.
  backup.version = std::to_string(user.backups.size() + 1);
  backup.algorithm = algorithm;
  backup.auth_data = std::move(*auth_data);
  user.backups.push_back(std::move(backup));
  context.state.bump();
  // `backup` has been moved from by now, so the version is read from the stored entry.
  return ok(boost::json::object{{"version", user.backups.back().version}});
}

Response backup_current(Context& context) {
  BackupVersion* backup = current_backup(context.user());
  if (!backup) return error_response(api_error(404, "M_NOT_FOUND", "No current backup version"));
  return ok(backup_json(*backup));
}

Response backup_get(Context& context) {
  BackupVersion* backup = backup_version(context.user(), context.args[0]);
  if (!backup) return error_response(api_error(404, "M_NOT_FOUND", "Unknown backup version"));
  return ok(backup_json(*backup));
}

// Replaces auth_data alone; stored keys and etag stay as they are. The version is looked up before
// the body is read, so an unknown one gives 404 even with a malformed body.
Response backup_update(Context& context) {
  BackupVersion* backup = backup_version(context.user(), context.args[0]);
  if (!backup) return error_response(api_error(404, "M_NOT_FOUND", "Unknown backup version"));
  HS_TRY(body, json_body(context.request));
  HS_TRY(algorithm, get_string(body, "algorithm"));
  HS_TRY(auth_data, opt_object(body, "auth_data"));
  HS_TRY(version, opt_string(body, "version"));
  if (!auth_data) return error_response(api_error(400, "M_MISSING_PARAM", "Missing 'auth_data'"));
  // The algorithm is fixed when the backup is created. The request must repeat it and cannot
  // change it.
  if (algorithm != backup->algorithm) return error_response(api_error(400, "M_INVALID_PARAM", "Algorithm differs"));
  if (version && *version != backup->version) {
    return error_response(api_error(400, "M_INVALID_PARAM", "Version differs from the path"));
  }
  backup->auth_data = std::move(*auth_data);
  return ok();
}

Response backup_delete(Context& context) {
  BackupVersion* backup = backup_version(context.user(), context.args[0]);
  if (!backup) return error_response(api_error(404, "M_NOT_FOUND", "Unknown backup version"));
  // Marks the entry instead of erasing it, because backup_create numbers new versions by the
  // list's size. If this was the current version, the newest remaining live one takes its place.
  backup->deleted = true;
  backup->keys.clear();
  return ok();
}

// Stores keys for many rooms, one room or one session, depending on whether the path gave zero,
// one or two arguments. All input is checked and gathered first, then merged in a single loop, so
// a malformed key leaves the backup unchanged.
Response backup_keys_put(Context& context) {
  std::optional<Response> refusal;
  HS_TRY(backup, keys_backup(context, true, refusal));
  if (refusal) return *refusal;
  HS_TRY(body, json_body(context.request));
  // Normalise the three shapes to room -> session -> key.
  std::map<std::string, std::map<std::string, boost::json::object>> incoming;
  auto add_sessions = [&](const std::string& room_id, const boost::json::value& sessions) -> Status {
    if (!sessions.is_object()) return api_error(400, "M_BAD_JSON", "'sessions' must be an object");
    for (const auto& [session_id, key] : sessions.as_object()) {
      auto checked = check_key_data(key);
      if (!checked) return checked;
      // The room entry is created here, inside the loop, so a room sent with no sessions adds
      // nothing to `incoming` or to the backup.
      incoming[room_id][std::string(session_id)] = key.as_object();
    }
    return {};
  };
  if (context.args.empty()) {
    HS_TRY(rooms, opt_object(body, "rooms"));
    if (!rooms) return error_response(api_error(400, "M_MISSING_PARAM", "Missing 'rooms'"));
    for (const auto& [room_id, room] : *rooms) {
      if (!room.is_object() || !room.as_object().contains("sessions")) {
        return error_response(api_error(400, "M_MISSING_PARAM", "Missing 'sessions'"));
      }
      HS_CHECK(add_sessions(std::string(room_id), room.as_object().at("sessions")));
    }
  } else if (context.args.size() == 1) {
    if (!body.contains("sessions")) return error_response(api_error(400, "M_MISSING_PARAM", "Missing 'sessions'"));
    HS_CHECK(add_sessions(context.args[0], body.at("sessions")));
  } else {
    // In this shape the body is itself the key data, so it is checked whole before being moved
    // into place.
    HS_CHECK(check_key_data(body));
    incoming[context.args[0]][context.args[1]] = std::move(body);
  }
  bool changed = false;
  for (auto& [room_id, sessions] : incoming) {
    for (auto& [session_id, key] : sessions) {
      auto& slot = backup->keys[room_id];
      auto existing = slot.find(session_id);
      // A stored key gives way only to a better one. A worse key is skipped without an error, and
      // the caller still gets a 200.
      if (existing == slot.end() || better_key(key, existing->second)) {
        slot[session_id] = std::move(key);
        changed = true;
      }
    }
  }
  // The etag moves once per request, and only if a key was stored, so an unchanged etag tells a
  // client that this upload altered nothing.
  if (changed) backup->etag = context.state.bump();
  return ok(etag_and_count(*backup));
}

Response backup_keys_get(Context& context) {
  std::optional<Response> refusal;
  // `refusal` needs no test here, since keys_backup fills it for writes alone; older live versions
  // can still be read.
  HS_TRY(backup, keys_backup(context, false, refusal));
  auto sessions_json = [](const std::map<std::string, boost::json::object>& sessions) {
    boost::json::object out;
    for (const auto& [id, key] : sessions)
      out[id] = key;
    return out;
  };
  if (context.args.empty()) {
    boost::json::object rooms;
    for (const auto& [room_id, sessions] : backup->keys) {
      rooms[room_id] = boost::json::object{{"sessions", sessions_json(sessions)}};
    }
    return ok(boost::json::object{{"rooms", std::move(rooms)}});
  }
  auto room = backup->keys.find(context.args[0]);
  // An unknown room gives an empty "sessions" object with status 200, whereas an unknown single
  // session ends in the 404 below.
  if (context.args.size() == 1) {
    return ok(boost::json::object{
        {"sessions", room == backup->keys.end() ? boost::json::object() : sessions_json(room->second)}});
  }
  if (room != backup->keys.end()) {
    if (auto key = room->second.find(context.args[1]); key != room->second.end()) return ok(key->second);
  }
  return error_response(api_error(404, "M_NOT_FOUND", "No key for that session"));
}

Response backup_keys_delete(Context& context) {
  std::optional<Response> refusal;
  HS_TRY(backup, keys_backup(context, true, refusal));
  if (refusal) return *refusal;
  // Counting before and after shows whether anything was really removed. Deleting an unknown room
  // or session succeeds and keeps the etag.
  std::size_t before = key_count(*backup);
  if (context.args.empty()) {
    backup->keys.clear();
  } else if (context.args.size() == 1) {
    backup->keys.erase(context.args[0]);
  } else if (auto room = backup->keys.find(context.args[0]); room != backup->keys.end()) {
    room->second.erase(context.args[1]);
  }
  if (key_count(*backup) != before) backup->etag = context.state.bump();
  return ok(etag_and_count(*backup));
}

}  // namespace zirk::homeserver
