#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "matrix/crypto/machine/machine.hpp"
#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/olm/group_session.hpp"
#include "matrix/crypto/olm/pk.hpp"
#include "matrix/crypto/olm/pk_signing.hpp"
#include "matrix/crypto/olm/session.hpp"
#include "session_manager/olm_session_limits.hpp"
#include "session_manager/replay_cache.hpp"
#include "verification/flow.hpp"

// The machine's state, shared by its areas (account, identities, session manager); each area's source file
// implements its part of State.
namespace zirk::matrix::crypto {

inline constexpr std::string_view log_target = "zirk::matrix::crypto";
inline constexpr std::string_view olm_algorithm = "m.olm.v1.curve25519-aes-sha2";
inline constexpr std::string_view megolm_algorithm = "m.megolm.v1.aes-sha2";
inline constexpr std::string_view signed_curve25519 = "signed_curve25519";

using DeviceKey = std::pair<std::string, std::string>;  // user id, device id

struct DeviceRecord {
  DeviceInfo info;
  // The signed device keys as the server gave them.
  boost::json::object keys;
  // The keys carry a valid signature of the owner's self-signing key.
  bool signed_by_owner = false;
};

// A user's cross-signing keys that passed their checks: the master key and the keys it signed.
struct CheckedIdentity {
  std::string master;
  boost::json::object master_json;
  std::optional<std::string> self_signing;
  std::optional<std::string> user_signing;
};

// What this client remembers of a user's master key, across changes of it.
struct IdentityPin {
  std::string master;
  bool was_verified = false;
};

struct OwnCrossSigningKeys {
  PkSigning master;
  PkSigning self_signing;
  PkSigning user_signing;
};

// The key backup this device uploads new room keys to: its version and private key.
struct HeldBackup {
  std::string version;
  PkDecryption key;
};

// Our three cross-signing keys: their kind (as the store and the server's usage name them), the name secret storage
// and secret sharing give them, and where OwnCrossSigningKeys holds them.
struct CrossSigningKind {
  std::string_view kind;
  std::string_view secret_name;
  PkSigning OwnCrossSigningKeys::*member;
};
inline constexpr CrossSigningKind cross_signing_kinds[] = {
    {"master", "m.cross_signing.master", &OwnCrossSigningKeys::master},
    {"self_signing", "m.cross_signing.self_signing", &OwnCrossSigningKeys::self_signing},
    {"user_signing", "m.cross_signing.user_signing", &OwnCrossSigningKeys::user_signing},
};

struct TrackedUser {
  bool dirty = true;
  // Bumped whenever the user is marked dirty, so that the answer to an older query does not clear a newer mark.
  std::uint64_t generation = 0;
};

struct OlmSessionEntry {
  Session session;
  std::string session_id;
  std::int64_t last_used_ms = 0;
};

struct OutboundRecord {
  OutboundGroupSession session;
  std::string session_id;
  std::int64_t created_ms = 0;
  RoomEncryptionSettings settings;
  std::set<DeviceKey> shared_with;
  std::set<DeviceKey> withheld_from;
};

struct InboundRecord {
  InboundGroupSession session;
  std::string room_id;
  std::string session_id;
  std::string sender_key;
  std::string sender;
  std::string claimed_ed25519;
  bool forwarded = false;
};

// A replay table entry decrypted but not yet written.
struct PendingReplay {
  std::string group;
  std::uint32_t index = 0;
  ReplayEntry entry;
};

struct InFlight {
  RequestKind kind = RequestKind::keys_upload;
  std::map<std::string, std::uint64_t> queried;  // keys query: user -> generation asked about
  std::vector<std::string> signed_users;         // signatures upload: users whose keys it signs
};

struct OlmMachine::State {
  MachineOptions options;
  Account account;
  IdentityKeys keys;
  bool device_keys_published = false;
  std::optional<std::int64_t> one_time_key_count;
  bool fallback_key_needed = false;

  std::map<std::string, TrackedUser> tracked;
  std::uint64_t generation = 0;
  std::map<std::string, std::map<std::string, DeviceRecord>> devices;
  std::map<std::string, std::map<std::string, boost::json::object>> cross_signing;
  std::map<std::string, CheckedIdentity> identities;
  std::map<std::string, IdentityPin> pins;
  std::vector<IdentityChange> identity_changes;
  std::optional<OwnCrossSigningKeys> own_cross_signing;
  // Made by a bootstrap whose upload has not been answered yet.
  std::optional<OwnCrossSigningKeys> pending_cross_signing;
  bool only_verified_devices = false;
  std::optional<HeldBackup> backup;
  // This device's keys as the server last gave them, with the signatures others added.
  std::optional<boost::json::object> own_device_published;
  // Our m.secret.request ids awaiting an answer, with the secret each asked for.
  std::map<std::string, std::string> secret_requests;
  // Cross-signing keys received one by one from our other devices, by kind, until all three are in.
  std::map<std::string, PkSigning> received_cross_signing;

