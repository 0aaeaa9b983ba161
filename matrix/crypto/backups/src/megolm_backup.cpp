/*
 * Turns room keys into backup records and back. On the way up a key is written as JSON and
 * encrypted to the backup's public key, and the resulting message travels inside a KeyBackupData.
 * On the way down the record is parsed first, then its message is decrypted and the JSON inside is
 * checked field by field. The other functions judge the backup itself: its auth_data, private key,
 * signatures and version order. No state is kept between calls, and failures return as errors
 * whose context names the step.
 */
#include "matrix/crypto/backups/megolm_backup.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include <boost/json/serialize.hpp>

#include "base/base64.hpp"
#include "base/try.hpp"
#include "matrix/crypto/olm/signatures.hpp"

namespace zirk::matrix::crypto {
namespace {

constexpr std::string_view megolm_algorithm = "m.megolm.v1.aes-sha2";

// OPENSSL_cleanse is not optimized away, as a memset on a buffer about to be freed may be. The
// string keeps its length.
void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
}

// Zero is accepted; -1 is refused with the field's full path in the message.
Result<std::int64_t> get_count(const json::ObjectRef& object, std::string_view key) {
  auto value = json::get_int64(object, key);
  if (!value) return std::move(value).error();
  if (*value < 0) return Error("field `" + object.path_of(key) + "`: negative");
  return value;
}

// Returns a copy that does not depend on the JSON document. Decryption relies on this, because it
// overwrites the parsed session key after reading it.
Result<std::string> get_text(const json::ObjectRef& object, std::string_view key) {
  auto value = ZIRK_TRY(json::get_string(object, key));
  return std::string(value);
}

}  // namespace

Result<BackedUpRoomKey> parse_backed_up_room_key(const json::ObjectRef& object) {
  auto algorithm = ZIRK_TRY(json::get_string(object, "algorithm"));
  // Checked first, so a key of another kind is reported as unsupported and not as malformed.
  if (algorithm != megolm_algorithm) return Error("unsupported room key algorithm \"" + std::string(algorithm) + "\"");
  BackedUpRoomKey key;
  auto chain = ZIRK_TRY(json::get_array(object, "forwarding_curve25519_key_chain"));
  for (std::size_t i = 0; i < chain.array().size(); ++i) {
    // The path includes the index, so the error names the bad element.
    auto link = ZIRK_TRY(json::as_string(chain.array()[i], chain.path_of(i)));
    key.forwarding_curve25519_key_chain.emplace_back(link);
  }
  auto sender_key = ZIRK_TRY(get_text(object, "sender_key"));
  key.sender_key = std::move(sender_key);
  auto claimed = ZIRK_TRY(json::get_object(object, "sender_claimed_keys"));
  for (const auto& [algorithm_name, value] : claimed.object()) {
    auto claimed_key = ZIRK_TRY(json::as_string(value, claimed.path_of(algorithm_name)));
    key.sender_claimed_keys.emplace(std::string(algorithm_name), std::string(claimed_key));
  }
  auto session_key = ZIRK_TRY(get_text(object, "session_key"));
  key.session_key = std::move(session_key);
  auto shared_history = ZIRK_TRY(json::get_optional_bool(object, "shared_history"));
  // Only a missing field defaults to false; a value of another type is an error.
  key.shared_history = shared_history.value_or(false);
  return key;
}

// Writes `shared_history` even when it is false, so `parse_backed_up_room_key` finds each field it
// looks for. The result holds the session key in clear text.
boost::json::object to_json(const BackedUpRoomKey& key) {
  boost::json::array chain;
  for (const std::string& link : key.forwarding_curve25519_key_chain)
    chain.emplace_back(link);
  boost::json::object claimed;
  for (const auto& [algorithm, value] : key.sender_claimed_keys)
    claimed[algorithm] = value;
  boost::json::object object;
  object["algorithm"] = megolm_algorithm;
  object["forwarding_curve25519_key_chain"] = std::move(chain);
  object["sender_key"] = key.sender_key;
  object["sender_claimed_keys"] = std::move(claimed);
  object["session_key"] = key.session_key;
  object["shared_history"] = key.shared_history;
  return object;
}

