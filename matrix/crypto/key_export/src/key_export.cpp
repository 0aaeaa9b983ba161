/*
 * Turns room keys into a passphrase-protected text file and back. Writing goes from JSON through
 * key derivation, AES-CTR and a MAC to base64 between two armour lines; reading takes the same
 * path backwards, but checks the MAC before it decrypts. Both directions share one payload layout
 * (version, salt, IV, round count, ciphertext, MAC), so a change on one side must be matched on
 * the other. Buffers that held session keys are overwritten along the way, once their content has
 * been passed on.
 */
#include "matrix/crypto/key_export/key_export.hpp"

#include <openssl/crypto.h>

#include <array>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "matrix/crypto/secret_storage/aes_hmac.hpp"

namespace zirk::matrix::crypto {
namespace {

constexpr std::string_view header = "-----BEGIN MEGOLM SESSION DATA-----";
constexpr std::string_view footer = "-----END MEGOLM SESSION DATA-----";
constexpr std::uint8_t format_version = 1;
constexpr std::size_t salt_bytes = 16;
constexpr std::size_t rounds_bytes = 4;
// What stands before the ciphertext: with a 16-byte IV, 1 + 16 + 16 + 4 = 37 bytes.
constexpr std::size_t prefix_bytes = 1 + salt_bytes + ctr_iv_bytes + rounds_bytes;
constexpr std::size_t line_length = 76;
// As for secret storage passphrases: above what any client writes, low enough that a hostile file cannot keep the
// device busy for long.
constexpr std::uint32_t max_rounds = 10'000'000;

// The AES and HMAC keys a passphrase gives; wiped when dropped.
struct FileKeys {
  // One PBKDF2 call fills all 64 bytes: the first 32 are the AES key, the last 32 the MAC key. The
  // views below point into this array and must not outlive it.
  std::array<std::uint8_t, 64> bytes{};
  ~FileKeys() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  ByteView aes_key() const { return ByteView(bytes).first(32); }
  ByteView mac_key() const { return ByteView(bytes).subspan(32); }
};

// OPENSSL_cleanse because a compiler may drop a plain memset on a buffer that is not read again.
// The size stays as it was.
void wipe(Bytes& bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The binary payload between the armour lines.
Result<Bytes> unarmour(std::string_view file) {
  const auto begin = file.find(header);
  if (begin == std::string_view::npos)
    return Error("not a key export file: the line \"" + std::string(header) + "\" is missing");
  // Cutting off the header first means that a footer standing earlier in the text is not taken for
  // the end.
  file.remove_prefix(begin + header.size());
  const auto end = file.find(footer);
  if (end == std::string_view::npos)
    return Error("the file is truncated: the line \"" + std::string(footer) + "\" is missing");
  std::string body;
  // Whitespace goes wherever it stands, so a file wrapped at another width decodes as well; other
  // stray characters are left for the decoder to judge.
  for (char c : file.substr(0, end))
    if (!is_space(c)) body.push_back(c);
  auto bytes = base64::decode(body);
  if (!bytes) return std::move(bytes).error().context("the file is damaged");
  return bytes;
}

std::string armour(ByteView payload) {
  const std::string encoded = base64::encode(payload);
  std::string file(header);
  file += '\n';
  // 100 base64 characters become lines of 76 and 24, as substr stops at the end of the text.
  for (std::size_t at = 0; at < encoded.size(); at += line_length) {
    file += encoded.substr(at, line_length);
    file += '\n';
  }
  file += footer;
  file += '\n';
  return file;
}

}  // namespace

// The ids join the backup fields in one flat object, which is why the parser below can hand the
// whole object to parse_backed_up_room_key.
boost::json::object to_json(const ExportedRoomKey& key) {
  boost::json::object object = to_json(key.key);
  object["room_id"] = key.room_id;
  object["session_id"] = key.session_id;
  return object;
}

Result<ExportedRoomKey> parse_exported_room_key(const json::ObjectRef& object) {
  auto room_id = ZIRK_TRY(json::get_string(object, "room_id"));
  auto session_id = ZIRK_TRY(json::get_string(object, "session_id"));
  auto key = ZIRK_TRY(parse_backed_up_room_key(object));
  return ExportedRoomKey{std::string(room_id), std::string(session_id), std::move(key)};
}

Result<std::string> encrypt_key_export(const std::vector<ExportedRoomKey>& keys, std::string_view passphrase,
                                       std::uint32_t rounds) {
  constexpr std::string_view context = "writing the key export";
  if (passphrase.empty()) return Error("the passphrase is empty").context(std::string(context));
  boost::json::array entries;
  for (const ExportedRoomKey& key : keys)
    entries.push_back(to_json(key));
  std::string plaintext = boost::json::serialize(entries);
  // The serialized text now carries the session keys, so the copies in the JSON tree can go.
  for (auto& entry : entries) {
    auto& session_key = entry.as_object()["session_key"].as_string();
    OPENSSL_cleanse(session_key.data(), session_key.size());
  }

  // A new salt gives other keys for the same passphrase; under one key, a repeated IV would repeat
  // the CTR keystream.
  const Bytes salt = random::bytes(salt_bytes);
  const Bytes iv = fresh_ctr_iv();
  FileKeys file_keys;
  auto derived = pbkdf2_hmac_sha512(passphrase, salt, rounds, file_keys.bytes);
  if (!derived) {
    wipe(plaintext);
    return std::move(derived).error().context(std::string(context));
  }
  auto ciphertext = aes_256_ctr(file_keys.aes_key(), iv, as_bytes(plaintext));
  wipe(plaintext);
  if (!ciphertext) return std::move(ciphertext).error().context(std::string(context));

  Bytes payload;
  payload.reserve(prefix_bytes + ciphertext->size() + hmac_sha256_bytes);
  payload.push_back(format_version);
  payload.insert(payload.end(), salt.begin(), salt.end());
  payload.insert(payload.end(), iv.begin(), iv.end());
  // Big-endian, as the reader expects: 500,000 is written as 00 07 a1 20.
  for (int shift = 24; shift >= 0; shift -= 8)
    payload.push_back(static_cast<std::uint8_t>(rounds >> shift));
  payload.insert(payload.end(), ciphertext->begin(), ciphertext->end());
  // The MAC comes last because it covers everything before it, the header fields included.
  auto mac = ZIRK_TRY_CONTEXT(std::string(context), hmac_sha256(file_keys.mac_key(), payload));
  payload.insert(payload.end(), mac.begin(), mac.end());
  return armour(payload);
}

Result<KeyExportContents> decrypt_key_export(std::string_view file, std::string_view passphrase) {
  constexpr std::string_view context = "reading the key export";
  auto payload = ZIRK_TRY_CONTEXT(std::string(context), unarmour(file));
  // At least 37 + 32 = 69 bytes. The fixed offsets and the subtraction below rely on this check.
  if (payload.size() < prefix_bytes + hmac_sha256_bytes)
    return Error("the file is truncated").context(std::string(context));
  if ((payload)[0] != format_version)
    return Error("unsupported key export version " + std::to_string((payload)[0])).context(std::string(context));
  const ByteView bytes(payload);
  const ByteView salt = bytes.subspan(1, salt_bytes);
  const ByteView iv = bytes.subspan(1 + salt_bytes, ctr_iv_bytes);
  std::uint32_t rounds = 0;
  for (std::uint8_t byte : bytes.subspan(1 + salt_bytes + ctr_iv_bytes, rounds_bytes))
    rounds = (rounds << 8) | byte;
  // This limit has to come before the MAC check: the MAC key itself depends on the round count, so
  // the number is still unverified here.
  if (rounds < 1 || rounds > max_rounds)
    return Error("the file asks for " + std::to_string(rounds) + " PBKDF2 rounds, outside 1 to " +
                 std::to_string(max_rounds))
        .context(std::string(context));
  const ByteView signed_part = bytes.first(bytes.size() - hmac_sha256_bytes);
  const ByteView ciphertext = signed_part.subspan(prefix_bytes);

  FileKeys file_keys;
  if (auto derived = pbkdf2_hmac_sha512(passphrase, salt, rounds, file_keys.bytes); !derived)
    return std::move(derived).error().context(std::string(context));
  auto mac = ZIRK_TRY_CONTEXT(std::string(context), hmac_sha256(file_keys.mac_key(), signed_part));
  // CTR decryption yields bytes under a wrong key too, so the MAC is what detects one. It cannot
  // tell a wrong passphrase from damage, hence one message for both.
  if (!equal_in_constant_time(mac, bytes.last(hmac_sha256_bytes)))
    return Error("wrong passphrase, or the file is damaged").context(std::string(context));
  auto plaintext = aes_256_ctr(file_keys.aes_key(), iv, ciphertext);
  if (!plaintext) return std::move(plaintext).error().context(std::string(context));
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  wipe(*plaintext);
  if (!parsed)
    return std::move(parsed).error().context("the decrypted keys are not JSON").context(std::string(context));
  auto entries = ZIRK_TRY_CONTEXT(std::string(context), json::as_array(*parsed, ""));

  KeyExportContents contents;
  // From here on the file is authentic, and a bad entry costs just itself: it is logged, counted
  // and passed over.
  for (std::size_t i = 0; i < entries.array().size(); ++i) {
    auto object = json::as_object(entries.array()[i], entries.path_of(i));
    auto key = object ? parse_exported_room_key(*object) : Result<ExportedRoomKey>(std::move(object).error());
    if (!key) {
      log::info("zirk::matrix::crypto", "skipping a key export entry", {{"error", key.error().chain_text()}});
      ++contents.skipped;
      continue;
    }
    contents.keys.push_back(std::move(*key));
  }
  // Skipped entries may hold a session key too, so the walk covers the whole array and tests types
  // instead of assuming them.
  for (auto& entry : parsed->as_array())
    if (auto* object = entry.if_object())
      if (auto* session_key = object->if_contains("session_key"); session_key && session_key->is_string())
        OPENSSL_cleanse(session_key->as_string().data(), session_key->as_string().size());
  return contents;
}

}  // namespace zirk::matrix::crypto
