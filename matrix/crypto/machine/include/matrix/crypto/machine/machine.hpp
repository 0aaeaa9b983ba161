#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "matrix/crypto/key_export/key_export.hpp"
#include "matrix/crypto/machine/identities.hpp"
#include "matrix/crypto/machine/requests.hpp"
#include "matrix/crypto/machine/verification.hpp"
#include "matrix/crypto/olm/account.hpp"
#include "matrix/store/store.hpp"
#include "matrix/sync/event.hpp"
#include "matrix/sync/response.hpp"

// The end-to-end encryption core: a state machine without I/O. It is fed what sync brings (to-device events,
// device list changes, one-time-key counts), told which users share encrypted rooms, and returns the requests it
// needs sent. Everything it learns is kept in the client store; libolm pickles are additionally encrypted with the
// pickle key. Not thread safe: one owner drives it.
namespace zirk::matrix::crypto {

struct MachineOptions {
  std::string user_id;
  std::string device_id;
  std::shared_ptr<store::Store> store;
  // Encrypts the libolm pickles kept in the store.
  Bytes pickle_key;
  // Milliseconds since the epoch; the system clock when empty.
  std::function<std::int64_t()> now_ms;
  // How many replay table entries are kept in memory; the store holds them all.
  std::size_t replay_cache_entries = 4096;
};

struct DeviceInfo {
  std::string user_id;
  std::string device_id;
  std::string curve25519;
  std::string ed25519;
  std::optional<std::string> display_name;
  LocalTrust trust = LocalTrust::unset;
};

// The rotation and sharing rules of one encrypted room, from its m.room.encryption content.
struct RoomEncryptionSettings {
  std::int64_t rotation_period_ms = 7 * 24 * 60 * 60 * 1000LL;
  std::int64_t rotation_period_msgs = 100;
  // Room keys go only to devices this client verified; the others get m.room_key.withheld with m.unverified.
  bool only_verified_devices = false;

  // Missing or malformed rotation fields keep the defaults; values are clamped to sane bounds.
  static RoomEncryptionSettings from_content(const boost::json::object& content);
};

// What one sync response brings for the crypto machine.
struct SyncInput {
  std::vector<sync::Event> to_device;
  sync::DeviceLists device_lists;
  std::map<std::string, std::int64_t> one_time_key_counts;
  std::optional<std::vector<std::string>> unused_fallback_key_types;

  static SyncInput from_response(sync::Response& response);
};

// A to-device event after decryption (or as it came, when it was not encrypted), for the features above the core
// (verification, secrets). Room keys are already taken in by the machine and are not returned.
struct ToDeviceEvent {
  std::string sender;
  std::string type;
  boost::json::object content;
  // The Olm sender key and the Ed25519 key the payload claimed, when the event came encrypted.
  std::optional<std::string> sender_curve25519;
  std::optional<std::string> sender_claimed_ed25519;
};

// Who sent a decrypted room event, as far as the keys tell.
struct EncryptionInfo {
  std::string sender;
  // The device whose Curve25519 key is the session's sender key, when it is known.
  std::optional<std::string> sender_device;
  std::string sender_curve25519;
  // The Ed25519 key the room key's Olm message claimed.
  std::string sender_claimed_ed25519;
  // The sender's known device has both the session's Curve25519 key and its claimed Ed25519 key.
  bool sender_key_matches_device = false;
  std::optional<LocalTrust> device_trust;
  // The sender's device is verified (see DeviceTrust); says nothing about the room key, see `authenticated`.
  bool device_verified = false;
  // The room key came forwarded by another of our devices rather than from its creator.
  bool forwarded = false;