namespace {

// Wipes the session key in the temporary JSON object only. The returned text still contains it and
// is the caller's to wipe.
std::string serialize(const BackedUpRoomKey& key) {
  boost::json::object object = to_json(key);
  std::string text = boost::json::serialize(object);
  boost::json::string& session_key = object["session_key"].as_string();
  OPENSSL_cleanse(session_key.data(), session_key.size());
  return text;
}

// Empty text does not count as a number.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<KeyBackupData> parse_key_backup_data(const json::ObjectRef& object) {
  constexpr std::string_view context = "reading a backed-up room key";
  KeyBackupData data;
  auto first_message_index = ZIRK_TRY_CONTEXT(std::string(context), get_count(object, "first_message_index"));
  data.first_message_index = first_message_index;
  auto forwarded_count = ZIRK_TRY_CONTEXT(std::string(context), get_count(object, "forwarded_count"));
  data.forwarded_count = forwarded_count;
  auto is_verified = ZIRK_TRY_CONTEXT(std::string(context), json::get_bool(object, "is_verified"));
  data.is_verified = is_verified;
  auto session_data = ZIRK_TRY_CONTEXT(std::string(context), json::get_object(object, "session_data"));
  // The pointers lead into `data`, so each pass fills one member. The JSON name `ephemeral`
  // differs from the member `ephemeral_key`. The texts are not decoded here, so bad base64 passes
  // this step.
  for (auto [field, target] :
       {std::pair{"ciphertext", &data.session_data.ciphertext}, std::pair{"mac", &data.session_data.mac},
        std::pair{"ephemeral", &data.session_data.ephemeral_key}}) {
    auto text = ZIRK_TRY_CONTEXT(std::string(context), get_text(session_data, field));
    *target = std::move(text);
  }
  return data;
}

boost::json::object to_json(const KeyBackupData& data) {
  boost::json::object session_data;
  session_data["ciphertext"] = data.session_data.ciphertext;
  session_data["mac"] = data.session_data.mac;
  session_data["ephemeral"] = data.session_data.ephemeral_key;
  boost::json::object object;
  object["first_message_index"] = data.first_message_index;
  object["forwarded_count"] = data.forwarded_count;
  object["is_verified"] = data.is_verified;
  object["session_data"] = std::move(session_data);
  return object;
}

Result<PkMessage> encrypt_backed_up_room_key(std::string_view backup_public_key, const BackedUpRoomKey& key) {
  constexpr std::string_view context = "encrypting a room key for the backup";
  // Done first, so an unusable public key is refused before the session key is written out in
  // clear text.
  auto encryption = ZIRK_TRY_CONTEXT(std::string(context), PkEncryption::create(backup_public_key));
  std::string plaintext = serialize(key);
  auto message = encryption.encrypt(plaintext);
  // Comes before the check of `message`, so the plaintext is wiped when encryption fails too.
  wipe(plaintext);
  if (!message) return std::move(message).error().context(std::string(context));
  return message;
}

Result<BackedUpRoomKey> decrypt_backed_up_room_key(PkDecryption& backup_key, const PkMessage& session_data) {
  constexpr std::string_view context = "decrypting a backed-up room key";
  auto plaintext = backup_key.decrypt(session_data);
  if (!plaintext) return std::move(plaintext).error().context(std::string(context));
  auto parsed = json::parse(*plaintext);
  // The parsed value has its own copy of the text, so the plaintext can go now, ahead of the early
  // returns below.
  wipe(*plaintext);
  if (!parsed) return std::move(parsed).error().context(std::string(context));
  if (!parsed->is_object()) return Error("the room key is not a JSON object").context(std::string(context));
  // Kept as a Result without ZIRK_TRY, so that the wipe below also runs when a field is malformed.
  auto key = parse_backed_up_room_key(parsed->as_object());
  // A refused key may lack `session_key` or hold another type there, so the lookup must not throw.
  if (auto* session_key = parsed->as_object().if_contains("session_key"); session_key && session_key->is_string())
    OPENSSL_cleanse(session_key->as_string().data(), session_key->as_string().size());
  return std::move(key).context(std::string(context));
}

