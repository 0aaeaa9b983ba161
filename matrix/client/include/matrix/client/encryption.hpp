#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "matrix/client/sync_processor.hpp"
#include "matrix/crypto/driver/driver.hpp"
#include "matrix/crypto/key_export/key_export.hpp"
#include "matrix/crypto/machine/machine.hpp"
#include "matrix/crypto/machine/verification.hpp"
#include "matrix/crypto/olm/pk.hpp"
#include "matrix/http/matrix_http.hpp"
#include "matrix/room/account_state.hpp"
#include "matrix/store/store.hpp"
#include "matrix/sync/response.hpp"
#include "matrix/timeline/timeline.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/mutex.hpp"
#include "runtime/watch.hpp"

namespace zirk::matrix::client {

// An event ready to be sent into a room: the m.room.encrypted form in an encrypted room.
struct RoomEventToSend {
  std::string type;
  boost::json::object content;
};

// Whether the account's secret storage and key backup are set up, and whether this device holds their secrets.
enum class RecoveryState : std::uint8_t {
  // Not looked at yet.
  unknown = 0,
  // Set up, and this device holds every secret kept there.
  enabled = 1,
  // No secret storage (none made yet, or turned off by an identity reset).
  disabled = 2,
  // Set up, but this device lacks some of its secrets.
  incomplete = 3,
};

// Whether this device is signed by the account's own cross-signing identity.
enum class DeviceVerificationState : std::uint8_t {
  // Not worked out yet, or this device's keys are not known.
  unknown = 0,
  verified = 1,
  unverified = 2,
};

// How a user's cross-signing identity stands with us.
enum class IdentityState {
  // Our user-signing key signed the current identity.
  verified,
  // The current identity is the one first seen, or the one accepted after a change.
  pinned,
  // The identity changed since it was pinned.
  pin_violation,
  // The identity changed after we had verified it.
  verification_violation,
};

struct IdentityStatusChange {
  std::string user_id;
  IdentityState state = IdentityState::pinned;

  bool operator==(const IdentityStatusChange&) const = default;
};

// An identity reset waiting for the homeserver's authentication: new cross-signing keys made and not yet published.
struct PendingIdentityReset {
  // The server asked for user-interactive authentication; otherwise for a kind this client cannot answer itself.
  bool user_interactive = false;
  // The session of the server's challenge, when it named one.
  std::optional<std::string> session;
  crypto::CrossSigningUpload upload;
};

// End-to-end encryption of one client: the Olm machine and the driver that speaks for it, opened for the session's
// user and device. The client feeds it each sync before the room events are handled, and sends what it asks for
// after. Its state (account, sessions, devices) lives in the client store; the libolm pickles are sealed with a random
// key kept there too (the store itself is sealed with the passphrase's key).
//
// The machine is not thread safe: every use of it holds machine_mutex_ for one synchronous step, so decryption (from
// a timeline, on any thread) may run while a sync's network steps are under way. The async steps are serialised with
// each other by driver_mutex_.
class Encryption final : public TimelineEventDecryptor, public std::enable_shared_from_this<Encryption> {
 public:
  Encryption(std::shared_ptr<http::MatrixHttp> http, std::shared_ptr<store::Store> store);
  ~Encryption() override;

  // Opens (or creates) the crypto state of `user_id`'s device `device_id`, once: starting again for the same device
  // keeps what is open, and another device is refused.
  Status start(const std::string& user_id, const std::string& device_id);
  bool started() const { return machine_ != nullptr; }

  // Sends what the machine has queued (after login: the device keys), and works out the recovery state while it is
  // unknown.
  boost::asio::awaitable<Status> send_outgoing_requests();

  // Takes a response's to-device events, device list changes and key counts into the machine, so that the room
  // events of the same response decrypt with the keys it brings. Returns the to-device events left for others.
  boost::asio::awaitable<Result<std::vector<crypto::ToDeviceEvent>>> receive_sync(sync::Response& response);

  // After the response is applied: tracks the members of the encrypted rooms, sends the machine's requests (key
  // upload, queries, claims, to-device), records `sync_token` as seen by the crypto state, and announces the room keys
  // that arrived.
  boost::asio::awaitable<Status> after_sync(std::vector<std::string> tracked_users, std::string sync_token);

  // Once after start, with a stored sync token: users whose devices changed between the token the crypto state last
  // saw and `sync_token` (/keys/changes) are queried again; all of `tracked_users` when the server refuses the
  // tokens.
  boost::asio::awaitable<Status> catch_up_device_lists(std::string sync_token, std::vector<std::string> tracked_users);
  bool caught_up() const { return caught_up_; }

