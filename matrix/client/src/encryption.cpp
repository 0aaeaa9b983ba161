/*
 * Ties the sync loop, the HTTP layer and the store to an Olm machine and its driver, covering room
 * encryption, key files, key backup and device tracking. start opens the machine; until then the
 * other operations fail or give an empty answer. A sync first goes through receive_sync, which
 * feeds it to the driver, and then through after_sync, which sends what came out of it. Two locks
 * order the work: driver_mutex_ is awaited first and may be held across requests, while
 * machine_mutex_ is taken inside it for short synchronous machine calls and released before the
 * next co_await.
 */
#include "matrix/client/encryption.hpp"

#include <utility>

#include <boost/json/value.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "matrix/crypto/backups/megolm_backup.hpp"
#include "matrix/crypto/olm/pk.hpp"
#include "wipe.hpp"

namespace zirk::matrix::client {
namespace {

// Entries of this component in the client store, beside the machine's own namespaces.
constexpr std::string_view store_ns = "crypto_client";
// Renaming this entry would make load_or_create_pickle_key find nothing and make a new key, which
// would not match the one an existing machine state was opened with.
constexpr std::string_view pickle_key_name = "pickle_key";
// The sync position whose device list changes the machine has already taken in; after_sync and
// catch_up_device_lists both write it.
constexpr std::string_view sync_token_name = "sync_token";
// Applies to newly made keys only; a stored key is used in whatever length it decodes to.
constexpr std::size_t pickle_key_size = 32;

// An absent entry gives an empty optional, which callers treat differently from a failed read.
Result<std::optional<std::string>> read_entry(store::Store& store, std::string_view name) {
  return store.read([&](const store::Reader& reader) { return reader.get(store_ns, "", name); });
}

Result<Bytes> load_or_create_pickle_key(store::Store& store) {
  auto stored = ZIRK_TRY(read_entry(store, pickle_key_name));
  if (stored) return base64::decode(*stored);
  Bytes key = random::bytes(pickle_key_size);
  // The key is stored before it is returned: if the write fails, no machine gets opened with a key
  // that the next start could not find.
  ZIRK_TRY(store.write(
      [&](store::Writer& writer) { return writer.put(store_ns, "", pickle_key_name, base64::encode(key)); }));
  return key;
}

constexpr std::string_view log_target = "encryption";

// A 4xx answer: asking again will not help.
bool refused(const Error& error) {
  // An error without an HTTP status, such as a lost connection, is not a refusal. So 400 and 404
  // give true, 500 and 503 give false.
  return error.http_status && *error.http_status >= 400 && *error.http_status < 500;
}

http::MatrixRequest keys_changes_request(std::string from, std::string to) {
  http::MatrixRequest request{.path = "/_matrix/client/v3/keys/changes"};
  request.query.emplace_back("from", std::move(from));
  request.query.emplace_back("to", std::move(to));
  return request;
}

// One user list of a /keys/changes answer; entries that are not texts are dropped.
Status read_users(const boost::json::value& answer, std::string_view key, std::vector<std::string>& out) {
  auto object = ZIRK_TRY(zirk::json::as_object(answer, "keys changes"));
  auto list = ZIRK_TRY(zirk::json::get_optional_array(object, key));
  // A missing list means no users: out stays as it was and the call succeeds.
  if (!list) return {};
  for (const auto& user : list->array()) {
    if (user.is_string()) out.emplace_back(user.get_string());
  }
  return {};
}

// Adapts Encryption to the timeline's interface for one fixed room. It holds only a weak pointer,
// so a timeline that outlives the client does not keep the keys and the store alive.
class RoomDecryptor final : public timeline::Decryptor {
 public:
  RoomDecryptor(std::weak_ptr<Encryption> encryption, std::string room_id)
      : encryption_(std::move(encryption)), room_id_(std::move(room_id)) {}