Result<BackupAuthData> parse_backup_auth_data(std::string_view algorithm, const json::ObjectRef& auth_data) {
  constexpr std::string_view context = "reading the backup's auth_data";
  // Checked before `auth_data` is read, since its fields depend on the algorithm.
  if (algorithm != megolm_backup_algorithm)
    return Error("unsupported backup algorithm \"" + std::string(algorithm) + "\"").context(std::string(context));
  auto public_key = ZIRK_TRY_CONTEXT(std::string(context), get_text(auth_data, "public_key"));
  return BackupAuthData{std::move(public_key)};
}

Result<Bytes> decode_backup_private_key(std::string_view secret) {
  constexpr std::string_view context = "reading the backup private key";
  auto key = base64::decode(secret);
  if (!key) return std::move(key).error().context(std::string(context));
  if (key->size() != backup_private_key_bytes) {
    // The size is noted before the wipe for the message: "AAAA" decodes to 3 bytes and gives
    // "expected 32 bytes, got 3".
    const std::size_t size = key->size();
    OPENSSL_cleanse(key->data(), key->size());
    return Error("expected " + std::to_string(backup_private_key_bytes) + " bytes, got " + std::to_string(size))
        .context(std::string(context));
  }
  return key;
}

// Derives the public key from `private_key` and compares it with the one in `auth_data`.
Status check_backup_private_key(ByteView private_key, const BackupAuthData& auth_data) {
  constexpr std::string_view context = "checking the backup private key";
  auto decryption = ZIRK_TRY_CONTEXT(std::string(context), PkDecryption::from_private_key(private_key));
  // The public key is compared decoded, so padded and unpadded forms of the same key agree.
  auto expected = base64::decode(auth_data.public_key);
  // The inner context is added first, so the chain reads "checking the backup private key: the
  // backup's public key: ...".
  if (!expected) return std::move(expected).error().context("the backup's public key").context(std::string(context));
  auto actual = base64::decode(decryption.public_key());
  if (!actual || *actual != *expected)
    return Error("the key does not match the backup's public key").context(std::string(context));
  return {};
}

Status verify_backup_auth_data(const boost::json::object& auth_data, std::string_view user_id,
                               const std::map<std::string, std::string>& trusted_keys) {
  // One valid signature is enough. Why the other keys failed is not reported, and an empty map
  // fails.
  for (const auto& [key_id, ed25519_key] : trusted_keys)
    if (verify_json_signature(auth_data, user_id, key_id, ed25519_key)) return {};
  return Error("no valid signature by a trusted key").context("verifying the backup's auth_data");
}

std::strong_ordering compare_backup_versions(std::string_view a, std::string_view b) {
  if (all_digits(a) && all_digits(b)) {
    // "007" becomes "7". For "000" the search finds nothing and `min` caps the result at the size,
    // which leaves empty text, so all spellings of zero are equal.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    // Without leading zeros the longer number is the larger, so "10" follows "9". Numbers of equal
    // length fall through to the byte comparison, which orders digits correctly. Nothing is
    // converted to an integer, so long versions cannot overflow.
    if (a.size() != b.size()) return a.size() <=> b.size();
  }
  // Also reached when only one side is a number: "2" follows "10a" because '2' is greater than
  // '1'.
  return a.compare(b) <=> 0;
}

}  // namespace zirk::matrix::crypto