  // Records every room whose state has m.room.encryption as encrypted, for good: no later state turns it off.
  Status remember_encrypted_rooms(const room::AccountState& state);
  // Whether the room was ever seen encrypted; true when that cannot be read, so that nothing goes out in the clear.
  bool was_seen_encrypted(std::string_view room_id) const;

  // The event to send into `room_id`, encrypted for the room's `members` with the settings recorded for the room, or
  // else with those of `encryption` (the room's m.room.encryption content); an error when neither is known. Never
  // the event in the clear.
  boost::asio::awaitable<Result<RoomEventToSend>> encrypt_room_event(std::string room_id,
                                                                     std::vector<std::string> members,
                                                                     boost::json::object encryption, std::string type,
                                                                     boost::json::object content);

  // Megolm session ids of room keys that arrived, by sync or by import; items of those sessions may decrypt now.
  runtime::BroadcastReceiver<std::set<std::string>> room_keys_received();
  // Called with the same session ids as soon as the keys are in, before the call that brought them returns. Set it
  // once, before the first sync.
  void set_room_keys_hook(std::function<void(const std::set<std::string>&)> hook);

  // Room keys from a key export file, `passphrase` as the user typed it. A wrong passphrase or a damaged or truncated
  // file fails as a whole and imports nothing. Its key derivation takes about a second: call it off the interface
  // thread.
  Result<crypto::RoomKeyImportResult> import_room_keys(std::string_view file, std::string_view passphrase);
  // Our room keys of `room_ids` as a key export file, encrypted with `passphrase` (its key made with `rounds` of
  // PBKDF2). Keys of rooms not named are left out. Off the interface thread too.
  Result<std::string> export_room_keys(const std::vector<std::string>& room_ids, std::string_view passphrase,
                                       std::uint32_t rounds = crypto::key_export_rounds);

  // Imports every room key of the server's current key backup, read with the backup's private key (from secret
  // storage or the recovery key). Fails when that key does not belong to the backup.
  boost::asio::awaitable<Result<crypto::RoomKeyImportResult>> restore_backup(Bytes backup_private_key);
  // Uploads our room keys of `room_ids` to the server's current key backup and returns how many went up. Only to a
  // backup whose private key is given: a backup key the server chose would hand it our keys.
  boost::asio::awaitable<Result<std::size_t>> backup_room_keys(std::vector<std::string> room_ids,
                                                               Bytes backup_private_key);

  // The timeline's decryptor for one room.
  std::shared_ptr<timeline::Decryptor> timeline_decryptor(std::string room_id);

  Result<DecryptedTimelineEvent> decrypt(std::string_view room_id, const sync::Event& event) override;

  std::vector<crypto::DeviceInfo> devices(std::string_view user_id) const;
  // How far the device is trusted; none when the machine does not know it.
  std::optional<crypto::DeviceTrust> device_trust(std::string_view user_id, std::string_view device_id) const;

  // Makes and publishes our cross-signing keys when the account has none (new ones with `reset`), answering the
  // server's password challenge with `password`; without one, the challenge is the error.
  boost::asio::awaitable<Status> bootstrap_cross_signing(std::optional<std::string> password, bool reset = false);
  // The user's identity is verified by our user-signing key (ours: we hold its keys).
  bool is_user_verified(std::string_view user_id) const;

  // Verification by emoji or numbers (see crypto::OlmMachine). Incoming to-device messages arrive with each sync,
  // room events through receive_verification_room_event; every action sends what it produced before it returns.
  // Flows are named by the other user and the flow id.

  // Sends a verification's event into a room (encrypted in an encrypted room) with `txn_id`; gives its event id.
  using RoomEventSender = std::function<boost::asio::awaitable<Result<std::string>>(
      std::string room_id, std::string type, boost::json::object content, std::string txn_id)>;
  // Set once by the client, before the first sync.
  void set_room_event_sender(RoomEventSender sender);
  // A timeline event of a joined room as the sync gave it (decrypted when it was encrypted).
  void receive_verification_room_event(std::string_view room_id, const boost::json::object& event);
  // Each flow as it changes (a new incoming request is one in the requested state).
  runtime::BroadcastReceiver<crypto::VerificationInfo> verification_changes();
  std::optional<crypto::VerificationInfo> verification(std::string_view user_id, std::string_view flow_id) const;
  // Asks the user's `device_ids` (all their devices but this one when empty) over to-device; gives the flow id.
  boost::asio::awaitable<Result<std::string>> request_verification(std::string user_id,
                                                                   std::vector<std::string> device_ids = {});
  // Asks the user in a room shared with them; gives the flow id (the request's event id).
  boost::asio::awaitable<Result<std::string>> request_verification_in_room(std::string room_id, std::string user_id);
  boost::asio::awaitable<Status> accept_verification(std::string user_id, std::string flow_id);
  // False when no comparison can start (the request is not ready, or the other device does not offer m.sas.v1).
  boost::asio::awaitable<Result<bool>> start_sas(std::string user_id, std::string flow_id);
  boost::asio::awaitable<Status> accept_sas(std::string user_id, std::string flow_id);
  boost::asio::awaitable<Status> confirm_sas(std::string user_id, std::string flow_id);
  // `code` is a cancel code (crypto::cancel_user, crypto::cancel_mismatched_sas, ...).
  boost::asio::awaitable<Status> cancel_verification(std::string user_id, std::string flow_id, std::string code);

