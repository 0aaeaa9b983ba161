#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "matrix/crypto/backups/megolm_backup.hpp"

// Room keys as they leave and enter a device by hand: the passphrase-encrypted key export file that Matrix clients
// share ("-----BEGIN MEGOLM SESSION DATA-----", AES-256-CTR and HMAC-SHA-256 under a PBKDF2-HMAC-SHA-512 key). Pure
// computation: reading and writing the file is the caller's.
namespace zirk::matrix::crypto {

// One Megolm room key with the room and session it belongs to. `key.session_key` is a session export: a secret.
struct ExportedRoomKey {
  std::string room_id;
  std::string session_id;
  BackedUpRoomKey key;
};

// The JSON of one entry of a key export (`ExportedSessionData`).
boost::json::object to_json(const ExportedRoomKey& key);
Result<ExportedRoomKey> parse_exported_room_key(const json::ObjectRef& object);

// PBKDF2 rounds of the files we write: as many as other clients use, about half a second of work.
inline constexpr std::uint32_t key_export_rounds = 500'000;

Result<std::string> encrypt_key_export(const std::vector<ExportedRoomKey>& keys, std::string_view passphrase,
                                       std::uint32_t rounds = key_export_rounds);

struct KeyExportContents {
  std::vector<ExportedRoomKey> keys;
  // Entries that are not Megolm room keys, or are malformed.
  std::size_t skipped = 0;
};

// Checks the MAC before decrypting anything: a wrong passphrase, a damaged or a truncated file fails as a whole.
Result<KeyExportContents> decrypt_key_export(std::string_view file, std::string_view passphrase);

}  // namespace zirk::matrix::crypto
