#pragma once

#include <string_view>

#include <boost/json/object.hpp>

#include "base/result.hpp"

// Ed25519 signatures, and Matrix signed JSON: the signature covers the canonical JSON of an object without its
// `signatures` and `unsigned` fields, and sits under `signatures.<user id>.<key id>`.
namespace zirk::matrix::crypto {

class Account;
class PkSigning;

// Succeeds only when `signature` (base64) is `public_key`'s (base64) Ed25519 signature of `message`.
Status verify_ed25519(std::string_view public_key, std::string_view message, std::string_view signature);

// Signs `object` with the account's Ed25519 key and adds the signature under
// `signatures.<user_id>."ed25519:<device_id>"`, keeping the signatures already there.
Status sign_json(const Account& account, std::string_view user_id, std::string_view device_id,
                 boost::json::object& object);

// Signs `object` with a cross-signing key and adds the signature under
// `signatures.<user_id>."ed25519:<public key>"`, keeping the signatures already there.
Status sign_json(const PkSigning& key, std::string_view user_id, boost::json::object& object);

// Succeeds only when `object` carries a valid signature by `ed25519_key` under `signatures.<user_id>.<key_id>`
// (`key_id` as in "ed25519:DEVICEID").
Status verify_json_signature(const boost::json::object& object, std::string_view user_id, std::string_view key_id,
                             std::string_view ed25519_key);

}  // namespace zirk::matrix::crypto
