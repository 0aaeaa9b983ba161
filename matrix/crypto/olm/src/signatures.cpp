/*
 * Signs JSON objects the Matrix way and checks such signatures, along with plain Ed25519
 * signatures over text. Signing and checking both go through `signed_text`, so they agree on the
 * exact bytes covered. The two `sign_json` overloads differ in who signs, an account or a
 * `PkSigning` key, and in how the key id is formed. Signatures are stored in the object itself.
 */
#include "matrix/crypto/olm/signatures.hpp"

#include <olm/olm.h>

#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/try.hpp"
#include "handle.hpp"
#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/olm/pk_signing.hpp"

namespace zirk::matrix::crypto {
namespace {

// The text a Matrix signature covers.
Result<std::string> signed_text(const boost::json::object& object) {
  // Works on a copy, so the caller's object keeps both members.
  // `{"a":1,"signatures":{},"unsigned":{}}` is signed as `{"a":1}`. Leaving out `signatures` lets
  // several keys sign in turn without breaking earlier signatures.
  boost::json::object copy = object;
  copy.erase("signatures");
  copy.erase("unsigned");
  return json::canonical(copy);
}

// Adds `signature` under `signatures.<user_id>.<key_id>`, keeping the signatures already there.
Status add_signature(boost::json::object& object, std::string_view user_id, std::string_view key_id,
                     std::string signature) {
  // `operator[]` inserts null when the member is absent, so the null test below covers both a
  // missing member and an explicit null. Any other non-object is an error and is left as it was.
  auto& signatures = object["signatures"];
  if (!signatures.is_object()) {
    if (!signatures.is_null()) return Error("`signatures` is not an object");
    signatures = boost::json::object();
  }
  auto& by_user = signatures.as_object()[user_id];
  if (!by_user.is_object()) {
    if (!by_user.is_null()) return Error("the user's signatures are not an object");
    by_user = boost::json::object();
  }
  // An earlier signature under the same key id is replaced.
  by_user.as_object()[key_id] = std::move(signature);
  return {};
}

}  // namespace

Status verify_ed25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  constexpr std::string_view doing = "checking an Ed25519 signature";
  auto checked = detail::check_base64(public_key, detail::ed25519_key_bytes, "the public key");
  // 64 bytes, or 86 characters of unpadded base64.
  if (checked) checked = detail::check_base64(signature, detail::ed25519_signature_bytes, "the signature");
  if (!checked) return std::move(checked).context(std::string(doing));
  detail::Handle<OlmUtility> utility(olm_utility_size(), olm_utility, olm_clear_utility);
  // libolm decodes the signature in place.
  detail::SecretBytes signature_copy(signature);
  if (olm_ed25519_verify(utility.get(), public_key.data(), public_key.size(), message.data(), message.size(),
                         signature_copy.data(), signature_copy.size()) == olm_error())
    return detail::olm_failure(doing, olm_utility_last_error(utility.get()));
  return {};
}

Status sign_json(const Account& account, std::string_view user_id, std::string_view device_id,
                 boost::json::object& object) {
  // The text is built and signed before the object is touched, so a failure in either step leaves
  // it unchanged.
  auto text = ZIRK_TRY_CONTEXT("signing JSON", signed_text(object));
  auto signature = ZIRK_TRY_CONTEXT("signing JSON", account.sign(text));
  return add_signature(object, user_id, "ed25519:" + std::string(device_id), std::move(signature))
      .context("signing JSON");
}

Status sign_json(const PkSigning& key, std::string_view user_id, boost::json::object& object) {
  auto text = ZIRK_TRY_CONTEXT("signing JSON", signed_text(object));
  auto signature = ZIRK_TRY_CONTEXT("signing JSON", key.sign(text));
  // The key's own public half serves as its id, where the account overload uses the device id.
  return add_signature(object, user_id, "ed25519:" + key.public_key(), std::move(signature)).context("signing JSON");
}

// The object supplies only the signature; the key comes from the caller, who must already know
// that it belongs to `user_id`. Other signatures in the object are ignored.
Status verify_json_signature(const boost::json::object& object, std::string_view user_id, std::string_view key_id,
                             std::string_view ed25519_key) {
  const std::string doing = "checking the signature of " + std::string(user_id) + " by " + std::string(key_id);
  auto signatures = ZIRK_TRY_CONTEXT(doing, json::get_object(json::ObjectRef(object), "signatures"));
  auto by_user = ZIRK_TRY_CONTEXT(doing, json::get_object(signatures, user_id));
  auto signature = ZIRK_TRY_CONTEXT(doing, json::get_string(by_user, key_id));
  auto text = ZIRK_TRY_CONTEXT(doing, signed_text(object));
  return verify_ed25519(ed25519_key, text, signature).context(doing);
}

}  // namespace zirk::matrix::crypto