  std::map<std::string, std::vector<OlmSessionEntry>> olm_sessions;  // by sender key, loaded on first use
  NewSessionLimit new_inbound_sessions;
  // What decrypting to-device events changed, written in one go once the sync's events are all in.
  std::set<std::pair<std::string, std::string>> unsaved_olm_sessions;  // sender key, session id
  std::set<std::pair<std::string, std::string>> dropped_olm_sessions;
  bool unsaved_account = false;
  std::set<DeviceKey> wedged;
  std::map<DeviceKey, std::int64_t> last_unwedged_ms;

  std::map<std::string, OutboundRecord> outbound;  // by room id, loaded on first use
  std::map<std::string, InboundRecord> inbound;    // by inbound_id, loaded on first use
  // Session ids of room keys stored since the owner last asked, so it can retry what they unlock.
  std::vector<std::string> received_session_ids;
  ReplayCache replay{options.replay_cache_entries};

  // Rooms seen encrypted, by room id; loaded whole on first use.
  std::optional<std::map<std::string, RoomEncryptionSettings>> encrypted_rooms;

  std::map<std::string, InFlight> in_flight;
  std::vector<OutgoingRequest> queued;

  std::map<DeviceKey, VerificationFlow> verifications;  // by other user and flow id
  std::set<DeviceKey> changed_verifications;
  std::vector<RoomMessageRequest> room_messages;

  std::int64_t now() const { return options.now_ms(); }
  Status write(const std::function<Status(store::Writer&)>& body) { return options.store->write(body); }

  // olm/account.cpp
  static Result<std::unique_ptr<State>> load(MachineOptions options);
  Result<boost::json::object> signed_device_keys() const;
  Status persist_account(store::Writer& writer) const;
  Result<std::optional<OutgoingRequest>> keys_upload_request();
  Status on_keys_upload_response(const boost::json::value& response);
  void on_key_counts(const std::map<std::string, std::int64_t>& counts,
                     const std::optional<std::vector<std::string>>& unused_fallback_key_types);

  // identities/devices.cpp
  Status load_devices();
  Status track_users(const std::vector<std::string>& users);
  Status mark_dirty(const std::vector<std::string>& users);
  Status stop_tracking(const std::vector<std::string>& users);
  std::optional<OutgoingRequest> keys_query_request();
  Status on_keys_query_response(const InFlight& flight, const boost::json::value& response);
  const DeviceRecord* device(std::string_view user_id, std::string_view device_id) const;
  const DeviceRecord* device_by_curve25519(std::string_view user_id, std::string_view curve25519) const;
  Status persist_device(store::Writer& writer, const DeviceRecord& record) const;

  // identities/cross_signing.cpp
  Status load_cross_signing();
  Result<CrossSigningUpload> bootstrap_cross_signing(bool reset);
  Status persist_own_cross_signing(const OwnCrossSigningKeys& own);
  Result<OutgoingRequest> verify_user(std::string_view user_id);
  Result<std::optional<OutgoingRequest>> set_device_verified(std::string_view user_id, std::string_view device_id);
  Status on_cross_signing_response(const InFlight& flight, const boost::json::value& response);
  // We hold the private keys of our identity as the server last gave it.
  bool holds_own_identity() const;

  // identities/trust.cpp
  // Takes the user's cross-signing keys of a keys query response (or, with `response` empty, the stored ones) when
  // they pass their checks, then re-checks the user's devices against them. `known_devices`: the user's device ids
  // before this answer; changes are reported only for an answer.
  void take_identity(const std::string& user, const boost::json::object* response,
                     const std::set<std::string>& known_devices);
  Status persist_identity(store::Writer& writer, const std::string& user) const;
  bool identity_verified(std::string_view user_id) const;
  // The server's copy of this device has our keys and the signature of our identity's self-signing key.
  bool own_device_cross_signed() const;
  DeviceTrust trust_of(const DeviceRecord& device) const;
  // The m.room_key.withheld code for a device that must not get the room key, if any.
  std::optional<std::string_view> withheld_code(const DeviceRecord& device, bool only_verified) const;

