// The key backup this device feeds: its private key, kept in the store encrypted with the pickle key, and the queue
// of room keys not yet uploaded to it. The queue lives in the store, so a key is uploaded once even across restarts.
#include <sodium.h>

#include <string>
#include <utility>

#include <boost/json/serialize.hpp>

#include "../state.hpp"
#include "../store/crypto_store.hpp"
#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "matrix/crypto/backups/megolm_backup.hpp"
#include "matrix/crypto/olm/signatures.hpp"
#include "matrix/crypto/secret_storage/secret_storage.hpp"

namespace zirk::matrix::crypto {
namespace {

// Keeps one backup in two places that have to agree: the in-memory state and a sealed record in
// the store. Loading fills the first from the second, while enabling and disabling change both.
// While a backup is held, each room key handed in for queueing becomes a store entry; preparing an
// upload reads and encrypts entries without removing them, and only the later acknowledgement
// deletes them. An upload that fails or is never acknowledged is therefore built again from the
// same entries.
constexpr std::string_view current_key = "current";
// Written as the key id by enable_backup and looked up by load_backup, so both have to use the
// same value for a stored record to open.
constexpr std::string_view store_key_id = "pickle_key";

}  // namespace

Status OlmMachine::State::load_backup() {
  constexpr std::string_view doing = "loading the key backup state";
  auto stored = ZIRK_TRY_CONTEXT(std::string(doing),
                                 crypto_store::get_json(*options.store, crypto_store::backup_ns, "", current_key));
  // No record means no backup was enabled, which is a success that leaves `backup` empty.
  if (!stored) return {};
  auto object = json::as_object(*stored, "backup");
  auto version = object ? json::get_string(*object, "version") : Result<std::string_view>(object.error());
  auto sealed = object ? json::get_object(*object, "key") : Result<json::ObjectRef>(object.error());
  if (!version || !sealed) return Error("the stored key backup is damaged").context(std::string(doing));
  auto secret = parse_encrypted_secret(*sealed, store_key_id);
  // The key and the secret name have to be the ones enable_backup sealed with.
  auto text = secret ? decrypt_secret(options.pickle_key, megolm_backup_secret_name, *secret)
                     : Result<std::string>(secret.error());
  if (!text) return std::move(text).error().context(std::string(doing));
  auto private_key = decode_backup_private_key(*text);
  // Wiped before the decode result is checked, so the error return below does not leave the
  // plaintext behind either.
  sodium_memzero(text->data(), text->size());
  if (!private_key) return std::move(private_key).error().context(std::string(doing));
  auto key = PkDecryption::from_private_key(*private_key);
  sodium_memzero(private_key->data(), private_key->size());
  if (!key) return std::move(key).error().context(std::string(doing));
  backup.emplace(HeldBackup{std::string(*version), std::move(*key)});
  return {};
}

// Entries are keyed by sender key and session id, so queueing a session again replaces its entry
// instead of adding a second. No key material is stored, only what backup_upload needs to find the
// session. It does not read `first_index`; that field makes the entry's value change when the
// session improves, which mark_backed_up relies on.
Status OlmMachine::State::queue_for_backup(store::Writer& writer, const InboundRecord& record) const {
  if (!backup) return {};
  return crypto_store::put_json(writer, crypto_store::backup_queue_ns, "",
                                inbound_id(record.sender_key, record.session_id),
                                boost::json::object{{"room_id", record.room_id},
                                                    {"sender_key", record.sender_key},
                                                    {"session_id", record.session_id},
                                                    {"first_index", record.session.first_known_index()}});
}

// Goes room by room through the recorded encrypted rooms, and the first room that fails to load
// fails the whole call.
Result<std::vector<InboundRecord*>> OlmMachine::State::all_inbound_sessions() {
  auto rooms = ZIRK_TRY(load_encrypted_rooms());
  std::vector<InboundRecord*> all;
  for (const auto& [room_id, settings] : *rooms) {
    auto records = ZIRK_TRY(inbound_sessions_of(room_id));
    all.insert(all.end(), records.begin(), records.end());
  }
  return all;
}

Status OlmMachine::enable_backup(std::string_view version, ByteView private_key) {
  constexpr std::string_view doing = "taking the key backup's key";
  auto& state = *state_;
  auto key = ZIRK_TRY_CONTEXT(std::string(doing), PkDecryption::from_private_key(private_key));
  // Has to be worked out before `state.backup` is moved from below. Enabling the same version
  // again rewrites the stored key but leaves the queue as it is.
  const bool new_version = !state.backup || state.backup->version != version;
  auto text = base64::encode_unpadded(private_key);
  auto sealed = encrypt_secret(state.options.pickle_key, megolm_backup_secret_name, text);
  sodium_memzero(text.data(), text.size());
  if (!sealed) return std::move(sealed).error().context(std::string(doing));
  std::vector<InboundRecord*> held;
  if (new_version) {
    // Loaded before anything is changed, so a failure here leaves the earlier backup in use.
    auto all = ZIRK_TRY_CONTEXT(std::string(doing), state.all_inbound_sessions());
    held = std::move(all);
  }
  // The new backup is put in memory before the write because queue_for_backup does nothing while
  // none is held: on a first enable the queue would otherwise stay empty without an error. The
  // earlier one is kept for the rollback.
  std::optional<HeldBackup> previous = std::move(state.backup);
  state.backup.emplace(HeldBackup{std::string(version), std::move(key)});
  auto saved = state.write([&](store::Writer& writer) -> Status {
    auto put = crypto_store::put_json(
        writer, crypto_store::backup_ns, "", current_key,
        boost::json::object{{"version", version}, {"key", encrypted_secret_content(store_key_id, *sealed)}});
    // Returns the error of a failed put, or its success when the version is unchanged and there is
    // nothing to requeue.
    if (!put || !new_version) return put;
    // What went to an earlier backup is not in this one.
    if (auto cleared = writer.clear(crypto_store::backup_queue_ns); !cleared) return cleared;
    for (const InboundRecord* record : held) {
      if (auto queued = state.queue_for_backup(writer, *record); !queued) return queued;
    }
    return {};
  });
  if (!saved) {
    state.backup = std::move(previous);
    return std::move(saved).context(std::string(doing));
  }
  return {};
}

Status OlmMachine::disable_backup() {
  auto& state = *state_;
  auto saved = state.write([&](store::Writer& writer) -> Status {
    if (auto removed = writer.remove(crypto_store::backup_ns, "", current_key); !removed) return removed;
    return writer.clear(crypto_store::backup_queue_ns);
  });
  if (!saved) return std::move(saved).context("forgetting the key backup");
  // Reset only after the store write succeeded, so on failure the backup stays in use.
  state.backup.reset();
  return {};
}

std::optional<std::string> OlmMachine::backup_version() const {
  if (!state_->backup) return std::nullopt;
  return state_->backup->version;
}

Result<std::optional<std::string>> OlmMachine::backup_secret() const {
  if (!state_->backup) return std::optional<std::string>();
  auto key = state_->backup->key.private_key();
  if (!key) return std::move(key).error().context("reading the key backup's key");
  auto text = base64::encode_unpadded(*key);
  sodium_memzero(key->data(), key->size());
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<BackupUpload>> OlmMachine::backup_upload(std::size_t max_keys) {
  constexpr std::string_view doing = "preparing room keys for the backup";
  auto& state = *state_;
  if (!state.backup) return std::optional<BackupUpload>();
  auto entries = ZIRK_TRY_CONTEXT(std::string(doing), state.options.store->read([&](const store::Reader& reader) {
    return reader.entries(crypto_store::backup_queue_ns, "");
  }));
  BackupUpload upload{.version = state.backup->version};
  std::size_t count = 0;
  for (const auto& entry : entries) {
    // Only sessions actually added count towards the limit. With `max_keys` 2 and the entries
    // damaged, A, B, C, the upload queues the damaged one, A and B, and C waits for the next call.
    if (count == max_keys) break;
    upload.queued.emplace_back(entry.key, entry.value);
    auto value = crypto_store::parse_stored(entry.value, "backup queue entry");
    auto object = value ? json::as_object(*value, "") : Result<json::ObjectRef>(value.error());
    auto room_id = object ? json::get_string(*object, "room_id") : Result<std::string_view>(object.error());
    auto sender_key = object ? json::get_string(*object, "sender_key") : Result<std::string_view>(object.error());
    auto session_id = object ? json::get_string(*object, "session_id") : Result<std::string_view>(object.error());
    // A damaged entry or a key no longer held leaves the queue with the upload, with nothing to send.
    if (!room_id || !sender_key || !session_id) continue;
    auto record = ZIRK_TRY_CONTEXT(std::string(doing), state.inbound_session(*room_id, *sender_key, *session_id));
    if (!record) continue;
    auto data = ZIRK_TRY_CONTEXT(std::string(doing), state.backed_up_session(*record, state.backup->key.public_key()));
    auto& room = upload.rooms[*room_id];
    // Indexing a missing room inserts a null, so a non-object marks the room's first session in
    // this upload.
    if (!room.is_object()) room = boost::json::object{{"sessions", boost::json::object()}};
    room.as_object()["sessions"].as_object()[*session_id] = std::move(data);
    ++count;
  }
  // Tests `queued`, not `rooms`: an upload with only unusable entries has no rooms but is still
  // returned, so that mark_backed_up can drop them.
  if (upload.queued.empty()) return std::optional<BackupUpload>();
  return std::optional<BackupUpload>(std::move(upload));
}

Status OlmMachine::mark_backed_up(const BackupUpload& upload) {
  auto& state = *state_;
  // After a switch to another version the queue was refilled for the new backup, possibly with
  // identical values, so an answer for the old one must not remove anything.
  if (!state.backup || state.backup->version != upload.version) return {};
  return state
      .write([&](store::Writer& writer) -> Status {
        for (const auto& [key, value] : upload.queued) {
          auto current = ZIRK_TRY(writer.get(crypto_store::backup_queue_ns, "", key));
          // If a session was uploaded from index 5 and requeued from index 0 meanwhile, the stored
          // value differs from the uploaded one and the entry stays for the next upload.
          if (current != value) continue;
          if (auto removed = writer.remove(crypto_store::backup_queue_ns, "", key); !removed) return removed;
        }
        return {};
      })
      .context("recording backed-up room keys");
}

Status OlmMachine::sign_backup_auth_data(boost::json::object& auth_data) const {
  const auto& state = *state_;
  auto signed_ok = sign_json(state.account, state.options.user_id, state.options.device_id, auth_data);
  // The master key signs only after the device key succeeded, and holds_own_identity has to be
  // asked before `own_cross_signing` is dereferenced. Without the identity, the device signature
  // alone is a success.
  if (signed_ok && state.holds_own_identity())
    signed_ok = sign_json(state.own_cross_signing->master, state.options.user_id, auth_data);
  return std::move(signed_ok).context("signing the key backup");
}

}  // namespace zirk::matrix::crypto