  // Recovery: secret storage (`m.secret_storage.v1.aes-hmac-sha2`) and key backup
  // (`m.megolm_backup.v1.curve25519-aes-sha2`) on the homeserver. The recovery key opens the secret storage, which
  // keeps the cross-signing private keys and the backup's key.
  RecoveryState recovery_state() const;
  // The recovery state now and each change of it; closed when this object goes.
  runtime::WatchReceiver<RecoveryState> watch_recovery_state() const;
  // Reads the account's secret storage settings and publishes the state they make with what this device holds.
  boost::asio::awaitable<Status> check_recovery_state();
  // Makes a new key backup and a new secret storage key, keeps our cross-signing keys and the backup's key there,
  // makes it the account's default and uploads our room keys to the backup. Returns the recovery key: a secret for
  // the user alone. Needs our cross-signing private keys.
  boost::asio::awaitable<Result<std::string>> enable_recovery();
  // Opens secret storage with `recovery_key`, takes the secrets after checking each fits the account's published
  // keys and backup, signs this device with our self-signing key and restores the room keys of the backup. A key
  // that is malformed or does not fit, or a secret that does not hold together, fails before anything is taken.
  boost::asio::awaitable<Status> recover(std::string recovery_key);
  // Whether the server's copy of this device carries our self-signing key's signature.
  bool own_device_cross_signed() const;
  // Asks the server for our own user's devices and identity now; fails when the query fails.
  boost::asio::awaitable<Status> query_own_keys();
  // Whether another device of the account, cross-signed by its identity, could approve this one, from a query made
  // now. A failed query is an error, never a "no": a transient failure must not lead to an identity reset.
  boost::asio::awaitable<Result<bool>> other_device_can_approve();
  // Makes new cross-signing keys and, once the server took them, signs this device with them and turns recovery off
  // (deletes the key backup, clears the default secret storage key). Returns none when the server took them without
  // authentication, else the pending reset to complete with complete_identity_reset; until then the old backup and
  // secret storage stay. Afterwards the recovery state is `disabled`.
  boost::asio::awaitable<Result<std::optional<PendingIdentityReset>>> reset_identity();
  // Publishes the pending reset's keys with `auth` (the `auth` of user-interactive authentication, or none), signs
  // this device with them and turns recovery off.
  boost::asio::awaitable<Status> complete_identity_reset(PendingIdentityReset reset,
                                                         std::optional<boost::json::object> auth);
  // Marks the device verified here; one of our own is also signed with our self-signing key (when we hold it) and the
  // signature published.
  boost::asio::awaitable<Status> verify_device(std::string user_id, std::string device_id);
  // This device's verification state now and each change of it; closed when this object goes.
  runtime::WatchReceiver<DeviceVerificationState> watch_device_verification() const;
  // Users whose identity may have changed (keys queried, pinned, verified), in batches as they are noticed.
  runtime::BroadcastReceiver<std::vector<std::string>> identity_updates();
  // From what the store holds; none for a user without a cross-signing identity.
  std::optional<crypto::UserIdentity> user_identity(std::string_view user_id) const;
  std::optional<IdentityState> identity_state(std::string_view user_id) const;
  // Asks the server for the user's keys first, then reads the identity; fails when the query fails.
  boost::asio::awaitable<Result<std::optional<crypto::UserIdentity>>> fetch_user_identity(std::string user_id);
  // Accepts the user's current master key; a verification of an earlier identity is withdrawn with it. Fails for a
  // user without an identity.
  boost::asio::awaitable<Status> pin_identity(std::string user_id);

  // Asks our other devices for the secrets we lack (cross-signing keys, the backup's key); answers arrive by sync.
  boost::asio::awaitable<Status> request_secrets();

  // Who gets the room's keys: joined members, and invited ones unless the room's history is visible only from
  // joining.
  static std::vector<std::string> recipients(const room::Room& room);
  // Users whose devices must be known: the recipients of every encrypted room, including those seen encrypted before.
  std::vector<std::string> users_to_track(const room::AccountState& state) const;