  Result<timeline::DecryptedEvent> decrypt(const sync::Event& encrypted) override {
    // The locked pointer keeps Encryption alive until this call returns, even if its last other
    // owner lets go meanwhile.
    auto encryption = encryption_.lock();
    if (!encryption) return Error("the client is gone");
    auto decrypted = ZIRK_TRY(encryption->decrypt(room_id_, encrypted));
    // The session id is read from the encrypted event, since the decryption info used here does
    // not supply it. A missing or non-text value becomes an empty string below.
    const boost::json::value* session_id = encrypted.content().if_contains("session_id");
    return timeline::DecryptedEvent{
        .event = std::move(decrypted.event.as_object()),
        .info = {.sender_key = decrypted.info.sender_curve25519,
                 .device_id = decrypted.info.sender_device,
                 .session_id = session_id && session_id->is_string() ? std::string(session_id->get_string()) : "",
                 .forwarded = decrypted.info.forwarded,
                 .sender_key_matches_device = decrypted.info.sender_key_matches_device,
                 .device_verified = decrypted.info.device_verified}};
  }

 private:
  std::weak_ptr<Encryption> encryption_;
  std::string room_id_;
};

}  // namespace

// Only the sending half of the channel is kept; receivers are made on demand by
// room_keys_received. The machine and driver stay null until start.
Encryption::Encryption(std::shared_ptr<http::MatrixHttp> http, std::shared_ptr<store::Store> store)
    : http_(std::move(http)),
      store_(std::move(store)),
      keys_sender_(runtime::broadcast_channel<std::set<std::string>>(16).first) {}

Encryption::~Encryption() = default;

// Repeating the call for the same user and device succeeds without doing anything; another pair is
// an error, and the running machine is left in place.
Status Encryption::start(const std::string& user_id, const std::string& device_id) {
  {
    // Once started, the machine and its driver stay for the client's life: suspended steps hold on to them.
    std::lock_guard lock(machine_mutex_);
    if (machine_) {
      if (machine_->user_id() == user_id && machine_->device_id() == device_id) return {};
      return Error("setting up encryption: it is already set up for another device");
    }
  }
  // The machine lock is not held while the key is loaded and the machine opened, so store access
  // does not block other users of the lock.
  auto pickle_key = ZIRK_TRY_CONTEXT("setting up encryption: the pickle key", load_or_create_pickle_key(*store_));
  auto machine = ZIRK_TRY_CONTEXT(
      "setting up encryption",
      crypto::OlmMachine::open(
          {.user_id = user_id, .device_id = device_id, .store = store_, .pickle_key = std::move(pickle_key)}));
  std::lock_guard lock(machine_mutex_);
  // Another start may have finished while the lock was free. Replacing its machine would leave
  // that driver referring to a destroyed object, so this one is dropped instead.
  if (machine_) return Error("setting up encryption: it was set up meanwhile");
  machine_ = std::move(machine);
  // The driver is given the machine and the very mutex this class uses, so both sides exclude each
  // other. It has to be built after machine_ is set.
  driver_ = std::make_unique<crypto::CryptoDriver>(*http_, *machine_, machine_mutex_);
  // A freshly opened machine may have missed device changes while the client was off, so
  // catch_up_device_lists has to run once more.
  caught_up_ = false;
  return {};
}

boost::asio::awaitable<Status> Encryption::send_outgoing_requests() {
  if (!machine_) co_return Error("encryption is not set up");
  auto guard = co_await driver_mutex_.lock();
  auto sent = co_await driver_->send_outgoing_requests();
  // Asked only while the state is unknown, and under the driver's lock already held here. A
  // failure is logged and tried again on the next call; it does not change the result, which is
  // that of the sending alone.
  if (recovery_state() == RecoveryState::unknown) {
    if (auto checked = co_await check_recovery_state_locked(); !checked)
      log::warn(log_target, "the recovery state is not known yet", {{"error", checked.error().chain_text()}});
  }
  note_trust_changes();
  co_return sent;
}

boost::asio::awaitable<Result<std::vector<crypto::ToDeviceEvent>>> Encryption::receive_sync(sync::Response& response) {
  if (!machine_) co_return Error("encryption is not set up");
  auto guard = co_await driver_mutex_.lock();
  // The machine takes the verification messages itself; what it leaves goes to the client's to-device handlers,
  // but for secret requests and answers: those are handled after the sync, when the requests they need can be sent.
  ZIRK_CO_TRY_CONTEXT(auto taken, "taking in the sync's keys", driver_->feed_sync(response));
  // Holds what the caller gets back, in the order received. For example, m.secret.send is put
  // aside in secret_events_, while an m.dummy that the machine left over would land here.
  std::vector<crypto::ToDeviceEvent> rest;
  for (auto& event : taken) {
    if (event.type.starts_with("m.secret."))
      secret_events_.push_back(std::move(event));
    else
      rest.push_back(std::move(event));
  }
  note_recovery_changes(response);
  co_return rest;
}

// Runs after receive_sync has taken in the same sync. A failed send is kept in sent so that
// recovery and verification still get their turn; it is returned at the end, ahead of a
// verification error. A failure to store the token or to track users ends the call at once.
boost::asio::awaitable<Status> Encryption::after_sync(std::vector<std::string> tracked_users, std::string sync_token) {
  if (!machine_) co_return Error("encryption is not set up");
  Status sent;
  {
    auto guard = co_await driver_mutex_.lock();
    announce_room_keys();
    // The token may be recorded only once the machine has the sync's changes: the next start asks
    // the server just for what came after it, so a token stored too early would hide device
    // changes for good.
    auto saved =
        store_->write([&](store::Writer& writer) { return writer.put(store_ns, "", sync_token_name, sync_token); });
    if (!saved) co_return std::move(saved).context("recording the sync token the keys saw");
    Status tracked;
    {
      // The inner block frees this thread-bound mutex before the next co_await; held across a
      // suspension it could block other threads or be unlocked on the wrong one.
      std::lock_guard lock(machine_mutex_);
      tracked = machine_->update_tracked_users(tracked_users);
    }
    if (!tracked) co_return std::move(tracked).context("tracking the members of encrypted rooms");
    // Sending comes after the tracking update, so requests that newly tracked users give rise to
    // can go out in this same pass.
    sent = co_await driver_->send_outgoing_requests();
    co_await after_sync_recovery();
  }
  // Outside the driver's lock: an in-room message is encrypted, which takes it.
  auto verification = co_await send_verification_messages();
  note_trust_changes();
  co_await request_secrets_after_self_verification();
  if (!sent) co_return sent;
  co_return verification;
}

// Does its work once per start; later calls return at once. With a stored token s1 and a sync
// token s5 it asks for the changes from s1 to s5, hands them to the machine and then stores s5. An
// error on the way leaves caught_up_ false, so the next call starts over.
boost::asio::awaitable<Status> Encryption::catch_up_device_lists(std::string sync_token,
                                                                 std::vector<std::string> tracked_users) {
  if (!machine_) co_return Error("encryption is not set up");
  auto guard = co_await driver_mutex_.lock();
  if (caught_up_) co_return Status{};
  const std::string doing = "catching up on device list changes";
  ZIRK_CO_TRY_CONTEXT(auto seen, doing, read_entry(*store_, sync_token_name));
  // Without a token the crypto state is new and queries every tracked user anyway.
  if (seen && !sync_token.empty() && *seen != sync_token) {
    auto answer = co_await http_->request(keys_changes_request(*seen, sync_token));
    crypto::SyncInput input;
    if (answer) {
      if (auto changed = read_users(*answer, "changed", input.device_lists.changed); !changed)
        co_return std::move(changed).context(doing);
      if (auto left = read_users(*answer, "left", input.device_lists.left); !left)
        co_return std::move(left).context(doing);
    } else if (refused(answer.error())) {
      // The server cannot tell (a token it no longer knows): every tracked user may have changed.
      log::warn(log_target, "device list changes refused; querying every tracked user again",
                {{"error", answer.error().chain_text()}});
      // Marking every tracked user as changed costs extra queries but cannot miss a new device,
      // which an empty list would.
      input.device_lists.changed = tracked_users;
    } else {
      // For a network failure or a 5xx answer the stored token stays put, so a later call can
      // still ask for the same range.
      co_return std::move(answer).error().context(doing);
    }
    Status taken;
    {
      std::lock_guard lock(machine_mutex_);
      // The error is carried out of the block and returned after the mutex is released; taken
      // starts out as success.
      if (auto received = machine_->receive_sync_changes(std::move(input)); !received)
        taken = std::move(received).error();
    }
    if (!taken) co_return std::move(taken).context(doing);
  }
  // An empty token is no position to resume from, so the stored one is kept, yet the catch-up
  // still counts as done.
  if (!sync_token.empty()) {
    auto saved =
        store_->write([&](store::Writer& writer) { return writer.put(store_ns, "", sync_token_name, sync_token); });
    if (!saved) co_return std::move(saved).context(doing);
  }
  caught_up_ = true;
  co_return Status{};
}

// Settings the machine has recorded for the room win over the encryption argument, which serves
// only when nothing is recorded. Changed room state therefore cannot alter how an already known
// room is encrypted.
boost::asio::awaitable<Result<RoomEventToSend>> Encryption::encrypt_room_event(std::string room_id,
                                                                               std::vector<std::string> members,
                                                                               boost::json::object encryption,
                                                                               std::string type,
                                                                               boost::json::object content) {
  if (!machine_) co_return Error("encryption is not set up");
  const std::string doing = "encrypting an event for " + room_id;
  // Held until the event is encrypted, so no other operation under this lock can come between
  // preparing the room's key for the members and using it.
  auto guard = co_await driver_mutex_.lock();
  std::optional<crypto::RoomEncryptionSettings> settings;
  {
    std::lock_guard lock(machine_mutex_);
    ZIRK_CO_TRY_CONTEXT(auto recorded, doing, machine_->room_encryption(room_id));
    settings = std::move(recorded);
  }
  // With neither recorded nor passed settings the call fails, so that defaults are not silently
  // applied to a room of unknown state.
  if (!settings && encryption.empty()) co_return Error("the room's encryption settings are unknown").context(doing);
  if (!settings) settings = crypto::RoomEncryptionSettings::from_content(encryption);
  auto prepared = co_await driver_->prepare_room_encryption(room_id, std::move(members), *settings);
  if (!prepared) co_return std::move(prepared).context(doing).error();
  std::optional<Result<boost::json::object>> encrypted;
  {
    std::lock_guard lock(machine_mutex_);
    // Goes to the machine directly, since the driver's preparation has just been done; the mutex
    // is taken anew because it could not be held over that await.
    encrypted.emplace(machine_->encrypt_room_event(room_id, type, content));
  }
  if (!*encrypted) co_return std::move(*encrypted).error().context(doing);
  co_return RoomEventToSend{.type = std::string("m.room.encrypted"), .content = std::move(**encrypted)};
}

runtime::BroadcastReceiver<std::set<std::string>> Encryption::room_keys_received() {
  return keys_sender_.subscribe();
}

// Replaces the previous hook; an empty function turns the notice off.
void Encryption::set_room_keys_hook(std::function<void(const std::set<std::string>&)> hook) {
  std::lock_guard lock(hook_mutex_);
  room_keys_hook_ = std::move(hook);
}

// Tells the subscribers first and the hook second about sessions that have arrived. It locks
// machine_mutex_ itself, so callers must not hold it. after_sync calls it under the driver's lock,
// so a hook must not block waiting for that lock.
void Encryption::announce_room_keys() {
  std::vector<std::string> arrived;
  {
    std::lock_guard lock(machine_mutex_);
    arrived = machine_->take_received_session_ids();
  }
  if (arrived.empty()) return;
  // The set drops repeats: arrivals A, B, A are announced as A and B.
  const std::set<std::string> ids(arrived.begin(), arrived.end());
  (void)keys_sender_.send(ids);
  // The hook is copied out and called with neither mutex held, so it may call set_room_keys_hook
  // or ask the machine something without deadlock.
  std::function<void(const std::set<std::string>&)> hook;
  {
    std::lock_guard lock(hook_mutex_);
    hook = room_keys_hook_;
  }
  if (hook) hook(ids);
}

Result<crypto::RoomKeyImportResult> Encryption::import_room_keys(std::string_view file, std::string_view passphrase) {
  if (!machine_) return Error("encryption is not set up");
  // Decrypting the file needs no machine state, so it is done before the mutex is taken.
  auto contents = crypto::decrypt_key_export(file, passphrase);
  if (!contents) return std::move(contents).error().context("importing room keys");
  Result<crypto::RoomKeyImportResult> imported = crypto::RoomKeyImportResult{};
  {
    std::lock_guard lock(machine_mutex_);
    imported = machine_->import_room_keys(contents->keys);
  }
  // Wiped before the result is checked, so the plain session keys are cleared on failure as well.
  wipe_session_keys(contents->keys);
  if (!imported) return std::move(imported).error().context("importing room keys");
  // Entries the file reader could not use count towards the total: a machine total of 8 with 2
  // skipped is reported as 10.
  imported->total += contents->skipped;
  announce_room_keys();
  return imported;
}

Result<std::string> Encryption::export_room_keys(const std::vector<std::string>& room_ids, std::string_view passphrase,
                                                 std::uint32_t rounds) {
  if (!machine_) return Error("encryption is not set up");
  Result<std::vector<crypto::ExportedRoomKey>> keys = std::vector<crypto::ExportedRoomKey>{};
  {
    std::lock_guard lock(machine_mutex_);
    keys = machine_->export_room_keys(room_ids);
  }
  if (!keys) return std::move(keys).error().context("exporting room keys");
  // Encrypting with the passphrase can be slow for many rounds, so it works on the exported copy
  // with the mutex already free. The copy is wiped next, whatever the outcome.
  auto file = crypto::encrypt_key_export(*keys, passphrase, rounds);
  wipe_session_keys(*keys);
  if (!file) return std::move(file).error().context("exporting room keys");
  return file;
}

// Fetches the account's current backup version and pairs it with a decryption key, but only after
// the private key has been checked against that version's auth data. Restoring and backing up both
// begin here.
boost::asio::awaitable<Result<Encryption::CurrentBackup>> Encryption::current_backup(Bytes backup_private_key) {
  // Clears this coroutine's copy of the private key on every way out, early error returns
  // included.
  const WipeOnExit<Bytes> wipe_key{backup_private_key};
  http::MatrixRequest request{.path = "/_matrix/client/v3/room_keys/version"};
  auto answer = co_await http_->request(std::move(request));
  if (!answer) {
    if (answer.error().matrix && answer.error().matrix->errcode == "M_NOT_FOUND") {
      Error none("the account has no key backup");
      // The server's error is kept, so a caller can tell a missing backup from other failures by
      // its errcode.
      none.matrix = answer.error().matrix;
      co_return none;
    }
    co_return std::move(answer).error().context("reading the key backup version");
  }
  ZIRK_CO_TRY(auto info, zirk::json::as_object(*answer, "backup version"));
  ZIRK_CO_TRY(auto algorithm, zirk::json::get_string(info, "algorithm"));
  ZIRK_CO_TRY(auto version, zirk::json::get_string(info, "version"));
  ZIRK_CO_TRY(auto auth_data, zirk::json::get_object(info, "auth_data"));
  ZIRK_CO_TRY(auto parsed, crypto::parse_backup_auth_data(algorithm, auth_data));
  // A mismatch becomes the error of the next step and no key object is made, so keys are neither
  // read from nor written to a backup that the private key does not belong to.
  auto matches = crypto::check_backup_private_key(backup_private_key, parsed);
  ZIRK_CO_TRY(auto key, matches ? crypto::PkDecryption::from_private_key(backup_private_key)
                                : Result<crypto::PkDecryption>(std::move(matches).error()));
  co_return CurrentBackup{std::string(version), std::move(key)};
}

// Downloads the whole backup, decrypts each session with the checked key and imports the readable
// ones in one go. One bad entry does not stop the rest, but a failed request or an answer without
// a rooms object does.
boost::asio::awaitable<Result<crypto::RoomKeyImportResult>> Encryption::restore_backup(Bytes backup_private_key) {
  const std::string doing = "restoring room keys from the key backup";
  if (!machine_) co_return Error("encryption is not set up");
  ZIRK_CO_TRY_CONTEXT(auto backup, doing, co_await current_backup(std::move(backup_private_key)));
  http::MatrixRequest request{.path = "/_matrix/client/v3/room_keys/keys"};
  request.query.emplace_back("version", backup.version);
  ZIRK_CO_TRY_CONTEXT(auto answer, doing, co_await http_->request(std::move(request)));
  ZIRK_CO_TRY_CONTEXT(auto body, doing, zirk::json::as_object(answer, ""));
  ZIRK_CO_TRY_CONTEXT(auto rooms, doing, zirk::json::get_object(body, "rooms"));

  // A key the backup holds in a form we cannot read is skipped, as an unusable entry of a key export file is.
  std::vector<crypto::ExportedRoomKey> keys;
  // A room whose sessions cannot be read adds one, however many it holds. One such room and two
  // bad sessions elsewhere give 3.
  std::size_t skipped = 0;
  for (const auto& [room_id, room_value] : rooms.object()) {
    auto room = zirk::json::as_object(room_value, rooms.path_of(room_id));
    auto sessions = room ? zirk::json::get_object(*room, "sessions") : Result<zirk::json::ObjectRef>(room.error());
    if (!sessions) {
      ++skipped;
      continue;
    }
    for (const auto& [session_id, session_value] : sessions->object()) {
      auto session = zirk::json::as_object(session_value, sessions->path_of(session_id));
      // Each step passes on the error of the one before, so the single check below covers a wrong
      // shape, unreadable data and a failed decryption.
      auto data = session ? crypto::parse_key_backup_data(*session) : Result<crypto::KeyBackupData>(session.error());
      auto key = data ? crypto::decrypt_backed_up_room_key(backup.key, data->session_data)
                      : Result<crypto::BackedUpRoomKey>(data.error());
      if (!key) {
        log::warn(log_target, "skipping a backed-up room key",
                  {{"room", std::string_view(room_id)}, {"error", key.error().chain_text()}});
        ++skipped;
        continue;
      }
      keys.push_back(crypto::ExportedRoomKey{std::string(room_id), std::string(session_id), std::move(*key)});
    }
  }
  Result<crypto::RoomKeyImportResult> imported = crypto::RoomKeyImportResult{};
  {
    std::lock_guard lock(machine_mutex_);
    // Tells the machine that these keys come from the backup; import_room_keys leaves the source
    // at its default.
    imported = machine_->import_room_keys(keys, crypto::RoomKeySource::backup);
  }
  wipe_session_keys(keys);
  if (!imported) co_return std::move(imported).error().context(doing);
  imported->total += skipped;
  // Called after the mutex is released, since it takes that mutex itself, and only once the import
  // has succeeded.
  announce_room_keys();
  co_return imported;
}

// Uploads the machine's keys for the given rooms and returns how many sessions were sent.
boost::asio::awaitable<Result<std::size_t>> Encryption::backup_room_keys(std::vector<std::string> room_ids,
                                                                         Bytes backup_private_key) {
  const std::string doing = "backing up room keys";
  if (!machine_) co_return Error("encryption is not set up");
  ZIRK_CO_TRY_CONTEXT(auto backup, doing, co_await current_backup(std::move(backup_private_key)));
  Result<boost::json::object> rooms = boost::json::object{};
  {
    std::lock_guard lock(machine_mutex_);
    // Encrypting for the backup needs just the public half of the key, so the private half is not
    // handed to the machine.
    rooms = machine_->backup_room_keys(room_ids, backup.key.public_key());
  }
  if (!rooms) co_return std::move(rooms).error().context(doing);
  // Counted now because the rooms are moved into the request body below. Three sessions in one
  // room and two in another give 5. The loop relies on each room having a sessions object; at and
  // as_object throw otherwise.
  std::size_t count = 0;
  for (const auto& [room_id, room] : *rooms)
    count += room.at("sessions").as_object().size();
  // With nothing to upload no request is made, and 0 is a success.
  if (count == 0) co_return count;
  http::MatrixRequest request{.method = http::Method::put,
                              .path = "/_matrix/client/v3/room_keys/keys",
                              .body = boost::json::object{{"rooms", std::move(*rooms)}}};
  // Names the version whose auth data the key was checked against, so the upload is addressed to
  // the backup it was encrypted for.
  request.query.emplace_back("version", backup.version);
  auto answer = co_await http_->request(std::move(request));
  if (!answer) co_return std::move(answer).error().context(doing);
  co_return count;
}

// Encryption must be owned by a shared_ptr here: otherwise weak_from_this gives an empty pointer
// and every decryption reports that the client is gone.
std::shared_ptr<timeline::Decryptor> Encryption::timeline_decryptor(std::string room_id) {
  return std::make_shared<RoomDecryptor>(weak_from_this(), std::move(room_id));
}

// Builds a clear event from a copy of the outer one. A failure is also noted as a possibly missing
// room key before the error is returned. A relation inside the ciphertext wins over the one
// outside, which only fills a gap.
Result<DecryptedTimelineEvent> Encryption::decrypt(std::string_view room_id, const sync::Event& event) {
  if (!started()) return Error("encryption is not set up");
  auto decrypted = driver_->decrypt(room_id, event);
  if (!decrypted) {
    note_missing_room_key(room_id, event);
    return std::move(decrypted).error();
  }
  // The outer event's id, sender, time and unsigned data stay; type and content are the sender's.
  boost::json::object clear = event.json().as_object();
  // The outer m.room.encrypted gives way to the type found inside, for example m.room.message.
  clear["type"] = decrypted->type;
  // Senders keep a relation (an edit, a reply) outside the ciphertext so that servers can aggregate it; without it
  // the push rules would take an edit for a new message.
  if (!decrypted->content.contains("m.relates_to"))
    if (const auto* relation = event.content().if_contains("m.relates_to"))
      decrypted->content["m.relates_to"] = *relation;
  clear["content"] = std::move(decrypted->content);
  return DecryptedTimelineEvent{.event = std::move(clear), .info = std::move(decrypted->info)};
}

std::vector<crypto::DeviceInfo> Encryption::devices(std::string_view user_id) const {
  // The lock comes before the null check because start sets machine_ under the same lock. An
  // unstarted client gives an empty list.
  std::lock_guard lock(machine_mutex_);
  if (!machine_) return {};
  return machine_->devices(user_id);
}

std::optional<crypto::DeviceTrust> Encryption::device_trust(std::string_view user_id,
                                                            std::string_view device_id) const {
  std::lock_guard lock(machine_mutex_);
  if (!machine_) return std::nullopt;
  return machine_->device_trust(user_id, device_id);
}

boost::asio::awaitable<Status> Encryption::bootstrap_cross_signing(std::optional<std::string> password, bool reset) {
  if (!machine_) co_return Error("encryption is not set up");
  Status done;
  {
    auto guard = co_await driver_mutex_.lock();
    done = co_await driver_->bootstrap_cross_signing(std::move(password), reset);
  }
  // Noted on failure too, and after the driver's lock has been released.
  note_trust_changes();
  co_return done;
}

// Before start the answer is false, the same as for an unverified user.
bool Encryption::is_user_verified(std::string_view user_id) const {
  std::lock_guard lock(machine_mutex_);
  return machine_ && machine_->is_user_verified(user_id);
}

// Picks the members who should be able to read new events. With joined A, invited B and departed C
// the result is A and B, or only A when the history visibility is "joined".
std::vector<std::string> Encryption::recipients(const room::Room& room) {
  // A missing visibility event, or a value that is not text, leaves invited users included.
  bool invited_too = true;
  if (const sync::Event* visibility = room.state_event("m.room.history_visibility", "")) {
    const boost::json::value* value = visibility->content().if_contains("history_visibility");
    invited_too = !(value && value->is_string() && value->get_string() == "joined");
  }
  std::vector<std::string> users;
  for (const room::Member& member : room.members()) {
    if (member.membership == room::Membership::join || (invited_too && member.membership == room::Membership::invite))
      users.push_back(member.user_id);
  }
  return users;
}

// Records each room's encryption settings in the machine, where encrypt_room_event and
// was_seen_encrypted find them later. Rooms without the event are passed over, so an earlier
// record is not removed. The first failure ends the loop, with the rooms before it already
// recorded.
Status Encryption::remember_encrypted_rooms(const room::AccountState& state) {
  std::lock_guard lock(machine_mutex_);
  if (!machine_) return Error("encryption is not set up");
  for (const auto& [room_id, room] : state.rooms()) {
    const sync::Event* event = room.state_event("m.room.encryption", "");
    if (!event) continue;
    if (auto recorded = machine_->record_room_encryption(room_id, event->content()); !recorded) return recorded;
  }
  return {};
}

bool Encryption::was_seen_encrypted(std::string_view room_id) const {
  std::lock_guard lock(machine_mutex_);
  if (!machine_) return false;
  auto recorded = machine_->room_encryption(room_id);
  if (!recorded) {
    log::warn(log_target, "cannot tell whether a room was encrypted; taking it as encrypted",
              {{"room", room_id}, {"error", recorded.error().chain_text()}});
    // When the record cannot be read, true is the cautious answer: a wrong false could let a room
    // be treated as unencrypted.
    return true;
  }
  return recorded->has_value();
}

// Someone who shares two encrypted rooms is listed twice. The machine lock must not be held by the
// caller, since was_seen_encrypted takes it for each room it checks.
std::vector<std::string> Encryption::users_to_track(const room::AccountState& state) const {
  std::vector<std::string> users;
  for (const auto& [room_id, room] : state.rooms()) {
    // A room that was recorded as encrypted still counts when its present state no longer says so;
    // the record is looked up only in that case.
    if (!room.is_encrypted() && !was_seen_encrypted(room_id)) continue;
    for (auto& user : recipients(room))
      users.push_back(std::move(user));
  }
  return users;
}

}  // namespace zirk::matrix::client
