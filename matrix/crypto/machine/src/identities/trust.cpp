// Users' cross-signing identities: the signature chain from the master key down to the devices, first-seen pinning
// of master keys with a record when one changes, and the trust a device gets from all that.
#include <string>
#include <utility>

#include "../state.hpp"
#include "../store/crypto_store.hpp"
#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "matrix/crypto/olm/signatures.hpp"

namespace zirk::matrix::crypto {
namespace {

constexpr std::string_view kinds[] = {"master", "self_signing", "user_signing"};

// The public key of a cross-signing key object of `user_id` meant for `usage`, signed by `signer` (a master key)
// when given.
Result<std::string> check_key(const boost::json::object& key, std::string_view user_id, std::string_view usage,
                              const std::optional<std::string>& signer) {
  const json::ObjectRef object(key);
  auto user = ZIRK_TRY(json::get_string(object, "user_id"));
  if (user != user_id) return Error("the key belongs to " + std::string(user));
  auto usages = ZIRK_TRY(json::get_array(object, "usage"));
  bool meant = false;
  for (const auto& item : usages.array())
    meant = meant || (item.is_string() && item.as_string() == usage);
  if (!meant) return Error("the key is not meant for " + std::string(usage));
  auto keys = ZIRK_TRY(json::get_object(object, "keys"));
  if (keys.object().size() != 1) return Error("the key object must hold exactly one key");
  const auto& [key_id, value] = *keys.object().begin();
  if (!value.is_string() || key_id != "ed25519:" + std::string(value.as_string()))
    return Error("the key's id does not name it");
  std::string public_key(value.as_string());
  auto decoded = base64::decode(public_key);
  if (!decoded || decoded->size() != 32 || public_key.find('=') != std::string::npos)
    return Error("the key is not an Ed25519 key");
  if (signer) {
    ZIRK_TRY_CONTEXT("the master key did not sign it",
                     verify_json_signature(key, user_id, "ed25519:" + *signer, *signer));
  }
  return public_key;
}

// The identity the keys of `user_id` make, checked down from the master key. A self-signing or user-signing key
// that fails its checks fails the whole identity: the server offers a set, and a set with a forged member is forged.
Result<CheckedIdentity> check_identity(std::string_view user_id, bool own,
                                       const std::map<std::string, boost::json::object>& keys) {
  auto master_json = keys.find("master");
  if (master_json == keys.end()) return Error("no master key");
  auto master =
      ZIRK_TRY_CONTEXT("checking the master key", check_key(master_json->second, user_id, "master", std::nullopt));
  CheckedIdentity identity{.master = master, .master_json = master_json->second};
  if (auto found = keys.find("self_signing"); found != keys.end()) {
    auto key =
        ZIRK_TRY_CONTEXT("checking the self-signing key", check_key(found->second, user_id, "self_signing", master));
    identity.self_signing = std::move(key);
  }
  if (auto found = keys.find("user_signing"); own && found != keys.end()) {
    auto key =
        ZIRK_TRY_CONTEXT("checking the user-signing key", check_key(found->second, user_id, "user_signing", master));
    identity.user_signing = std::move(key);
  }
  return identity;
}

bool signed_by(const boost::json::object& object, std::string_view signer_user, const std::string& key) {
  return bool(verify_json_signature(object, signer_user, "ed25519:" + key, key));
}

}  // namespace

void OlmMachine::State::take_identity(const std::string& user, const boost::json::object* response,
                                      const std::set<std::string>& known_devices) {
  const bool own = user == options.user_id;
  std::map<std::string, boost::json::object> offered;
  if (response) {
    for (std::string_view kind : kinds) {
      const auto* section = response->if_contains(std::string(kind) + "_keys");
      const auto* key = section && section->is_object() ? section->as_object().if_contains(user) : nullptr;
      if (key && key->is_object()) offered.emplace(kind, key->as_object());
    }
    // Other users' user-signing keys are not for us to see; a server that sends one anyway does not make them count.
    if (!own) offered.erase("user_signing");
    // Nothing offered keeps what we have.
    if (offered.empty()) return;
  } else {
    auto stored = cross_signing.find(user);
    if (stored == cross_signing.end()) return;
    offered = stored->second;
  }
  auto checked = check_identity(user, own, offered);
  if (!checked) {
    log::warn(log_target, "ignoring cross-signing keys that fail their checks",
              {{"user", user}, {"error", checked.error().chain_text()}});
    return;
  }
  const auto previous = identities.find(user);
  const std::optional<std::string> previous_master =
      previous == identities.end() ? std::nullopt : std::optional(previous->second.master);
  cross_signing[user] = std::move(offered);
  identities[user] = std::move(*checked);
  const auto& identity = identities[user];

  for (auto& [device_id, record] : devices[user])
    record.signed_by_owner = identity.self_signing && signed_by(record.keys, user, *identity.self_signing);

  const bool verified = identity_verified(user);
  auto [pin, first_seen] = pins.try_emplace(user, IdentityPin{.master = identity.master});
  if (verified) {
    // Verifying an identity approves its master key.
    pin->second.master = identity.master;
    pin->second.was_verified = true;
  }
  if (!response) return;
  if (!first_seen && pin->second.master != identity.master && previous_master != identity.master) {
    log::warn(log_target, "a user's master key changed", {{"user", user}});
    identity_changes.push_back(IdentityChange{
        .kind = IdentityChange::Kind::master_key_changed, .user_id = user, .was_verified = pin->second.was_verified});
  }
  if (!previous_master || !verified) return;
  for (const auto& [device_id, record] : devices[user]) {
    if (record.signed_by_owner || known_devices.contains(device_id)) continue;
    log::warn(log_target, "a verified user has a device they did not sign",
              {{"user", user}, {"device", std::string_view(device_id)}});
    identity_changes.push_back(IdentityChange{
        .kind = IdentityChange::Kind::unsigned_device, .user_id = user, .device_id = device_id, .was_verified = true});
  }
}

Status OlmMachine::State::persist_identity(store::Writer& writer, const std::string& user) const {
  auto pin = pins.find(user);
  if (pin == pins.end()) return {};
  return crypto_store::put_json(
      writer, crypto_store::identity_pins_ns, "", user,
      boost::json::object{{"master", pin->second.master}, {"was_verified", pin->second.was_verified}});
}

bool OlmMachine::State::identity_verified(std::string_view user_id) const {
  auto own = identities.find(options.user_id);
  if (own == identities.end()) return false;
  const bool own_verified = (own_cross_signing && own->second.master == own_cross_signing->master.public_key()) ||
                            bool(verify_json_signature(own->second.master_json, options.user_id,
                                                       "ed25519:" + options.device_id, keys.ed25519));
  if (user_id == options.user_id) return own_verified;
  if (!own_verified || !own->second.user_signing) return false;
  auto identity = identities.find(std::string(user_id));
  return identity != identities.end() &&
         signed_by(identity->second.master_json, options.user_id, *own->second.user_signing);
}

bool OlmMachine::State::own_device_cross_signed() const {
  auto identity = identities.find(options.user_id);
  if (!own_device_published || identity == identities.end() || !identity->second.self_signing) return false;
  const auto* published_keys = own_device_published->if_contains("keys");
  const auto* ed25519 = published_keys && published_keys->is_object()
                            ? published_keys->get_object().if_contains("ed25519:" + options.device_id)
                            : nullptr;
  return ed25519 && ed25519->is_string() && ed25519->get_string() == keys.ed25519 &&
         signed_by(*own_device_published, options.user_id, *identity->second.self_signing);
}

DeviceTrust OlmMachine::State::trust_of(const DeviceRecord& device) const {
  return DeviceTrust{.local = device.info.trust,
                     .signed_by_owner = device.signed_by_owner,
                     .owner_verified = identity_verified(device.info.user_id)};
}

std::optional<std::string_view> OlmMachine::State::withheld_code(const DeviceRecord& device, bool only_verified) const {
  if (device.info.trust == LocalTrust::blocked) return "m.blacklisted";
  if ((only_verified || only_verified_devices) && !trust_of(device).is_verified()) return "m.unverified";
  // A user who cross-signs has signed each of their real devices; one they did not sign may be the server's own,
  // unless we verified it ourselves. Without a self-signing key (one the server may have held back) none counts as
  // signed.
  if (identities.contains(device.info.user_id) && !device.signed_by_owner && device.info.trust != LocalTrust::verified)
    return "m.unverified";
  return std::nullopt;
}

}  // namespace zirk::matrix::crypto
