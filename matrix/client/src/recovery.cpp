// Recovery: the account's secret storage and key backup, this device's share of their secrets, the room keys that go
// up to the backup and come back from it, secret sharing with our other devices, and the identity reset.
#include <map>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "matrix/api/api.hpp"
#include "matrix/client/encryption.hpp"
#include "matrix/crypto/backups/megolm_backup.hpp"
#include "matrix/crypto/olm/pk.hpp"
#include "matrix/crypto/secret_storage/recovery_key.hpp"
#include "matrix/crypto/secret_storage/secret_storage.hpp"
#include "wipe.hpp"

namespace zirk::matrix::client {
namespace {

constexpr std::string_view log_target = "encryption";
constexpr std::string_view default_key_type = "m.secret_storage.default_key";
constexpr std::string_view key_type_prefix = "m.secret_storage.key.";
constexpr std::string_view client_api = "/_matrix/client/v3";
// The size asked of the machine for one upload. upload_room_keys_to_backup repeats until nothing
// is left, so this bounds a request and not the total.
constexpr std::size_t backup_batch = 100;
constexpr std::string_view cross_signing_names[] = {"m.cross_signing.master", "m.cross_signing.self_signing",
                                                    "m.cross_signing.user_signing"};

// Wipes every secret of the map when it goes out of scope.
struct WipeSecrets {
  // A reference, so the map must be declared before this guard and outlive it. Secrets added after
  // the guard was made are wiped as well.
  std::map<std::string, std::string>& secrets;
  ~WipeSecrets() {
    for (auto& [name, secret] : secrets)
      wipe(secret);
  }
};

// The secret storage the account uses by default: its key id and description. None when there is none.
struct DefaultKey {
  std::string id;
  crypto::SecretStorageKeyDescription description;
};

// Follows two account data entries: the first names a key id, the second describes that key.
// Either one missing gives none, while a failed read or a description that does not parse is an
// error, so callers can tell "no secret storage" from "not known".
boost::asio::awaitable<Result<std::optional<DefaultKey>>> read_default_key(http::MatrixHttp& http,
                                                                           std::string user_id) {
  ZIRK_CO_TRY_CONTEXT(auto pointer, "reading the default secret storage key",
                      co_await api::get_account_data(http, user_id, std::string(default_key_type)));
  if (!pointer) co_return std::optional<DefaultKey>();
  // An identity reset leaves an empty object: no default key.
  const boost::json::value* key_id = pointer->if_contains("key");
  if (!key_id || !key_id->is_string() || key_id->get_string().empty()) co_return std::optional<DefaultKey>();
  std::string id(key_id->get_string());
  ZIRK_CO_TRY_CONTEXT(auto content, "reading the secret storage key " + id,
                      co_await api::get_account_data(http, user_id, std::string(key_type_prefix) + id));
  if (!content) co_return std::optional<DefaultKey>();
  const boost::json::value value(std::move(*content));
  ZIRK_CO_TRY_CONTEXT(auto description, "reading the secret storage key " + id,
                      crypto::parse_secret_storage_key_description(zirk::json::ObjectRef(value.get_object(), "")));
  co_return std::optional<DefaultKey>(DefaultKey{std::move(id), std::move(description)});
}

// The secret `name` as kept for `key_id`; none when the account keeps no such secret for that key.
boost::asio::awaitable<Result<std::optional<crypto::EncryptedSecret>>> read_secret(http::MatrixHttp& http,
                                                                                   std::string user_id,
                                                                                   std::string name,
                                                                                   std::string key_id) {
  ZIRK_CO_TRY_CONTEXT(auto content, "reading the secret " + name, co_await api::get_account_data(http, user_id, name));
  if (!content) co_return std::optional<crypto::EncryptedSecret>();
  const boost::json::value value(std::move(*content));
  const auto* encrypted = value.get_object().if_contains("encrypted");
  // A secret has one entry under "encrypted" for each key id it was encrypted for. If it is there
  // for another key alone, it counts as not kept, since the key at hand could not open it.
  if (!encrypted || !encrypted->is_object() || !encrypted->get_object().contains(key_id))
    co_return std::optional<crypto::EncryptedSecret>();
  ZIRK_CO_TRY_CONTEXT(auto secret, "reading the secret " + name,
                      crypto::parse_encrypted_secret(zirk::json::ObjectRef(value.get_object(), ""), key_id));
  co_return std::optional<crypto::EncryptedSecret>(std::move(secret));
}

// check_recovery_state_locked and recover both walk this list. The former sets the backup name
// apart and treats each other name as a cross-signing secret, so a name of another kind needs its
// own case there.
std::vector<std::string> secret_names() {
  std::vector<std::string> names(std::begin(cross_signing_names), std::end(cross_signing_names));
  names.emplace_back(crypto::megolm_backup_secret_name);
  return names;
}

// Tells a backup that was deleted or replaced from a request that failed. Callers take the first
// as an ordinary state and pass the second on. An error without a Matrix error body counts as a
// failure, so a lost connection does not look like a lost backup.
bool is_backup_gone(const Error& error) {
  return error.matrix &&
         (error.matrix->errcode == "M_WRONG_ROOM_KEYS_VERSION" || error.matrix->errcode == "M_NOT_FOUND");
}

}  // namespace

// Borrows through a copy of the receiver, which leaves the stored one untouched in this const
// method.
RecoveryState Encryption::recovery_state() const {
  auto receiver = recovery_channel_.second;
  return *receiver.borrow();
}

runtime::WatchReceiver<RecoveryState> Encryption::watch_recovery_state() const {
  return recovery_channel_.second;
}

void Encryption::set_recovery_state(RecoveryState state) {
  recovery_channel_.first.send_modify([&](RecoveryState& current) { current = state; });
}

// Takes driver_mutex_, so a method that already holds it must not call this; recover() holds it
// and therefore calls the _locked form.
boost::asio::awaitable<Status> Encryption::check_recovery_state() {
  if (!machine_) co_return Error("encryption is not set up");
  auto guard = co_await driver_mutex_.lock();
  co_return co_await check_recovery_state_locked();
}

// No default key means disabled. Otherwise the state is enabled when this device holds every
// secret that the storage keeps for that key, and incomplete when it lacks one. A failed read
// returns early and leaves the last known state in place. It takes no driver lock itself:
// check_recovery_state and recover hold it around the call.
boost::asio::awaitable<Status> Encryption::check_recovery_state_locked() {
  const std::string doing = "checking the recovery state";
  const std::string user_id = machine_->user_id();
  ZIRK_CO_TRY_CONTEXT(auto key, doing, co_await read_default_key(*http_, user_id));
  if (!key) {
    set_recovery_state(RecoveryState::disabled);
    co_return Status{};
  }
  bool holds_all = true;
  for (const auto& name : secret_names()) {
    ZIRK_CO_TRY_CONTEXT(auto secret, doing, co_await read_secret(*http_, user_id, name, key->id));
    // What the storage does not keep is not held against this device: with the backup key alone in
    // storage, holding that key is enough for enabled, whether or not the cross-signing keys are
    // here.
    if (!secret) continue;
    if (name == crypto::megolm_backup_secret_name) {
      // Called even when holds_all is already false, because it also drops the key of an outdated
      // backup. Folding it into the && would skip that.
      ZIRK_CO_TRY_CONTEXT(auto held, doing, co_await holds_current_backup_key());
      holds_all = holds_all && held;
      continue;
    }
    // The machine answers for the cross-signing keys as a set, so each of the three names gets the
    // same answer. The guard ends with the loop body, before the next round suspends.
    std::lock_guard lock(machine_mutex_);
    holds_all = holds_all && machine_->has_cross_signing_keys();
  }
  set_recovery_state(holds_all ? RecoveryState::enabled : RecoveryState::incomplete);
  co_return Status{};
}

// Compares the version this device's backup key belongs to with the server's current one. This is
// more than a query: when they differ, or the server has no backup, the machine forgets the key
// and the answer is false. A request that fails for another reason is an error and keeps the key,
// so a network fault does not cost it.
boost::asio::awaitable<Result<bool>> Encryption::holds_current_backup_key() {
  std::optional<std::string> held;
  {
    // The machine lock gets a block of its own so that it is released before the request below
    // suspends. The same pattern recurs in the methods that follow: a lock_guard kept over a
    // co_await would block other users of the machine for the whole request, and could be released
    // on another thread than the one that took it.
    std::lock_guard lock(machine_mutex_);
    held = machine_->backup_version();
  }
  if (!held) co_return false;
  http::MatrixRequest read_version{.path = std::string(client_api) + "/room_keys/version"};
  auto current = co_await http_->request(std::move(read_version));
  if (!current && !is_backup_gone(current.error()))
    co_return std::move(current).error().context("reading the key backup version");
  // A missing backup and an answer without a version string both leave this null and lead to the
  // forgetting below. The pointer reaches into current, which has to stay alive.
  const auto* version = current && current->is_object() ? current->get_object().if_contains("version") : nullptr;
  if (version && version->is_string() && version->get_string() == *held) co_return true;
  // The backup we hold the key of was deleted or replaced: nothing more goes to it.
  log::info(log_target, "the key backup changed; forgetting the old one's key");
  std::lock_guard lock(machine_mutex_);
  ZIRK_CO_TRY_STATUS(machine_->disable_backup());
  co_return false;
}

// Works in four stages: check that the cross-signing keys are here, create a signed backup on the
// server, store the secrets under a fresh storage key, then switch this device to the new backup.
// The storage key is returned as recovery key text. The local bytes are wiped on return, so that
// text is what recover() later needs to open the storage.
boost::asio::awaitable<Result<std::string>> Encryption::enable_recovery() {
  const std::string doing = "enabling recovery";
  if (!machine_) co_return Error("encryption is not set up");
  auto guard = co_await driver_mutex_.lock();
  const std::string user_id = machine_->user_id();
  // Only keys that are the account's published identity go into secret storage.
  if (auto queried = co_await query_own_keys_locked(); !queried) co_return std::move(queried).error().context(doing);
  std::map<std::string, std::string> secrets;
  // Made before the map is filled, so that each early co_return below wipes whatever the map holds
  // by then.
  const WipeSecrets wipe_secrets{secrets};
  {
    std::lock_guard lock(machine_mutex_);
    secrets = machine_->cross_signing_secrets();
  }
  // Stops before anything has been created on the server, since a recovery without these keys
  // would not restore the identity.
  if (secrets.empty()) co_return Error("this device does not hold the account's cross-signing keys").context(doing);

  // A new backup, signed so that our other devices and other clients can tell it is ours.
  ZIRK_CO_TRY_CONTEXT(auto backup_key, doing, crypto::PkDecryption::generate());
  boost::json::object auth_data{{"public_key", backup_key.public_key()}};
  Status signed_ok;
  {
    std::lock_guard lock(machine_mutex_);
    // Signs auth_data in place, so this has to come before the object is moved into the request
    // body.
    signed_ok = machine_->sign_backup_auth_data(auth_data);
  }
  if (!signed_ok) co_return std::move(signed_ok).error().context(doing);
  boost::json::object backup_version{{"algorithm", crypto::megolm_backup_algorithm},
                                     {"auth_data", std::move(auth_data)}};
  http::MatrixRequest create_backup{.method = http::Method::post,
                                    .path = std::string(client_api) + "/room_keys/version",
                                    .body = std::move(backup_version)};
  auto created = co_await http_->request(std::move(create_backup));
  if (!created) co_return std::move(created).error().context("creating the key backup").context(doing);
  // Points into created and is read again at enable_backup far below, so created must not be moved
  // from or reassigned in between.
  const auto* version = created->is_object() ? created->get_object().if_contains("version") : nullptr;
  if (!version || !version->is_string())
    co_return Error("the server's answer has no backup version").context("creating the key backup").context(doing);
  ZIRK_CO_TRY_CONTEXT(auto private_key, doing, backup_key.private_key());
  const WipeOnExit<Bytes> wipe_private_key{private_key};
  // Joins the cross-signing secrets so that one loop stores them all under the same storage key.
  // recover() turns this text back into bytes with decode_backup_private_key.
  secrets[std::string(crypto::megolm_backup_secret_name)] = base64::encode_unpadded(private_key);

  // A new secret storage key holding the secrets; it becomes the default only once they are all in.
  Bytes storage_key = random::bytes(crypto::recovery_key_bytes);
  const WipeOnExit<Bytes> wipe_storage_key{storage_key};
  // A fresh id gives the new key its own description entry, so the description of the key in use
  // until now is not overwritten.
  const std::string key_id = random::alphanumeric(32);
  ZIRK_CO_TRY_CONTEXT(auto description, doing, crypto::describe_secret_storage_key(storage_key, std::nullopt));
  auto described =
      co_await api::set_account_data(*http_, user_id, std::string(key_type_prefix) + key_id, std::move(description));
  if (!described) co_return std::move(described).error().context("storing the secret storage key").context(doing);
  for (const auto& [name, secret] : secrets) {
    // The name takes part in the encryption, and recover() passes the same name when it decrypts.
    // A secret therefore has to be stored under exactly the name it was encrypted with.
    ZIRK_CO_TRY_CONTEXT(auto encrypted, doing, crypto::encrypt_secret(storage_key, name, secret));
    auto stored =
        co_await api::set_account_data(*http_, user_id, name, crypto::encrypted_secret_content(key_id, encrypted));
    if (!stored) co_return std::move(stored).error().context("storing the secret " + name).context(doing);
  }
  // Once this entry is written, read_default_key leads to the new key, here and on our other
  // devices.
  boost::json::object default_key{{"key", key_id}};
  auto made_default =
      co_await api::set_account_data(*http_, user_id, std::string(default_key_type), std::move(default_key));
  if (!made_default)
    co_return std::move(made_default).error().context("setting the default secret storage key").context(doing);

  Status taken;
  {
    std::lock_guard lock(machine_mutex_);
    // This device takes up the backup after its key is in secret storage. A failure in the steps
    // above returns first, so no room keys are sent to a backup whose key was not stored.
    taken = machine_->enable_backup(version->get_string(), private_key);
  }
  if (!taken) co_return std::move(taken).error().context(doing);
  // Logged and not returned, because recovery is already set up and its key must still reach the
  // caller. after_sync_recovery tries the upload again.
  if (auto uploaded = co_await upload_room_keys_to_backup(); !uploaded)
    log::warn(log_target, "room keys not backed up yet", {{"error", uploaded.error().chain_text()}});
  ZIRK_CO_TRY_CONTEXT(auto text, doing, crypto::encode_recovery_key(storage_key));
  set_recovery_state(RecoveryState::enabled);
  co_return std::move(text);
}

// Opens secret storage with the recovery key and takes what it keeps. The key text is decoded and
// wiped before any lock or request, also when it is malformed. Then come the reads and checks: the
// key against its description, each secret, the published identity and the current backup. The
// machine takes the secrets after that, first the cross-signing keys and then the backup key,
// followed by the room keys from the backup.
boost::asio::awaitable<Status> Encryption::recover(std::string recovery_key) {
  const std::string doing = "recovering with the recovery key";
  if (!machine_) co_return Error("encryption is not set up");
  auto decoded = crypto::decode_recovery_key(recovery_key);
  wipe(recovery_key);
  if (!decoded) co_return std::move(decoded).error().context("the recovery key is malformed").context(doing);
  Bytes storage_key = std::move(*decoded);
  const WipeOnExit<Bytes> wipe_storage_key{storage_key};
  auto guard = co_await driver_mutex_.lock();
  const std::string user_id = machine_->user_id();
  ZIRK_CO_TRY_CONTEXT(auto key, doing, co_await read_default_key(*http_, user_id));
  if (!key) co_return Error("the account has no secret storage").context(doing);
  // Tested before any secret is opened, so that a well-formed key of another storage gets a clear
  // error and not a decryption failure on the first secret.
  if (auto fits = crypto::check_secret_storage_key(key->description, storage_key); !fits)
    co_return std::move(fits).context("the recovery key does not fit the account's secret storage").context(doing);

  // Every secret is read and checked before any is taken: a damaged one fails the whole recovery.
  std::map<std::string, std::string> secrets;
  const WipeSecrets wipe_secrets{secrets};
  for (const auto& name : secret_names()) {
    ZIRK_CO_TRY_CONTEXT(auto encrypted, doing, co_await read_secret(*http_, user_id, name, key->id));
    // A storage that keeps some of the secrets can still be recovered from; what is absent is left
    // alone.
    if (!encrypted) continue;
    auto secret = crypto::decrypt_secret(storage_key, name, *encrypted);
    if (!secret) co_return std::move(secret).error().context("opening the secret " + name).context(doing);
    secrets[name] = std::move(*secret);
  }

  // The published identity to hold the cross-signing keys against.
  if (auto queried = co_await query_own_keys_locked(); !queried) co_return std::move(queried).context(doing);
  // Empty when secret storage keeps no backup key.
  Bytes backup_private_key;
  const WipeOnExit<Bytes> wipe_backup_key{backup_private_key};
  if (auto backup_secret = secrets.find(std::string(crypto::megolm_backup_secret_name));
      backup_secret != secrets.end()) {
    auto decoded_backup = crypto::decode_backup_private_key(backup_secret->second);
    if (!decoded_backup) co_return std::move(decoded_backup).error().context("reading the backup key").context(doing);
    backup_private_key = std::move(*decoded_backup);
  }
  // Stays empty when the storage keeps no backup key and when the backup is gone from the server.
  // Both skip the restore below and still let the cross-signing keys in. Any other error of
  // current_backup ends the recovery before the machine has taken anything.
  std::optional<CurrentBackup> backup;
  if (!backup_private_key.empty()) {
    auto current = co_await current_backup(backup_private_key);
    if (!current && !is_backup_gone(current.error()))
      co_return std::move(current).error().context("checking the backup key").context(doing);
    if (current) backup.emplace(std::move(*current));
  }
  bool has_cross_signing = false;
  for (const auto& name : cross_signing_names)
    has_cross_signing = has_cross_signing || secrets.contains(std::string(name));
  // One of the three names is enough to get here; what to do with a partial set is left to
  // import_cross_signing_secrets.
  if (has_cross_signing) {
    Status imported;
    {
      std::lock_guard lock(machine_mutex_);
      imported = machine_->import_cross_signing_secrets(secrets);
    }
    if (!imported) co_return std::move(imported).context(doing);
    // Declared outside the block so that the request outlives the machine lock and is sent after
    // its release.
    std::optional<Result<crypto::OutgoingRequest>> self_signed;
    {
      std::lock_guard lock(machine_mutex_);
      self_signed.emplace(machine_->sign_own_device());
    }
    if (!*self_signed) co_return std::move(*self_signed).error().context(doing);
    // Uploads the signature made with the keys just imported, which lets our other devices see
    // this one as cross-signed.
    if (auto sent = co_await driver_->send_request(std::move(**self_signed)); !sent)
      co_return std::move(sent).context(doing);
  }
  if (backup) {
    Status taken;
    {
      std::lock_guard lock(machine_mutex_);
      taken = machine_->enable_backup(backup->version, backup_private_key);
    }
    if (!taken) co_return std::move(taken).context(doing);
    // A failed restore is returned as an error although the machine already holds the
    // cross-signing keys and the backup key at this point.
    ZIRK_CO_TRY_CONTEXT(auto restored, doing, co_await restore_backup(backup_private_key));
    log::info(log_target, "room keys restored from the key backup",
              {{"imported", std::to_string(restored.imported)}, {"total", std::to_string(restored.total)}});
  }
  // The secrets are in by now, so a state that cannot be read is logged and does not turn the
  // recovery into a failure.
  if (auto checked = co_await check_recovery_state_locked(); !checked)
    log::warn(log_target, "the recovery state is not known", {{"error", checked.error().chain_text()}});
  note_trust_changes();
  co_return Status{};
}

// The null test makes this false, and not a crash, before encryption is set up.
bool Encryption::own_device_cross_signed() const {
  std::lock_guard lock(machine_mutex_);
  return machine_ && machine_->own_device_cross_signed();
}

boost::asio::awaitable<Status> Encryption::query_own_keys() {
  if (!machine_) co_return Error("encryption is not set up");
  auto guard = co_await driver_mutex_.lock();
  co_return co_await query_own_keys_locked();
}

// Gets fresh device and identity keys of our own account. It hands the machine a sync input whose
// sole content is our user id in the list of changed devices, then sends the requests the machine
// has ready. Callers such as recover() compare keys right afterwards, so this returns after the
// sending is done. It relies on the caller for driver_mutex_.
boost::asio::awaitable<Status> Encryption::query_own_keys_locked() {
  Status marked;
  {
    std::lock_guard lock(machine_mutex_);
    crypto::SyncInput input;
    input.device_lists.changed.push_back(machine_->user_id());
    if (auto received = machine_->receive_sync_changes(std::move(input)); !received)
      marked = std::move(received).error();
  }
  if (!marked) co_return std::move(marked).context("querying our own devices");
  auto sent = co_await driver_->send_outgoing_requests();
  if (!sent) co_return std::move(sent).context("querying our own devices");
  note_trust_changes();
  co_return Status{};
}

// Judged on keys queried just now, so a device signed or removed a moment ago is counted
// correctly. A failed query is an error and not false, which would wrongly say that no such device
// exists.
boost::asio::awaitable<Result<bool>> Encryption::other_device_can_approve() {
  if (!machine_) co_return Error("encryption is not set up");
  auto guard = co_await driver_mutex_.lock();
  if (auto queried = co_await query_own_keys_locked(); !queried)
    co_return std::move(queried).error().context("finding a device that can approve this one");
  std::lock_guard lock(machine_mutex_);
  const std::string& user_id = machine_->user_id();
  for (const auto& device : machine_->devices(user_id)) {
    // This device may be signed by its owner too, but it cannot approve itself.
    if (device.device_id == machine_->device_id()) continue;
    auto trust = machine_->device_trust(user_id, device.device_id);
    // A device without trust information counts as unable to approve.
    if (trust && trust->signed_by_owner) co_return true;
  }
  co_return false;
}

// Has three outcomes: none when the server took the new keys at once and the reset is finished, a
// pending reset when it asks for authentication first, or an error. In the pending case the
// machine has not been told that the keys were published, and the old backup and secret storage
// are still on; complete_identity_reset does the rest from the upload handed back.
boost::asio::awaitable<Result<std::optional<PendingIdentityReset>>> Encryption::reset_identity() {
  const std::string doing = "resetting the crypto identity";
  if (!machine_) co_return Error("encryption is not set up");
  auto guard = co_await driver_mutex_.lock();

  std::optional<Result<crypto::CrossSigningUpload>> made;
  {
    std::lock_guard lock(machine_mutex_);
    made.emplace(machine_->bootstrap_cross_signing(true));
  }
  if (!*made) co_return std::move(*made).error().context(doing);
  auto& upload = *made;
  // The body is copied because the upload is needed afterwards: a pending reset sends the same
  // keys again, and the finishing step needs the request's id and signatures.
  http::MatrixRequest publish{.method = http::Method::post,
                              .path = std::string(client_api) + "/keys/device_signing/upload",
                              .body = boost::json::value(upload->keys.body)};
  auto answer = co_await http_->request(std::move(publish));
  // Only a challenge makes the reset wait for authentication; any other 401 (an expired token) is a failure.
  if (!answer && answer.error().http_status == 401 && answer.error().matrix &&
      !answer.error().matrix->uia_json.empty()) {
    PendingIdentityReset pending{.user_interactive = true, .upload = std::move(*upload)};
    // With an error code, a malformed challenge does not throw. The session then keeps its
    // default, and the caller still gets the pending reset.
    boost::system::error_code parse_error;
    auto challenge = boost::json::parse(answer.error().matrix->uia_json, parse_error);
    const auto* object = parse_error ? nullptr : challenge.if_object();
    const auto* session = object ? object->if_contains("session") : nullptr;
    if (session && session->is_string()) pending.session = std::string(session->get_string());
    co_return std::optional<PendingIdentityReset>(std::move(pending));
  }
  if (!answer) co_return std::move(answer).error().context("uploading cross-signing keys").context(doing);
  if (auto finished = co_await finish_identity_reset_locked(std::move(*upload), *answer); !finished)
    co_return std::move(finished).error().context(doing);
  co_return std::optional<PendingIdentityReset>();
}

// Sends the keys of a pending reset again, with the caller's authentication data added when there
// is any, and then finishes as reset_identity does. A further 401 comes back as a plain error
// here, not as a new pending reset. The reset is taken by value and used up by the call.
boost::asio::awaitable<Status> Encryption::complete_identity_reset(PendingIdentityReset reset,
                                                                   std::optional<boost::json::object> auth) {
  const std::string doing = "completing the identity reset";
  if (!machine_) co_return Error("encryption is not set up");
  auto guard = co_await driver_mutex_.lock();
  boost::json::object body = reset.upload.keys.body;
  if (auth) body["auth"] = std::move(*auth);
  http::MatrixRequest publish{
      .method = http::Method::post, .path = std::string(client_api) + "/keys/device_signing/upload", .body = body};
  auto answer = co_await http_->request(std::move(publish));
  if (!answer) co_return std::move(answer).error().context("uploading cross-signing keys").context(doing);
  co_return (co_await finish_identity_reset_locked(std::move(reset.upload), *answer)).context(doing);
}

// Runs once the server has accepted the new keys. The machine is told first, then the signatures
// go out, the server's backup is deleted, this device drops its backup key, and the default
// storage key is cleared. The first failure returns, so the state becomes disabled after all of
// them have succeeded. Both callers hold driver_mutex_.
boost::asio::awaitable<Status> Encryption::finish_identity_reset_locked(crypto::CrossSigningUpload upload,
                                                                        const boost::json::value& answer) {
  Status taken;
  {
    std::lock_guard lock(machine_mutex_);
    taken = machine_->mark_request_as_sent(upload.keys.id, answer);
  }
  if (!taken) co_return taken;
  // Sent after the keys were accepted, since these signatures refer to keys the server did not
  // know before.
  if (auto signed_ok = co_await driver_->send_request(std::move(upload.signatures)); !signed_ok) co_return signed_ok;

  // The old backup and secret storage hold keys of the identity just replaced: turn both off.
  http::MatrixRequest read_version{.path = std::string(client_api) + "/room_keys/version"};
  auto current = co_await http_->request(std::move(read_version));
  if (current) {
    const auto* version = current->is_object() ? current->get_object().if_contains("version") : nullptr;
    if (version && version->is_string()) {
      // The version is a string chosen by the server, so it goes through path_segment before it
      // becomes part of the path.
      http::MatrixRequest delete_version{.method = http::Method::delete_,
                                         .path = std::string(client_api) + "/room_keys/version/" +
                                                 http::path_segment(std::string(version->get_string()))};
      auto deleted = co_await http_->request(std::move(delete_version));
      // Another device may delete the backup between the read and this request. The aim is reached
      // in that case, so it is no failure.
      if (!deleted && !is_backup_gone(deleted.error()))
        co_return std::move(deleted).error().context("deleting the key backup");
    }
  } else if (!is_backup_gone(current.error())) {
    co_return std::move(current).error().context("reading the key backup version");
  }
  Status forgotten;
  {
    std::lock_guard lock(machine_mutex_);
    // Done also when the server had no backup, because this device could still hold the key of an
    // earlier one.
    forgotten = machine_->disable_backup();
  }
  if (!forgotten) co_return forgotten;
  // An empty object has no "key" field, which read_default_key takes as no secret storage. The key
  // description and the stored secrets stay in the account data; just the pointer to them is
  // emptied.
  boost::json::object no_default_key;
  auto cleared =
      co_await api::set_account_data(*http_, machine_->user_id(), std::string(default_key_type), no_default_key);
  if (!cleared) co_return std::move(cleared).error().context("turning secret storage off");
  set_recovery_state(RecoveryState::disabled);
  note_trust_changes();
  co_return Status{};
}

// The machine marks the device first and returns a request when there is something to publish.
// That request is sent outside the machine lock.
boost::asio::awaitable<Status> Encryption::verify_device(std::string user_id, std::string device_id) {
  if (!machine_) co_return Error("encryption is not set up");
  auto guard = co_await driver_mutex_.lock();
  std::optional<Result<std::optional<crypto::OutgoingRequest>>> verified;
  {
    std::lock_guard lock(machine_mutex_);
    verified.emplace(machine_->verify_device(user_id, device_id));
  }
  if (!*verified) co_return std::move(*verified).error();
  Status sent;
  // With nothing to send, sent keeps its default and the call succeeds.
  if (**verified) sent = co_await driver_->send_request(std::move(***verified));
  // Announced even when sending failed, because the machine has already taken the verification.
  note_trust_changes({user_id});
  co_return sent;
}

// Asks our other devices for the secrets this one lacks, and sends nothing when it lacks none.
// Success means that the requests went out; the answers arrive later as to-device events and go
// through handle_secret_event.
boost::asio::awaitable<Status> Encryption::request_secrets() {
  if (!machine_) co_return Error("encryption is not set up");
  auto guard = co_await driver_mutex_.lock();
  std::vector<crypto::OutgoingRequest> requests;
  {
    std::lock_guard lock(machine_mutex_);
    // The machine tells whether it holds the cross-signing keys as a set, so all three are asked
    // for together.
    if (!machine_->has_cross_signing_keys()) {
      for (const auto& name : cross_signing_names)
        requests.push_back(machine_->request_secret(name));
    }
    if (!machine_->backup_version()) requests.push_back(machine_->request_secret(crypto::megolm_backup_secret_name));
  }
  for (auto& request : requests) {
    if (auto sent = co_await driver_->send_request(std::move(request)); !sent)
      co_return std::move(sent).context("asking our devices for secrets");
  }
  co_return Status{};
}

// Looks up the current backup before the machine takes the key. When that fails, the machine stays
// as it was. The key is wiped on every way out.
boost::asio::awaitable<Status> Encryption::take_backup_key(Bytes backup_private_key) {
  const WipeOnExit<Bytes> wipe_key{backup_private_key};
  ZIRK_CO_TRY(auto backup, co_await current_backup(backup_private_key));
  std::lock_guard lock(machine_mutex_);
  co_return machine_->enable_backup(backup.version, backup_private_key);
}

// Handles one event of secret sharing: a request from another device, or otherwise an answer to
// one of ours. A request may need two messages, first to open an Olm session and then to answer,
// and the second cannot be made before the first has been sent. From an answer, a backup key is
// passed on to take_backup_key; for other secrets nothing more is done here.
boost::asio::awaitable<Status> Encryption::handle_secret_event(const crypto::ToDeviceEvent& event) {
  if (event.type == "m.secret.request") {
    // The answer goes over Olm: open a session with the requesting device when there is none.
    Result<std::optional<crypto::OutgoingRequest>> claim = std::optional<crypto::OutgoingRequest>();
    {
      std::lock_guard lock(machine_mutex_);
      claim = machine_->get_missing_sessions({machine_->user_id()});
    }
    if (!claim) co_return std::move(claim).error();
    if (*claim) {
      if (auto claimed = co_await driver_->send_request(std::move(**claim)); !claimed) co_return claimed;
    }
    Result<std::optional<crypto::OutgoingRequest>> answer = std::optional<crypto::OutgoingRequest>();
    {
      std::lock_guard lock(machine_mutex_);
      answer = machine_->answer_secret_request(event);
    }
    if (!answer) co_return std::move(answer).error();
    // The machine may have no answer to give, which ends the handling without an error.
    if (*answer) co_return co_await driver_->send_request(std::move(**answer));
    co_return Status{};
  }
  Result<std::optional<crypto::ReceivedSecret>> received = std::optional<crypto::ReceivedSecret>();
  {
    std::lock_guard lock(machine_mutex_);
    received = machine_->receive_secret(event);
  }
  if (!received) co_return std::move(received).error();
  if (!*received) co_return Status{};
  // Set before the early returns, so any received secret leads to a new check. after_sync_recovery
  // handles events ahead of that check, so both happen in the same call.
  recovery_stale_ = true;
  if ((*received)->name != crypto::megolm_backup_secret_name) co_return Status{};
  auto private_key = crypto::decode_backup_private_key((*received)->secret);
  // Wiped before the result is tested, so that a secret which does not decode is erased too.
  wipe((*received)->secret);
  if (!private_key) co_return std::move(private_key).error().context("reading the backup key");
  co_return (co_await take_backup_key(std::move(*private_key))).context("taking the backup key");
}

// Sends room keys batch by batch until the machine has none left. A batch is marked after the
// server has accepted it, so a failed request leaves its keys unmarked and they are offered again
// next time. With 250 keys waiting and full batches, the rounds carry 100, 100 and 50, and a
// fourth finds nothing and returns.
boost::asio::awaitable<Status> Encryption::upload_room_keys_to_backup() {
  for (;;) {
    Result<std::optional<crypto::BackupUpload>> upload = std::optional<crypto::BackupUpload>();
    {
      std::lock_guard lock(machine_mutex_);
      upload = machine_->backup_upload(backup_batch);
    }
    if (!upload) co_return std::move(upload).error();
    if (!*upload) co_return Status{};
    // A batch without rooms needs no request but is still marked below; otherwise the next round
    // would get the same batch again and the loop would not end.
    if (!(*upload)->rooms.empty()) {
      // The rooms are copied into the body, since mark_backed_up needs the whole upload after the
      // request.
      http::MatrixRequest request{.method = http::Method::put,
                                  .path = std::string(client_api) + "/room_keys/keys",
                                  .body = boost::json::object{{"rooms", (*upload)->rooms}}};
      // Ties the keys to the backup they were encrypted for. When the server has moved on to
      // another version it refuses them with M_WRONG_ROOM_KEYS_VERSION, which is_backup_gone
      // recognises.
      request.query.emplace_back("version", (*upload)->version);
      auto answer = co_await http_->request(std::move(request));
      if (!answer && is_backup_gone(answer.error())) {
        // Another device replaced or deleted the backup: its key is no longer the one to upload to.
        log::warn(log_target, "the key backup is gone; no longer backing up room keys");
        // Returns the status of the disabling, so a backup that is gone ends the upload as a
        // success once its key is dropped.
        std::lock_guard lock(machine_mutex_);
        co_return machine_->disable_backup();
      }
      if (!answer) co_return std::move(answer).error();
    }
    std::lock_guard lock(machine_mutex_);
    if (auto marked = machine_->mark_backed_up(**upload); !marked) co_return marked;
  }
}

// Sets a flag and reads nothing, so a sync with many matching events costs one check in
// after_sync_recovery. The first prefix covers both the default key pointer and the key
// descriptions.
void Encryption::note_recovery_changes(const sync::Response& response) {
  for (const auto& event : response.account_data) {
    const auto& type = event.type();
    if (type.starts_with("m.secret_storage.") || type.starts_with("m.cross_signing.") ||
        type == crypto::megolm_backup_secret_name)
      recovery_stale_ = true;
  }
}

// Queues the session of a message that could not be decrypted for a lookup in the backup. The
// queue is a set, and sessions already looked up are left out, so a hundred messages of one
// session cost one request. An event without a session id string is ignored.
void Encryption::note_missing_room_key(std::string_view room_id, const sync::Event& event) {
  const boost::json::value* session_id = event.content().if_contains("session_id");
  if (!session_id || !session_id->is_string()) return;
  std::lock_guard lock(missing_keys_mutex_);
  std::pair<std::string, std::string> key(room_id, session_id->get_string());
  if (!looked_up_room_keys_.contains(key)) missing_room_keys_.insert(std::move(key));
}

// Takes the whole queue, asks the backup for each session in turn and imports the keys it found in
// one step at the end. Without a backup key nothing is asked, and the sessions wait in the queue
// for a later call.
boost::asio::awaitable<Status> Encryption::download_missing_room_keys() {
  std::set<std::pair<std::string, std::string>> missing;
  {
    std::lock_guard lock(missing_keys_mutex_);
    // Swapped out under the lock, so that note_missing_room_key can go on queuing while the
    // requests run; what it adds is handled by the next call.
    missing = std::exchange(missing_room_keys_, {});
  }
  if (missing.empty()) co_return Status{};
  // Sessions not settled (the backup answered neither with the key nor with its absence) are looked up again after
  // the next sync.
  std::set<std::pair<std::string, std::string>> unsettled = missing;
  // Works from its destructor, so each early co_return puts the unanswered sessions back. It must
  // be declared after unsettled, which it refers to. Inserting into the set keeps sessions queued
  // in the meantime.
  struct Requeue {
    Encryption& self;
    std::set<std::pair<std::string, std::string>>& unsettled;
    ~Requeue() {
      std::lock_guard lock(self.missing_keys_mutex_);
      self.missing_room_keys_.insert(unsettled.begin(), unsettled.end());
    }
  } requeue{*this, unsettled};
  Result<std::optional<std::string>> secret = std::optional<std::string>();
  {
    std::lock_guard lock(machine_mutex_);
    secret = machine_->backup_secret();
  }
  if (!secret) co_return std::move(secret).error();
  if (!*secret) co_return Status{};
  auto private_key = crypto::decode_backup_private_key(**secret);
  // Erased before the decoding result is tested, so a secret that does not decode does not linger.
  wipe(**secret);
  if (!private_key) co_return std::move(private_key).error();
  ZIRK_CO_TRY(auto backup, co_await current_backup(std::move(*private_key)));
  std::vector<crypto::ExportedRoomKey> keys;
  for (const auto& [room_id, session_id] : missing) {
    // Both parts go through path_segment, as a Megolm session id is base64 and may contain a slash
    // that would split the path.
    http::MatrixRequest request{.path = std::string(client_api) + "/room_keys/keys/" + http::path_segment(room_id) +
                                        "/" + http::path_segment(session_id)};
    request.query.emplace_back("version", backup.version);
    auto answer = co_await http_->request(std::move(request));
    // M_NOT_FOUND is an answer about this one session. Any other error, such as a replaced backup
    // or a lost connection, says nothing about it and ends the round.
    if (!answer && !(answer.error().matrix && answer.error().matrix->errcode == "M_NOT_FOUND"))
      co_return std::move(answer).error();
    // Answered either way, so the session leaves unsettled and is remembered below, which keeps
    // later messages of it from being queued again.
    unsettled.erase({room_id, session_id});
    {
      std::lock_guard lock(missing_keys_mutex_);
      looked_up_room_keys_.insert({room_id, session_id});
    }
    // The backup does not have every key: a message from a device that never backed it up stays unreadable.
    if (!answer) continue;
    // Each stage runs if the one before it worked and otherwise carries its error on, so the
    // single test below covers a wrong shape, bad backup data and a failed decryption. A damaged
    // key is skipped and does not cost the others.
    auto object = zirk::json::as_object(*answer, "");
    auto data = object ? crypto::parse_key_backup_data(*object) : Result<crypto::KeyBackupData>(object.error());
    auto key = data ? crypto::decrypt_backed_up_room_key(backup.key, data->session_data)
                    : Result<crypto::BackedUpRoomKey>(data.error());
    if (!key) {
      log::warn(log_target, "skipping a backed-up room key", {{"room", room_id}, {"error", key.error().chain_text()}});
      continue;
    }
    keys.push_back(crypto::ExportedRoomKey{room_id, session_id, std::move(*key)});
  }
  Result<crypto::RoomKeyImportResult> imported = crypto::RoomKeyImportResult{};
  {
    std::lock_guard lock(machine_mutex_);
    imported = machine_->import_room_keys(keys, crypto::RoomKeySource::backup);
  }
  // Wiped before the import is judged, so the session keys are erased after a failed import too.
  wipe_session_keys(keys);
  if (!imported) co_return std::move(imported).error();
  // Comes after the import and outside the machine lock, when the new keys can already be used.
  announce_room_keys();
  co_return Status{};
}

// The order matters: secret events come first because one may bring the backup key that the later
// steps use, then the recovery state, then the upload and the download. A failure in one step is
// logged and the next still runs, so trouble with recovery does not reach the caller.
boost::asio::awaitable<void> Encryption::after_sync_recovery() {
  // Each event on its own: one that fails must not cost the others of the sync, such as the secret we asked for.
  for (const auto& event : std::exchange(secret_events_, {})) {
    if (auto handled = co_await handle_secret_event(event); !handled)
      log::warn(log_target, "a secret request or answer was not handled",
                {{"type", event.type}, {"sender", event.sender}, {"error", handled.error().chain_text()}});
  }
  // The unknown state counts as stale, which makes the first call after start do a check without
  // any event and repeats it until one succeeds.
  if (recovery_stale_ || recovery_state() == RecoveryState::unknown) {
    // Cleared before the check and not after it, so that a change noted while the check is
    // suspended sets it again and is not lost.
    recovery_stale_ = false;
    if (auto checked = co_await check_recovery_state_locked(); !checked)
      log::warn(log_target, "the recovery state is not known yet", {{"error", checked.error().chain_text()}});
  }
  if (auto uploaded = co_await upload_room_keys_to_backup(); !uploaded)
    log::warn(log_target, "room keys not backed up yet", {{"error", uploaded.error().chain_text()}});
  if (auto downloaded = co_await download_missing_room_keys(); !downloaded)
    log::warn(log_target, "room keys not fetched from the key backup", {{"error", downloaded.error().chain_text()}});
}

}  // namespace zirk::matrix::client
