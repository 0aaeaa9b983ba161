#include "matrix/media/encrypted_file.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "base/base64.hpp"

namespace zirk::matrix::media {
namespace {

Error field_error(const json::ObjectRef& object, std::string_view key, std::string message) {
  return Error(std::move(message)).context(fmt::format("field `{}`", object.path_of(key)));
}

Status expect_text(const json::ObjectRef& object, std::string_view key, std::string_view expected) {
  auto value = json::get_string(object, key);
  if (!value) return std::move(value).error();
  if (*value != expected) return field_error(object, key, fmt::format("expected \"{}\"", expected));
  return {};
}

// Decodes base64 text that must hold exactly `out.size()` bytes.
template <std::size_t N>
Status decode_exact(const json::ObjectRef& object, std::string_view key, bool url_safe,
                    std::array<std::uint8_t, N>& out) {
  auto text = json::get_string(object, key);
  if (!text) return std::move(text).error();
  auto bytes = url_safe ? base64::decode_url(*text) : base64::decode(*text);
  if (!bytes) return std::move(bytes).error().context(fmt::format("field `{}`", object.path_of(key)));
  if (bytes->size() != N) {
    return field_error(object, key, fmt::format("expected {} bytes, found {}", N, bytes->size()));
  }
  std::ranges::copy(*bytes, out.begin());
  return {};
}

Status read_key(const json::ObjectRef& jwk, std::array<std::uint8_t, 32>& key) {
  if (auto status = expect_text(jwk, "kty", "oct"); !status) return status;
  if (auto status = expect_text(jwk, "alg", "A256CTR"); !status) return status;
  auto ops = json::get_array(jwk, "key_ops");
  if (!ops) return std::move(ops).error();
  bool decrypt = false;
  for (std::size_t i = 0; i < ops->array().size(); ++i) {
    auto op = json::as_string(ops->array()[i], ops->path_of(i));
    if (!op) return std::move(op).error();
    decrypt = decrypt || *op == "decrypt";
  }
  if (!decrypt) return field_error(jwk, "key_ops", "does not allow \"decrypt\"");
  auto ext = json::get_bool(jwk, "ext");
  if (!ext) return std::move(ext).error();
  if (!*ext) return field_error(jwk, "ext", "expected true");
  return decode_exact(jwk, "k", true, key);
}

Result<EncryptedFile> read_file(const json::ObjectRef& object) {
  EncryptedFile file;
  if (auto status = expect_text(object, "v", "v2"); !status) return std::move(status).error();

  auto url = json::get_string(object, "url");
  if (!url) return std::move(url).error();
  auto mxc = parse_mxc_uri(*url);
  if (!mxc) return std::move(mxc).error().context(fmt::format("field `{}`", object.path_of("url")));
  file.url = std::move(*mxc);

  auto jwk = json::get_object(object, "key");
  if (!jwk) return std::move(jwk).error();
  if (auto status = read_key(*jwk, file.secrets.key); !status) return std::move(status).error();

  if (auto status = decode_exact(object, "iv", false, file.secrets.iv); !status) return std::move(status).error();

  auto hashes = json::get_object(object, "hashes");
  if (!hashes) return std::move(hashes).error();
  if (auto status = decode_exact(*hashes, "sha256", false, file.secrets.sha256); !status) {
    return std::move(status).error();
  }
  return file;
}

}  // namespace

Result<EncryptedFile> parse_encrypted_file(const json::ObjectRef& object) {
  return read_file(object).context("reading an encrypted file");
}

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
