/*
 * Signs and checks the HS256 JSON Web Tokens that let a participant join a room. Minting builds
 * the claims from a grant and passes them to sign_token; verifying takes the token apart, checks
 * algorithm and signature, and only then reads the claims back into a grant. Both need the same
 * key and secret. The caller passes the current time in seconds, so nothing here reads a clock.
 */
#include "access_token.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <boost/json/serialize.hpp>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/try.hpp"

namespace zirk::sfu {

namespace {

Bytes hmac_sha256(std::string_view secret, std::string_view data) {
  // Room for the largest digest OpenSSL has, cut below to the length HMAC reports, 32 bytes for
  // SHA-256.
  Bytes mac(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &length);
  mac.resize(length);
  return mac;
}

Result<boost::json::value> decode_part(std::string_view part, std::string_view what) {
  auto bytes = ZIRK_TRY_CONTEXT(std::string(what), base64::decode_url(part));
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!value) return std::move(value).error().context(std::string(what));
  return value;
}

}  // namespace

std::string mint_access_token(std::string_view api_key, std::string_view secret, const AccessGrant& grant,
                              std::chrono::seconds lifetime, std::int64_t now_s) {
  // With now_s 1000 and a lifetime of 6 hours, nbf is 1000 and exp 22600: the token passes from
  // second 1000 to 22599 and is refused at 22600.
  boost::json::object claims{
      {"iss", api_key},
      {"sub", grant.identity},
      {"nbf", now_s},
      {"exp", now_s + lifetime.count()},
      {"video",
       boost::json::object{{"roomJoin", true}, {"room", grant.room}, {"canPublish", true}, {"canSubscribe", true}}}};
  if (!grant.name.empty()) claims["name"] = grant.name;
  return sign_token(secret, boost::json::serialize(claims));
}

// The claims are signed as given, without being parsed or checked.
std::string sign_token(std::string_view secret, std::string_view claims_json) {
  const std::string header = base64::encode_url(as_bytes(R"({"alg":"HS256","typ":"JWT"})"));
  const std::string signed_part = header + "." + base64::encode_url(as_bytes(claims_json));
  return signed_part + "." + base64::encode_url(hmac_sha256(secret, signed_part));
}

Result<AccessGrant> verify_access_token(std::string_view token, std::string_view api_key, std::string_view secret,
                                        std::int64_t now_s) {
  // For "aa.bb.cc" first is 2 and second 5. A missing dot leaves second at npos and a third dot is
  // refused too, so exactly three parts go on.
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return Error("access token is not a JWT");
  auto header = ZIRK_TRY(decode_part(token.substr(0, first), "access token header"));
  auto header_object = ZIRK_TRY_CONTEXT("access token header", json::as_object(header, ""));
  auto alg = json::get_string(header_object, "alg");
  // Only the one algorithm we sign with: "none" or a public-key algorithm must never be taken on the token's word.
  if (!alg || *alg != "HS256") return Error("access token is not signed with HS256");
  auto signature = base64::decode_url(token.substr(second + 1));
  if (!signature) return Error("access token signature is not base64");
  // Computed over the received text up to the second dot, not over re-encoded JSON, so a changed
  // character in header or claims fails. The constant-time comparison keeps timing from telling
  // how much matched.
  if (!equal_in_constant_time(*signature, hmac_sha256(secret, token.substr(0, second))))
    return Error("access token signature does not match");

  auto claims = ZIRK_TRY(decode_part(token.substr(first + 1, second - first - 1), "access token claims"));
  auto object = ZIRK_TRY_CONTEXT("access token claims", json::as_object(claims, ""));
  auto issuer = json::get_string(object, "iss");
  if (!issuer || *issuer != api_key) return Error("access token is from an unknown issuer");
  auto expires = ZIRK_TRY_CONTEXT("access token claims", json::get_int64(object, "exp"));
  if (expires <= now_s) return Error("access token has expired");
  // Unlike exp, nbf may be missing; when present, a value equal to now_s passes.
  auto not_before = ZIRK_TRY_CONTEXT("access token claims", json::get_optional_int64(object, "nbf"));
  if (not_before && *not_before > now_s) return Error("access token is not valid yet");
  auto identity = json::get_string(object, "sub");
  if (!identity || identity->empty()) return Error("access token names no identity");
  auto video = ZIRK_TRY_CONTEXT("access token claims", json::get_object(object, "video"));
  auto join = json::get_optional_bool(video, "roomJoin");
  auto room = json::get_optional_string(video, "room");
  // The order matters: error, then missing, then false or empty, so that nothing is dereferenced
  // before it is known to be there.
  if (!join || !*join || !**join || !room || !*room || (*room)->empty())
    return Error("access token grants no room join");
  // A missing name or one of the wrong type does not refuse the token; the grant just goes
  // without.
  auto name = json::get_optional_string(object, "name");
  AccessGrant grant;
  grant.identity = std::string(*identity);
  grant.room = std::string(**room);
  if (name && *name) grant.name = std::string(**name);
  return grant;
}

}  // namespace zirk::sfu