  // The room key came from the device itself, so the message is that device's. A forwarded key only tells what the
  // forwarder claims.
  bool authenticated() const { return !forwarded && sender_key_matches_device; }
};

struct DecryptedRoomEvent {
  std::string type;
  boost::json::object content;
  EncryptionInfo info;
};

// What an import of room keys did: `total` keys were offered, `imported` of them are new or improved ones.
struct RoomKeyImportResult {
  std::size_t imported = 0;
  std::size_t total = 0;
};

// Where imported room keys came from: keys from the key backup are not queued to go back up to it.
enum class RoomKeySource { file, backup };

// Room keys for one upload to the key backup (PUT /room_keys/keys?version=`version`, body {"rooms": `rooms`}).
struct BackupUpload {
  std::string version;
  boost::json::object rooms;
  // The queue entries the upload covers as they were read (key, value), for mark_backed_up.
  std::vector<std::pair<std::string, std::string>> queued;
};

// A secret that one of our verified devices sent in answer to our request.
struct ReceivedSecret {
  std::string name;
  std::string secret;
};

class OlmMachine {
 public:
  // Loads the account from the store, or creates it (and its keys) on first use.
  static Result<std::unique_ptr<OlmMachine>> open(MachineOptions options);
  ~OlmMachine();
  OlmMachine(const OlmMachine&) = delete;
  OlmMachine& operator=(const OlmMachine&) = delete;

  const std::string& user_id() const;
  const std::string& device_id() const;
  const IdentityKeys& identity_keys() const;

  // Takes in one sync response's crypto parts. Events that fail to decrypt or fail a check are dropped with a
  // warning; the rest are returned.
  Result<std::vector<ToDeviceEvent>> receive_sync_changes(SyncInput input);

  // Users whose devices must be known: members of encrypted rooms. New ones are queried; our own user always is.
  Status update_tracked_users(const std::vector<std::string>& users);

  // Keys upload, keys query and claims (for unwedging) and queued to-device messages. A request already in flight
  // is not repeated until its response came back.
  Result<std::vector<OutgoingRequest>> outgoing_requests();

  // The server's answer to a request this machine made.
  Status mark_request_as_sent(std::string_view request_id, const boost::json::value& response);

  // A claim of one-time keys for the devices of `users` that have no Olm session yet; nothing when all have one.
  Result<std::optional<OutgoingRequest>> get_missing_sessions(const std::vector<std::string>& users);

  // Makes sure every device of `users` has the room's current key, rotating it first when it is too old, too used,
  // or was shared with a device that is no longer among the recipients. Devices without an Olm session are skipped
  // (claim them first with get_missing_sessions).
  Result<std::vector<OutgoingRequest>> share_room_key(std::string_view room_id, const std::vector<std::string>& users,
                                                      const RoomEncryptionSettings& settings);

  // Remembers that `room_id` is encrypted, with the settings of its m.room.encryption `content`. A room once recorded
  // stays encrypted whatever its state says later (missing, emptied, reset), since a server could otherwise make us
  // send in the clear; content that names no Megolm setting leaves the record as it was.
  Status record_room_encryption(std::string_view room_id, const boost::json::object& content);
  // The recorded settings; none for a room never seen encrypted.
  Result<std::optional<RoomEncryptionSettings>> room_encryption(std::string_view room_id);

  // The m.room.encrypted content of an event; the room key must have been shared and still be valid.
  Result<boost::json::object> encrypt_room_event(std::string_view room_id, std::string_view type,
                                                 const boost::json::object& content);

  // Decrypts a Megolm event of `room_id` (the whole event: event_id, sender, origin_server_ts, content).
  Result<DecryptedRoomEvent> decrypt_room_event(std::string_view room_id, const boost::json::object& event);
  // The same for several events of one room (a page of timeline), with their replay entries written in one
  // transaction instead of one each.
  std::vector<Result<DecryptedRoomEvent>> decrypt_room_events(std::string_view room_id,
                                                              const std::vector<boost::json::object>& events);

  // Session ids of the room keys taken in (or improved) since the last call: events they belong to may decrypt now.
  std::vector<std::string> take_received_session_ids();