  // session_manager/olm_sessions.cpp
  Result<std::vector<OlmSessionEntry>*> sessions_for(const std::string& sender_key);
  Result<std::optional<OutgoingRequest>> keys_claim_request(const std::set<DeviceKey>& wanted);
  Status on_keys_claim_response(const boost::json::value& response);
  Status persist_olm_session(store::Writer& writer, const std::string& sender_key, const OlmSessionEntry& entry) const;
  // The m.room.encrypted content of an Olm message to one device; false when it has no session.
  Result<std::optional<boost::json::object>> encrypt_for_device(const DeviceRecord& device, std::string_view type,
                                                                const boost::json::object& content);
  std::optional<ToDeviceEvent> receive_encrypted_to_device(const sync::Event& event);
  Result<ToDeviceEvent> decrypt_olm_event(const sync::Event& event);
  void note_wedged(const std::string& sender, const std::string& sender_key);

  // session_manager/olm_session_limits.cpp
  // Drops the least recently used sessions beyond the cap (from the store at the next save).
  void keep_newest_sessions(const std::string& sender_key, std::vector<OlmSessionEntry>& sessions);
  Status save_olm_changes();

  // session_manager/group_sessions.cpp
  Status receive_room_key(const ToDeviceEvent& event);
  Status receive_forwarded_room_key(const ToDeviceEvent& event);
  Result<InboundRecord*> inbound_session(std::string_view room_id, std::string_view sender_key,
                                         std::string_view session_id);
  // `back_up`: queue the key for the key backup (false for keys that came from it).
  Status store_inbound(InboundRecord record, bool back_up = true);
  Result<OutboundRecord*> outbound_session(std::string_view room_id);
  Status persist_outbound(store::Writer& writer, std::string_view room_id, const OutboundRecord& record) const;
  Result<std::vector<OutgoingRequest>> share_room_key(std::string_view room_id, const std::vector<std::string>& users,
                                                      const RoomEncryptionSettings& settings);
  Result<boost::json::object> encrypt_room_event(std::string_view room_id, std::string_view type,
                                                 const boost::json::object& content);
  Result<DecryptedRoomEvent> decrypt_room_event(std::string_view room_id, const boost::json::object& event,
                                                std::vector<PendingReplay>& pending);
  Status commit_replay(const std::vector<PendingReplay>& pending);

  // session_manager/room_key_import.cpp
  Result<std::vector<InboundRecord*>> inbound_sessions_of(std::string_view room_id);
  Result<std::vector<ExportedRoomKey>> export_room_keys(const std::vector<std::string>& room_ids);
  Result<boost::json::object> backup_room_keys(const std::vector<std::string>& room_ids,
                                               std::string_view backup_public_key);
  Result<RoomKeyImportResult> import_room_keys(const std::vector<ExportedRoomKey>& keys, bool from_backup);
  // One session as a backup upload's `KeyBackupData`, encrypted to `backup_public_key`.
  Result<boost::json::object> backed_up_session(const InboundRecord& record, std::string_view backup_public_key) const;

  // backups/backups.cpp
  Status load_backup();
  // Every room key we hold, of the rooms seen encrypted.
  Result<std::vector<InboundRecord*>> all_inbound_sessions();
  Status queue_for_backup(store::Writer& writer, const InboundRecord& record) const;

  // gossiping/secrets.cpp
  // Takes our cross-signing private keys when each is the private half of the published key of its kind.
  Status take_cross_signing_keys(std::map<std::string, PkSigning> keys);

  // verification/verifications.cpp
  void receive_verification_to_device(const ToDeviceEvent& event);
  void receive_verification_room_event(std::string_view room_id, const boost::json::object& event);
  void check_verification_timeouts();
  VerificationFlow* find_verification(std::string_view user_id, std::string_view flow_id);

  // store/room_settings.cpp
  Result<std::map<std::string, RoomEncryptionSettings>*> load_encrypted_rooms();

  // A new request, remembered as in flight until its response comes.
  OutgoingRequest make_request(RequestKind kind, boost::json::object body, std::string event_type = {},
                               InFlight flight = {});
};

std::string inbound_id(std::string_view sender_key, std::string_view session_id);
std::string_view trust_name(LocalTrust trust);
std::optional<LocalTrust> trust_from_name(std::string_view name);

}  // namespace zirk::matrix::crypto