 private:
  std::shared_ptr<http::MatrixHttp> http_;
  std::shared_ptr<store::Store> store_;
  mutable std::mutex machine_mutex_;
  std::unique_ptr<crypto::OlmMachine> machine_;
  std::unique_ptr<crypto::CryptoDriver> driver_;
  runtime::AsyncMutex driver_mutex_;
  // The server's current backup version, checked to belong to `backup_private_key`, with that key opened (and the
  // bytes given wiped).
  struct CurrentBackup {
    std::string version;
    crypto::PkDecryption key;
  };
  boost::asio::awaitable<Result<CurrentBackup>> current_backup(Bytes backup_private_key);
  // Announces the room keys the machine took in since the last call.
  void announce_room_keys();

  // One verification action on the machine, then the sending of what it produced.
  boost::asio::awaitable<Status> run_verification_step(std::function<Status(crypto::OlmMachine&)> step);
  // Sends the verifications' room events, in order, and announces the flows that changed. `sent`: room message id
  // to event id of what went out.
  boost::asio::awaitable<Status> send_verification_messages(std::map<std::string, std::string>* sent = nullptr);
  // A flow with another device of ours finished since the secrets were last asked for.
  std::atomic<bool> self_verified_{false};
  boost::asio::awaitable<void> request_secrets_after_self_verification();
  std::mutex sender_mutex_;
  RoomEventSender room_event_sender_;
  runtime::AsyncMutex room_messages_mutex_;
  // Room events whose sending failed; sent again first, under room_messages_mutex_.
  std::vector<crypto::RoomMessageRequest> unsent_room_messages_;
  runtime::BroadcastSender<crypto::VerificationInfo> verification_sender_ =
      runtime::broadcast_channel<crypto::VerificationInfo>(64).first;

  // recovery.cpp; the caller holds driver_mutex_.
  boost::asio::awaitable<Status> check_recovery_state_locked();
  boost::asio::awaitable<Status> query_own_keys_locked();
  // Takes the server's answer to the new cross-signing keys, signs this device with them, then turns off the backup and
  // secret storage of the identity they replace.
  boost::asio::awaitable<Status> finish_identity_reset_locked(crypto::CrossSigningUpload upload,
                                                              const boost::json::value& answer);
  // Sends the room keys queued for the backup.
  boost::asio::awaitable<Status> upload_room_keys_to_backup();
  // Fetches from the backup the keys of sessions whose messages failed to decrypt for want of a key.
  boost::asio::awaitable<Status> download_missing_room_keys();
  // Answers one of our devices' secret requests, or takes a secret one sent, from the sync's to-device events.
  boost::asio::awaitable<Status> handle_secret_event(const crypto::ToDeviceEvent& event);
  // Whether we hold the key of the server's current backup; the key of a backup deleted or replaced is forgotten.
  boost::asio::awaitable<Result<bool>> holds_current_backup_key();
  // Takes a backup private key after checking it belongs to the server's current backup.
  boost::asio::awaitable<Status> take_backup_key(Bytes backup_private_key);
  // The recovery work that follows each sync.
  boost::asio::awaitable<void> after_sync_recovery();
  void note_missing_room_key(std::string_view room_id, const sync::Event& event);
  // Marks the recovery state for a new look when the sync changed secret storage.
  void note_recovery_changes(const sync::Response& response);
  void set_recovery_state(RecoveryState state);

  // Publishes this device's verification state when it changed and the users whose identities may have changed.
  void note_trust_changes(std::vector<std::string> users = {});
  std::pair<runtime::WatchSender<DeviceVerificationState>, runtime::WatchReceiver<DeviceVerificationState>>
      device_verification_channel_ = runtime::watch_channel(DeviceVerificationState::unknown);
  runtime::BroadcastSender<std::vector<std::string>> identity_sender_ =
      runtime::broadcast_channel<std::vector<std::string>>(64).first;

  bool caught_up_ = false;
  runtime::BroadcastSender<std::set<std::string>> keys_sender_;
  std::mutex hook_mutex_;
  std::function<void(const std::set<std::string>&)> room_keys_hook_;

  std::pair<runtime::WatchSender<RecoveryState>, runtime::WatchReceiver<RecoveryState>> recovery_channel_ =
      runtime::watch_channel(RecoveryState::unknown);
  // The recovery state may have changed since it was last worked out.
  bool recovery_stale_ = false;
  // m.secret.* events of the last sync, handled after it.
  std::vector<crypto::ToDeviceEvent> secret_events_;
  std::mutex missing_keys_mutex_;
  // Sessions (room id, session id) to look up in the backup, and those looked up already.
  std::set<std::pair<std::string, std::string>> missing_room_keys_;
  std::set<std::pair<std::string, std::string>> looked_up_room_keys_;
};

}  // namespace zirk::matrix::client