  // Our room keys of `room_ids`, each from the first message index we can read, for a key export file.
  Result<std::vector<ExportedRoomKey>> export_room_keys(const std::vector<std::string>& room_ids);
  // The `rooms` of a key backup upload (PUT /room_keys/keys) with our room keys of `room_ids`, encrypted to the
  // backup's public key.
  Result<boost::json::object> backup_room_keys(const std::vector<std::string>& room_ids,
                                               std::string_view backup_public_key);
  // Room keys from a key export file or a key backup. Nothing vouches for where they came from, so they count as
  // forwarded, and a key never replaces the session we hold unless it continues the same ratchet from an earlier
  // index. Unusable keys are skipped (counted in `total` only). Their session ids are announced as received.
  Result<RoomKeyImportResult> import_room_keys(const std::vector<ExportedRoomKey>& keys,
                                               RoomKeySource source = RoomKeySource::file);

  // Takes the private key of backup `version`, which the caller checked belongs to it: room keys are queued for that
  // backup as they arrive, and every key we hold is queued when the version is new to us.
  Status enable_backup(std::string_view version, ByteView private_key);
  // Forgets the backup key (the backup was deleted or replaced); nothing is queued any more.
  Status disable_backup();
  std::optional<std::string> backup_version() const;
  // The backup's private key as secret storage keeps it (unpadded base64); none without a backup. The caller wipes it.
  Result<std::optional<std::string>> backup_secret() const;
  // Up to `max_keys` queued room keys encrypted to the backup; none when nothing is queued or there is no backup.
  Result<std::optional<BackupUpload>> backup_upload(std::size_t max_keys);
  // The server took `upload`: its keys leave the queue (one queued again meanwhile, as an improved key, stays).
  Status mark_backed_up(const BackupUpload& upload);
  // Signs a new backup's auth_data with this device's key and, when we hold it, our master key, so that our other
  // devices and other clients can tell the backup is ours.
  Status sign_backup_auth_data(boost::json::object& auth_data) const;

  // Our cross-signing private keys as secret storage keeps them, by secret name ("m.cross_signing.master", ...), as
  // unpadded base64 seeds; empty unless we hold the published identity. The caller wipes them.
  std::map<std::string, std::string> cross_signing_secrets() const;
  // Takes our three cross-signing private keys (by secret name, as above) when each is the private half of the key of
  // its kind that the server last gave for our user; nothing is taken otherwise.
  Status import_cross_signing_secrets(const std::map<std::string, std::string>& secrets);
  // The server's copy of this device carries the signature of our published self-signing key.
  bool own_device_cross_signed() const;
  // Signs this device with our self-signing key; the request publishes the signature.
  Result<OutgoingRequest> sign_own_device();

  // An m.secret.request for `name` to all our other devices. Requests go unencrypted, as Matrix has them; only the
  // answers carry secrets.
  OutgoingRequest request_secret(std::string_view name);
  // The m.secret.send answering an m.secret.request, encrypted to the requesting device; none when the request is
  // ignored: not from one of our own verified devices, for a secret we do not hold or do not share, or a
  // cancellation. An error when the device has no Olm session yet (claim one with get_missing_sessions).
  Result<std::optional<OutgoingRequest>> answer_secret_request(const ToDeviceEvent& event);
  // The secret of an m.secret.send that answers one of our requests and came encrypted from one of our own verified
  // devices; none otherwise. Cross-signing keys are checked and taken here once all three are in; the backup key is
  // for the caller to check against the backup.
  Result<std::optional<ReceivedSecret>> receive_secret(const ToDeviceEvent& event);

  std::vector<DeviceInfo> devices(std::string_view user_id) const;
  Status set_local_trust(std::string_view user_id, std::string_view device_id, LocalTrust trust);
  // The user's cross-signing key of `kind` ("master", "self_signing", "user_signing") as the server gave it.
  std::optional<boost::json::object> cross_signing_key(std::string_view user_id, std::string_view kind) const;

