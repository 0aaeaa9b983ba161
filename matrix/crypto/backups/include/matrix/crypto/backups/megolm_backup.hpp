#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "matrix/crypto/olm/pk.hpp"

// Server-side key backup with `m.megolm_backup.v1.curve25519-aes-sha2`: room keys encrypted to the backup's
// Curve25519 public key, readable with its private key. Pure computation: the requests are the caller's.
namespace zirk::matrix::crypto {

inline constexpr std::string_view megolm_backup_algorithm = "m.megolm_backup.v1.curve25519-aes-sha2";
// The secret storage name of the backup's private key, kept there as unpadded base64.
inline constexpr std::string_view megolm_backup_secret_name = "m.megolm_backup.v1";
inline constexpr std::size_t backup_private_key_bytes = 32;

// A room key as the backup keeps it, before encryption (`BackedUpSessionData`); its algorithm is always
// `m.megolm.v1.aes-sha2`. `session_key` is a Megolm session export: a secret.
struct BackedUpRoomKey {
  std::vector<std::string> forwarding_curve25519_key_chain;
  std::string sender_key;
  std::map<std::string, std::string> sender_claimed_keys;
  std::string session_key;
  bool shared_history = false;
};

// The key as JSON, with its `algorithm`; also the body of a key export file's entries. Refuses other algorithms and
// malformed fields.
Result<BackedUpRoomKey> parse_backed_up_room_key(const json::ObjectRef& object);
boost::json::object to_json(const BackedUpRoomKey& key);

// One room key as uploaded to and downloaded from the backup (`KeyBackupData`).
struct KeyBackupData {
  std::int64_t first_message_index = 0;
  std::int64_t forwarded_count = 0;
  bool is_verified = false;
  PkMessage session_data;
};

Result<KeyBackupData> parse_key_backup_data(const json::ObjectRef& object);
boost::json::object to_json(const KeyBackupData& data);

// Encrypts to the backup's `auth_data.public_key`.
Result<PkMessage> encrypt_backed_up_room_key(std::string_view backup_public_key, const BackedUpRoomKey& key);
// Refuses keys of other algorithms and malformed fields. Whether the session key belongs to the session ID it was
// filed under is for the importer to check once the key is loaded.
Result<BackedUpRoomKey> decrypt_backed_up_room_key(PkDecryption& backup_key, const PkMessage& session_data);

// The `auth_data` of a backup version with this algorithm.
struct BackupAuthData {
  std::string public_key;
};
// `algorithm` is the backup version's; other algorithms are refused.
Result<BackupAuthData> parse_backup_auth_data(std::string_view algorithm, const json::ObjectRef& auth_data);

// The private key held in secret storage as base64 text. The caller wipes it when done.
Result<Bytes> decode_backup_private_key(std::string_view secret);
// Succeeds only when `private_key` is the private half of the backup's public key.
Status check_backup_private_key(ByteView private_key, const BackupAuthData& auth_data);

// Succeeds when `auth_data` carries a valid signature of `user_id` by one of `trusted_keys` (key ID such as
// "ed25519:DEVICEID" or "ed25519:<master key>" to its Ed25519 public key). Which keys are trusted is the caller's
// decision: the master key and this user's verified devices.
Status verify_backup_auth_data(const boost::json::object& auth_data, std::string_view user_id,
                               const std::map<std::string, std::string>& trusted_keys);

// Orders backup versions. Versions are opaque strings; servers count them up as decimal numbers, which compare as
// numbers (so "10" follows "9"); any other text compares byte by byte.
std::strong_ordering compare_backup_versions(std::string_view a, std::string_view b);

}  // namespace zirk::matrix::crypto
