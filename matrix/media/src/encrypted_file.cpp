/*
 * Converts between the JSON description of an encrypted attachment and its typed form. Reading
 * checks one field after another and stops at the first that is missing, of the wrong type or out
 * of line, so a caller gets either a complete file or one error. Writing produces the fixed v2
 * shape, which the reader here accepts in turn.
 */
#include "matrix/media/encrypted_file.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "base/base64.hpp"
#include "base/try.hpp"

namespace zirk::matrix::media {
namespace {

// Uses the object's own path, so an error in a nested object such as the key names the full
// location.
Error field_error(const json::ObjectRef& object, std::string_view key, std::string message) {
  return Error(std::move(message)).context(fmt::format("field `{}`", object.path_of(key)));
}

Status expect_text(const json::ObjectRef& object, std::string_view key, std::string_view expected) {
  auto value = ZIRK_TRY(json::get_string(object, key));
  if (value != expected) return field_error(object, key, fmt::format("expected \"{}\"", expected));
  return {};
}

// Decodes base64 text that must hold exactly `out.size()` bytes.
template <std::size_t N>
Status decode_exact(const json::ObjectRef& object, std::string_view key, bool url_safe,
                    std::array<std::uint8_t, N>& out) {
  auto text = ZIRK_TRY(json::get_string(object, key));
  auto bytes = ZIRK_TRY_CONTEXT(fmt::format("field `{}`", object.path_of(key)),
                                url_safe ? base64::decode_url(text) : base64::decode(text));
  // Checked before copying, as the array has fixed room: a 16-byte value for a 32-byte key is
  // refused, neither padded nor cut.
  if (bytes.size() != N) {
    return field_error(object, key, fmt::format("expected {} bytes, found {}", N, bytes.size()));
  }
  std::ranges::copy(bytes, out.begin());
  return {};
}

// Reads the JWK and fills `key` last, after its type, algorithm and permitted uses have passed.
Status read_key(const json::ObjectRef& jwk, std::array<std::uint8_t, 32>& key) {
  if (auto status = expect_text(jwk, "kty", "oct"); !status) return status;
  if (auto status = expect_text(jwk, "alg", "A256CTR"); !status) return status;
  auto ops = ZIRK_TRY(json::get_array(jwk, "key_ops"));
  bool decrypt = false;
  // The loop does not stop at "decrypt": every entry must be a string, though unknown operations
  // are tolerated. An empty list fails the check below.
  for (std::size_t i = 0; i < ops.array().size(); ++i) {
    auto op = ZIRK_TRY(json::as_string(ops.array()[i], ops.path_of(i)));
    decrypt = decrypt || op == "decrypt";
  }
  if (!decrypt) return field_error(jwk, "key_ops", "does not allow \"decrypt\"");
  auto ext = ZIRK_TRY(json::get_bool(jwk, "ext"));
  if (!ext) return field_error(jwk, "ext", "expected true");
  // JWK key material uses the URL-safe alphabet, unlike `iv` and the hash, which use the standard
  // one.
  return decode_exact(jwk, "k", true, key);
}

Result<EncryptedFile> read_file(const json::ObjectRef& object) {
  EncryptedFile file;
  // The version comes first, so a file of another version is reported as such and not by some
  // field it lacks.
  ZIRK_TRY(expect_text(object, "v", "v2"));

  auto url = ZIRK_TRY(json::get_string(object, "url"));
  auto mxc = ZIRK_TRY_CONTEXT(fmt::format("field `{}`", object.path_of("url")), parse_mxc_uri(url));
  file.url = std::move(mxc);

  auto jwk = ZIRK_TRY(json::get_object(object, "key"));
  ZIRK_TRY(read_key(jwk, file.secrets.key));

  ZIRK_TRY(decode_exact(object, "iv", false, file.secrets.iv));

  auto hashes = ZIRK_TRY(json::get_object(object, "hashes"));
  if (auto status = decode_exact(hashes, "sha256", false, file.secrets.sha256); !status) {
    return std::move(status).error();
  }
  return file;
}

}  // namespace

Result<EncryptedFile> parse_encrypted_file(const json::ObjectRef& object) {
  return read_file(object).context("reading an encrypted file");
}

// Without padding, the 32-byte key and hash become 43 characters each and the 16-byte counter
// block 22. The key must be in the URL-safe alphabet and the other two in the standard one, or
// `read_file` could reject or misread them.
boost::json::object to_json(const EncryptedFile& file) {
  return {
      {"url", file.url.to_string()},
      {"key",
       {{"kty", "oct"},
        {"key_ops", boost::json::array{"encrypt", "decrypt"}},
        {"alg", "A256CTR"},
        {"k", base64::encode_url(file.secrets.key)},
        {"ext", true}}},
      {"iv", base64::encode_unpadded(file.secrets.iv)},
      {"hashes", {{"sha256", base64::encode_unpadded(file.secrets.sha256)}}},
      {"v", "v2"},
  };
}

}  // namespace zirk::matrix::media