  // The requests that publish our cross-signing keys, made now when we have none or with `reset`. The caller sends
  // `keys` under user-interactive authentication, then `signatures`, and hands both answers back through
  // mark_request_as_sent; new keys are kept (in the store) once the server took them.
  Result<CrossSigningUpload> bootstrap_cross_signing(bool reset);
  // We hold the private keys of the cross-signing identity the server last gave for our user.
  bool has_cross_signing_keys() const;
  std::optional<UserIdentity> user_identity(std::string_view user_id) const;
  // Signed by our user-signing key (for our own user: an identity we hold the keys of or our device signed).
  bool is_user_verified(std::string_view user_id) const;
  std::optional<DeviceTrust> device_trust(std::string_view user_id, std::string_view device_id) const;
  // Signs the user's master key with our user-signing key; the request publishes the signature.
  Result<OutgoingRequest> verify_user(std::string_view user_id);
  // Marks the device verified here; one of our own is also signed with our self-signing key, and the request
  // publishes that signature.
  Result<std::optional<OutgoingRequest>> verify_device(std::string_view user_id, std::string_view device_id);
  // Accepts the user's current master key as the pinned one after it changed, withdrawing a verification of the
  // earlier identity.
  Status pin_identity(std::string_view user_id);
  // Identity changes and unsigned devices of verified users noticed since the last call.
  std::vector<IdentityChange> take_identity_changes();
  // Room keys go only to verified devices in every room, whatever each room's own setting.
  Status set_only_verified_devices(bool only_verified);
  bool only_verified_devices() const;

  // Verification by emoji or numbers (SAS). Its to-device messages come out of outgoing_requests, its room events
  // out of outgoing_room_messages; incoming to-device messages are taken by receive_sync_changes (and still
  // returned). Once the other side's keys check out, its device is marked verified (one of ours is signed with our
  // self-signing key) and another user's master key is signed with our user-signing key; those signatures are
  // queued in outgoing_requests. Unfinished flows are cancelled after verification_timeout_ms.

  // Asks the user's `device_ids` (all their known devices but this one when empty) to verify; gives the flow id.
  Result<std::string> request_verification(std::string_view user_id, std::vector<std::string> device_ids = {});
  // Asks `user_id` to verify in `room_id`; gives the id of the room message, whose event id becomes the flow id.
  Result<std::string> request_verification_in_room(std::string_view room_id, std::string_view user_id);
  // A room event as the timeline has it (decrypted when it was encrypted, with event_id, sender, origin_server_ts):
  // verification requests addressed to us and not too old, and the messages of flows we follow. Others are ignored.
  void receive_verification_room_event(std::string_view room_id, const boost::json::object& event);
  Status mark_room_message_sent(std::string_view request_id, std::string_view event_id);
  std::vector<RoomMessageRequest> outgoing_room_messages();

  // Answers an incoming request with ready; nothing when it no longer waits for an answer.
  Status accept_verification(std::string_view user_id, std::string_view flow_id);
  // Starts a comparison on a ready request; false when none can start (not ready, or no m.sas.v1 on the other side).
  Result<bool> start_sas(std::string_view user_id, std::string_view flow_id);
  // Accepts the comparison the other side started, allowing emoji and numbers.
  Status accept_sas(std::string_view user_id, std::string_view flow_id);
  // Our user says the emoji or numbers match.
  Status confirm_sas(std::string_view user_id, std::string_view flow_id);
  // Cancels with `code`, telling the other side; nothing when the flow has already ended.
  Status cancel_verification(std::string_view user_id, std::string_view flow_id, std::string_view code);
  std::optional<VerificationInfo> verification(std::string_view user_id, std::string_view flow_id) const;
  // Flows that changed (or appeared) since the last call, as they are now.
  std::vector<VerificationInfo> take_verification_changes();

  // Internal: shared by the machine's source files.
  struct State;

 private:
  explicit OlmMachine(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zirk::matrix::crypto
