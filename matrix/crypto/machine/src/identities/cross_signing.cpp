// Our own cross-signing keys: made once (or anew on a reset), kept in the store encrypted with the pickle key, and
// the requests that publish them and the signatures they make.
#include <sodium.h>

#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "../state.hpp"
#include "../store/crypto_store.hpp"
#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "matrix/crypto/olm/signatures.hpp"
#include "matrix/crypto/secret_storage/secret_storage.hpp"

namespace zirk::matrix::crypto {
namespace {

// Written into each encrypted private key by persist_own_cross_signing and looked up again by
// read_private_key. Changing it would make stored keys unreadable.
constexpr std::string_view store_key_id = "pickle_key";
// The name the setting is stored under, shared by load_cross_signing and
// set_only_verified_devices.
constexpr std::string_view only_verified_key = "only_verified_devices";

// The public key object of one of our cross-signing keys, unsigned.
boost::json::object public_key_object(std::string_view user_id, std::string_view usage, const PkSigning& key) {
  // The public key serves as both key id and value: for a key "abc" the `keys` object is
  // {"ed25519:abc": "abc"}.
  return boost::json::object{{"user_id", user_id},
                             {"usage", boost::json::array{usage}},
                             {"keys", boost::json::object{{"ed25519:" + key.public_key(), key.public_key()}}}};
}

// Undoes what persist_own_cross_signing stored: parse, decrypt with the pickle key, decode the
// base64, rebuild the key from its seed. The secret name must be the one used when encrypting.
Result<PkSigning> read_private_key(const boost::json::value& stored, const CrossSigningKind& kind,
                                   ByteView pickle_key) {
  auto object = ZIRK_TRY(json::as_object(stored, ""));
  auto secret = ZIRK_TRY(parse_encrypted_secret(object, store_key_id));
  auto text = decrypt_secret(pickle_key, kind.secret_name, secret);
  if (!text) return std::move(text).error();
  auto seed = base64::decode(*text);
  // Both the text and the seed are private key material. Each is wiped as soon as the next form is
  // made and before errors are returned.
  sodium_memzero(text->data(), text->size());
  if (!seed) return std::move(seed).error();
  auto key = PkSigning::from_seed(*seed);
  sodium_memzero(seed->data(), seed->size());
  return key;
}

// Files a signed object under user and key id, the shape of a signatures upload. Several objects
// for one user end up side by side, while a repeated key id replaces the earlier object.
void add_signed(boost::json::object& body, std::string_view user_id, std::string_view key_id,
                boost::json::object object) {
  // Indexing creates a null value for a new user, which the next line turns into an object.
  auto& by_user = body[user_id];
  if (!by_user.is_object()) by_user = boost::json::object();
  by_user.as_object()[key_id] = std::move(object);
}

}  // namespace

// Called from load_devices once the stored public cross-signing keys are in `cross_signing`, as
// the last loop here works from them. Loads pins, private keys and the setting, and fails on
// damaged data instead of starting with part of it.
Status OlmMachine::State::load_cross_signing() {
  constexpr std::string_view doing = "loading the cross-signing state";
  std::map<std::string, std::string, std::less<>> private_keys;
  auto loaded = options.store->read([&](const store::Reader& reader) -> Status {
    auto stored_pins = ZIRK_TRY(reader.entries(crypto_store::identity_pins_ns, ""));
    for (const auto& entry : stored_pins) {
      auto value = ZIRK_TRY(crypto_store::parse_stored(entry.value, "identity pin"));
      const auto* object = value.if_object();
      const auto* master = object ? object->if_contains("master") : nullptr;
      const auto* was_verified = object ? object->if_contains("was_verified") : nullptr;
      // Both fields are required. A pin read without was_verified could hide that a user had once
      // been verified.
      if (!master || !master->is_string() || !was_verified || !was_verified->is_bool())
        return Error("a stored identity pin is damaged");
      pins[entry.key] =
          IdentityPin{.master = std::string(master->as_string()), .was_verified = was_verified->as_bool()};
    }
    auto stored_keys = ZIRK_TRY(reader.entries(crypto_store::private_cross_signing_ns, ""));
    // Only the stored text is copied inside the read; decrypting waits until the read is over.
    for (const auto& entry : stored_keys)
      private_keys[entry.key] = entry.value;
    auto setting = ZIRK_TRY(reader.get(crypto_store::settings_ns, "", only_verified_key));
    // With no stored setting, only_verified_devices keeps the value it already has.
    if (setting) {
      auto value = crypto_store::parse_stored(*setting, "setting");
      if (!value || !value->is_bool()) return Error("a stored setting is damaged");
      only_verified_devices = value->as_bool();
    }
    return {};
  });
  if (!loaded) return std::move(loaded).context(std::string(doing));

  // No stored keys at all is a normal state and leaves own_cross_signing empty. Some but not all
  // is an error.
  if (!private_keys.empty()) {
    std::optional<PkSigning> read[std::size(cross_signing_kinds)];
    for (std::size_t i = 0; i < std::size(cross_signing_kinds); ++i) {
      auto found = private_keys.find(cross_signing_kinds[i].kind);
      if (found == private_keys.end())
        return Error("a private cross-signing key is missing").context(std::string(doing));
      auto value =
          ZIRK_TRY_CONTEXT(std::string(doing), crypto_store::parse_stored(found->second, "private cross-signing key"));
      auto key = read_private_key(value, cross_signing_kinds[i], options.pickle_key);
      if (!key)
        return std::move(key)
            .error()
            .context("reading our " + std::string(cross_signing_kinds[i].kind) + " key")
            .context(std::string(doing));
      read[i].emplace(std::move(*key));
    }
    // The slots follow the order of cross_signing_kinds, so that table must list master,
    // self_signing and user_signing in this order. Any other order would put a key in the wrong
    // role.
    own_cross_signing.emplace(OwnCrossSigningKeys{std::move(*read[0]), std::move(*read[1]), std::move(*read[2])});
  }
  // Comes last, when the pins and our own keys are in place. There is no query response at this
  // point, hence the null and the empty set of known devices.
  for (const auto& [user, keys] : cross_signing)
    take_identity(user, nullptr, {});
  return {};
}

// True only if all three private keys match the identity from the last keys query. It turns false
// once a query shows that the keys were replaced elsewhere. After a reset made here it also stays
// false until a query brings back the new public keys. Signing and sharing secrets depend on it.
bool OlmMachine::State::holds_own_identity() const {
  auto own = identities.find(options.user_id);
  return own_cross_signing && own != identities.end() && own->second.master == own_cross_signing->master.public_key() &&
         own->second.self_signing == own_cross_signing->self_signing.public_key() &&
         own->second.user_signing == own_cross_signing->user_signing.public_key();
}

// Takes the keys as an argument instead of reading own_cross_signing, so that callers can save new
// keys first and adopt them only if that worked.
Status OlmMachine::State::persist_own_cross_signing(const OwnCrossSigningKeys& own) {
  return write([&](store::Writer& writer) -> Status {
           for (const auto& kind : cross_signing_kinds) {
             auto seed = (own.*kind.member).seed();
             auto text = base64::encode_unpadded(seed);
             sodium_memzero(seed.data(), seed.size());
             auto secret = encrypt_secret(options.pickle_key, kind.secret_name, text);
             // The base64 text is as secret as the seed, so it is wiped before a failed encryption
             // can return.
             sodium_memzero(text.data(), text.size());
             if (!secret) return std::move(secret).error();
             auto done = crypto_store::put_json(writer, crypto_store::private_cross_signing_ns, "", kind.kind,
                                                encrypted_secret_content(store_key_id, *secret));
             if (!done) return done;
           }
           return {};
         })
      .context("saving our cross-signing keys");
}

// Prepares both uploads without changing own_cross_signing. New keys wait in pending_cross_signing
// until on_cross_signing_response sees the key upload answered. If we already have keys and
// `reset` is false, the same keys are published again.
Result<CrossSigningUpload> OlmMachine::State::bootstrap_cross_signing(bool reset) {
  constexpr std::string_view doing = "setting up cross-signing";
  // Drops keys from an earlier attempt, so the choice of `own` below cannot pick them up.
  pending_cross_signing.reset();
  if (!own_cross_signing || reset) {
    auto master = PkSigning::generate();
    auto self_signing = PkSigning::generate();
    auto user_signing = PkSigning::generate();
    if (!master) return std::move(master).error().context(std::string(doing));
    if (!self_signing) return std::move(self_signing).error().context(std::string(doing));
    if (!user_signing) return std::move(user_signing).error().context(std::string(doing));
    // Stored only once the server took them: keys it refused (a wrong password) must not replace the ones it has.
    pending_cross_signing.emplace(
        OwnCrossSigningKeys{std::move(*master), std::move(*self_signing), std::move(*user_signing)});
  }
  const auto& user = options.user_id;
  // Pending keys exist here only if they were made just above. Otherwise own_cross_signing is
  // known to be set, because the condition for making new ones was false.
  const auto& own = pending_cross_signing ? *pending_cross_signing : *own_cross_signing;
  auto master = public_key_object(user, "master", own.master);
  auto self_signing = public_key_object(user, "self_signing", own.self_signing);
  auto user_signing = public_key_object(user, "user_signing", own.user_signing);
  // The master key vouches for the other two. Both signatures have to be in the objects before
  // they are copied into the request.
  auto signed_ok = sign_json(own.master, user, self_signing);
  if (signed_ok) signed_ok = sign_json(own.master, user, user_signing);
  if (!signed_ok) return std::move(signed_ok).error().context(std::string(doing));
  // `master` is copied here still unsigned. The device's signature is added to it further down and
  // travels only in the signatures upload.
  auto keys_request =
      make_request(RequestKind::device_signing_upload,
                   boost::json::object{
                       {"master_key", master}, {"self_signing_key", self_signing}, {"user_signing_key", user_signing}});

  // Our device signed by the self-signing key, and the master key by our device, so that other clients see the
  // device cross-signed and our other devices can tell the master key is ours.
  auto device_keys = ZIRK_TRY_CONTEXT(std::string(doing), signed_device_keys());
  device_keys.erase("signatures");
  signed_ok = sign_json(own.self_signing, user, device_keys);
  if (signed_ok) signed_ok = sign_json(account, user, options.device_id, master);
  if (!signed_ok) return std::move(signed_ok).error().context(std::string(doing));
  boost::json::object signatures;
  add_signed(signatures, user, options.device_id, std::move(device_keys));
  // A device is filed under its device id, but a cross-signing key under its public key, so both
  // fit below the same user.
  add_signed(signatures, user, own.master.public_key(), std::move(master));
  auto signatures_request =
      make_request(RequestKind::signatures_upload, std::move(signatures), {}, InFlight{.signed_users = {user}});
  // The keys have to reach the server before the signatures, since the device is signed with a
  // self-signing key that the first request publishes.
  return CrossSigningUpload{.keys = std::move(keys_request), .signatures = std::move(signatures_request)};
}

// Signs the user's master key with our user-signing key. Nothing changes locally: the answer marks
// the user dirty, and the signature comes back with the next keys query.
Result<OutgoingRequest> OlmMachine::State::verify_user(std::string_view user_id) {
  const std::string doing = "verifying " + std::string(user_id);
  // The user-signing key is for other people's master keys. Our own identity is judged by the
  // private keys we hold.
  if (user_id == options.user_id) return Error("our own identity is verified by holding its keys").context(doing);
  if (!holds_own_identity()) return Error("we do not hold our published cross-signing keys").context(doing);
  auto identity = identities.find(std::string(user_id));
  if (identity == identities.end()) return Error("the user has no cross-signing identity").context(doing);
  boost::json::object master = identity->second.master_json;
  // Works on a copy. Without the old signatures and unsigned data, the upload carries the key and
  // our signature alone.
  master.erase("signatures");
  master.erase("unsigned");
  ZIRK_TRY_CONTEXT(doing, sign_json(own_cross_signing->user_signing, options.user_id, master));
  boost::json::object body;
  add_signed(body, user_id, identity->second.master, std::move(master));
  return make_request(RequestKind::signatures_upload, std::move(body), {},
                      InFlight{.signed_users = {std::string(user_id)}});
}

// Marks the device verified locally and, for one of our own devices, also returns a signature
// upload so others see it as cross-signed. For another user's device, or without our published
// keys, the local mark is all there is and the optional is empty.
Result<std::optional<OutgoingRequest>> OlmMachine::State::set_device_verified(std::string_view user_id,
                                                                              std::string_view device_id) {
  const std::string doing = "verifying device " + std::string(device_id) + " of " + std::string(user_id);
  auto user = devices.find(std::string(user_id));
  if (user == devices.end() || !user->second.contains(std::string(device_id)))
    return Error("unknown device").context(doing);
  // The check above makes both lookups succeed, so an unknown id is reported as an error and does
  // not create an empty record.
  auto& record = user->second.at(std::string(device_id));
  std::optional<OutgoingRequest> request;
  if (user_id == options.user_id && holds_own_identity()) {
    boost::json::object device_keys = record.keys;
    device_keys.erase("signatures");
    device_keys.erase("unsigned");
    ZIRK_TRY_CONTEXT(doing, sign_json(own_cross_signing->self_signing, options.user_id, device_keys));
    boost::json::object body;
    add_signed(body, user_id, device_id, std::move(device_keys));
    request = make_request(RequestKind::signatures_upload, std::move(body), {},
                           InFlight{.signed_users = {std::string(user_id)}});
  }
  // Set after signing, so a signature that fails leaves the device's trust as it was.
  record.info.trust = LocalTrust::verified;
  ZIRK_TRY_CONTEXT(doing, write([&](store::Writer& writer) { return persist_device(writer, record); }));
  return request;
}

// Handles the answers to both uploads: first marks the affected users dirty, then adopts pending
// keys or looks for refused signatures.
Status OlmMachine::State::on_cross_signing_response(const InFlight& flight, const boost::json::value& response) {
  // What the server now holds differs from what we last queried: ask again, so trust follows what others see.
  std::vector<std::string> changed = flight.signed_users;
  // Our own id may already be in the list. mark_dirty copes with that by raising the generation
  // twice, for example from 7 to 9.
  changed.push_back(options.user_id);
  auto marked = mark_dirty(changed);
  if (!marked) return marked;
  if (flight.kind == RequestKind::device_signing_upload) {
    // The upload repeated keys we already hold, so there is nothing to save.
    if (!pending_cross_signing) return {};
    auto saved = persist_own_cross_signing(*pending_cross_signing);
    if (!saved) return saved;
    // Reached only after saving worked; if it fails, the pending keys stay where they are. Moving
    // from an optional leaves it engaged, so the reset below is what really clears it.
    own_cross_signing = std::move(pending_cross_signing);
    pending_cross_signing.reset();
    return {};
  }
  // A signatures upload can succeed as a request and still list single signatures the server
  // refused, so the body has to be checked too.
  const auto* object = response.if_object();
  const auto* failures = object ? object->if_contains("failures") : nullptr;
  if (failures && failures->is_object() && !failures->as_object().empty())
    return Error("the server refused signatures: " + boost::json::serialize(*failures)).context("uploading signatures");
  return {};
}

bool OlmMachine::has_cross_signing_keys() const {
  return state_->holds_own_identity();
}

Result<CrossSigningUpload> OlmMachine::bootstrap_cross_signing(bool reset) {
  return state_->bootstrap_cross_signing(reset);
}

// Joins the last queried identity with the pin. A user without a pin counts as pinned. If the pin
// holds master A and the server now gives B, `pinned` is false, while was_verified still tells
// whether the user had been verified.
std::optional<UserIdentity> OlmMachine::user_identity(std::string_view user_id) const {
  auto found = state_->identities.find(std::string(user_id));
  if (found == state_->identities.end()) return std::nullopt;
  const auto& identity = found->second;
  auto pin = state_->pins.find(std::string(user_id));
  return UserIdentity{.user_id = std::string(user_id),
                      .master_key = identity.master,
                      .self_signing_key = identity.self_signing,
                      .user_signing_key = identity.user_signing,
                      .verified = state_->identity_verified(user_id),
                      .pinned = pin == state_->pins.end() || pin->second.master == identity.master,
                      .was_verified = pin != state_->pins.end() && pin->second.was_verified};
}

bool OlmMachine::is_user_verified(std::string_view user_id) const {
  return state_->identity_verified(user_id);
}

// This device is answered for first, because on_keys_query_response skips it when it fills the
// device list. An empty optional means an unknown device, which is not the same as a known one
// with no trust set.
std::optional<DeviceTrust> OlmMachine::device_trust(std::string_view user_id, std::string_view device_id) const {
  if (user_id == state_->options.user_id && device_id == state_->options.device_id)
    return DeviceTrust{.local = LocalTrust::verified};
  const auto* record = state_->device(user_id, device_id);
  if (!record) return std::nullopt;
  return state_->trust_of(*record);
}

Result<OutgoingRequest> OlmMachine::verify_user(std::string_view user_id) {
  return state_->verify_user(user_id);
}

// An empty optional is still success: the device is verified locally and there is nothing to send.
Result<std::optional<OutgoingRequest>> OlmMachine::verify_device(std::string_view user_id, std::string_view device_id) {
  return state_->set_device_verified(user_id, device_id);
}

// Accepts the user's present master key as the expected one. A first pin is created by the
// indexing below.
Status OlmMachine::pin_identity(std::string_view user_id) {
  auto identity = state_->identities.find(std::string(user_id));
  if (identity == state_->identities.end())
    return Error("the user has no cross-signing identity").context("pinning an identity");
  auto& pin = state_->pins[std::string(user_id)];
  pin.master = identity->second.master;
  // Accepting a changed identity withdraws a verification that no longer holds.
  if (!state_->identity_verified(user_id)) pin.was_verified = false;
  return state_->write([&](store::Writer& writer) { return state_->persist_identity(writer, std::string(user_id)); })
      .context("pinning an identity");
}

// Hands over the gathered changes and leaves the list empty, so each is reported once.
std::vector<IdentityChange> OlmMachine::take_identity_changes() {
  return std::exchange(state_->identity_changes, {});
}

// The setting takes effect in memory only after it is saved, so a failed write leaves the old
// behaviour in place.
Status OlmMachine::set_only_verified_devices(bool only_verified) {
  auto saved = state_->write([&](store::Writer& writer) {
    return crypto_store::put_json(writer, crypto_store::settings_ns, "", only_verified_key, only_verified);
  });
  if (!saved) return std::move(saved).context("saving the verified-devices-only setting");
  state_->only_verified_devices = only_verified;
  return {};
}

bool OlmMachine::only_verified_devices() const {
  return state_->only_verified_devices;
}

}  // namespace zirk::matrix::crypto
