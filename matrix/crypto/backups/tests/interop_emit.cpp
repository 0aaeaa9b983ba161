// Prints, as one JSON object, a recovery key with its key description, the backup private key kept in secret
// storage under it, and a room key backed up to that backup, all made by our code with fresh keys, for the JS
// peer's crypto to read (testing/peer/secret_storage_interop.mjs).
#include <iostream>

#include <boost/json/serialize.hpp>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "matrix/crypto/backups/megolm_backup.hpp"
#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/olm/group_session.hpp"
#include "matrix/crypto/secret_storage/recovery_key.hpp"
#include "matrix/crypto/secret_storage/secret_storage.hpp"

namespace zirk::matrix::crypto {
namespace {

Result<boost::json::object> emit() {
  const Bytes storage_key = random::bytes(recovery_key_bytes);
  auto recovery_key = ZIRK_TRY(encode_recovery_key(storage_key));
  auto description = ZIRK_TRY(describe_secret_storage_key(storage_key, "Recovery key"));

  auto backup_key = ZIRK_TRY(PkDecryption::generate());
  auto private_key = ZIRK_TRY(backup_key.private_key());
  const std::string private_key_text = base64::encode_unpadded(private_key);
  auto secret = ZIRK_TRY(encrypt_secret(storage_key, megolm_backup_secret_name, private_key_text));

  auto account = ZIRK_TRY(Account::create());
  auto identity = ZIRK_TRY(account.identity_keys());
  auto outbound = ZIRK_TRY(OutboundGroupSession::create());
  auto session_key = ZIRK_TRY(outbound.session_key());
  auto inbound = ZIRK_TRY(InboundGroupSession::create(session_key));
  auto exported = ZIRK_TRY(inbound.export_at(0));
  const BackedUpRoomKey room_key{{}, identity.curve25519, {{"ed25519", identity.ed25519}}, exported, true};
  auto session_data = ZIRK_TRY(encrypt_backed_up_room_key(backup_key.public_key(), room_key));

  boost::json::object out;
  out["recovery_key"] = recovery_key;
  out["key_description"] = std::move(description);
  out["secret_content"] = encrypted_secret_content("key1", secret);
  out["backup_private_key"] = private_key_text;
  out["backup_public_key"] = backup_key.public_key();
  out["key_backup_data"] = to_json(KeyBackupData{0, 0, false, session_data});
  out["session_key"] = exported;
  out["sender_key"] = identity.curve25519;
  return out;
}

}  // namespace
}  // namespace zirk::matrix::crypto

int main() {
  auto out = zirk::matrix::crypto::emit();
  if (!out) {
    std::cerr << out.error().chain_text() << '\n';
    return 1;
  }
  std::cout << boost::json::serialize(*out) << '\n';
  return 0;
}
