#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "matrix/store/store.hpp"

// Where the crypto machine keeps its state in the client store. Values are JSON; libolm objects are pickles
// encrypted with the pickle key, inside values the store encrypts again.
namespace zirk::matrix::crypto::crypto_store {

// group "", key "account": {user_id, device_id, pickle, device_keys_published}
inline constexpr std::string_view account_ns = "crypto_account";
// group "", key user id: {"dirty": bool}
inline constexpr std::string_view tracked_ns = "crypto_tracked_users";
// group user id, key device id: {"keys": signed device keys, "trust": "unset" | "verified" | "blocked"}
inline constexpr std::string_view devices_ns = "crypto_devices";
// group user id, key "master" | "self_signing" | "user_signing": the key object as the server gave it
inline constexpr std::string_view cross_signing_ns = "crypto_cross_signing";
// group "", key "master" | "self_signing" | "user_signing": our private cross-signing key, its seed encrypted with
// the pickle key as secret storage encrypts secrets
inline constexpr std::string_view private_cross_signing_ns = "crypto_private_cross_signing";
// group "", key user id: {"master": the pinned master key, "was_verified": bool}
inline constexpr std::string_view identity_pins_ns = "crypto_identity_pins";
// group "", key "only_verified_devices": bool
inline constexpr std::string_view settings_ns = "crypto_settings";
// group sender Curve25519 key, key session id: {"pickle", "last_used_ms"}
inline constexpr std::string_view olm_sessions_ns = "crypto_olm_sessions";
// group room id, key "current": the room's outbound Megolm session and whom it went to
inline constexpr std::string_view outbound_ns = "crypto_outbound_group";
// group room id, key sender key + " " + session id: the inbound Megolm session and where it came from
inline constexpr std::string_view inbound_ns = "crypto_inbound_group";
// group "", key room id: {"algorithm", "rotation_period_ms", "rotation_period_msgs"} of a room seen encrypted
inline constexpr std::string_view room_settings_ns = "crypto_room_settings";
// group "", key "current": {"version", "key": the backup's private key encrypted with the pickle key as secret
// storage encrypts secrets}
inline constexpr std::string_view backup_ns = "crypto_backup";
// group "", key sender key + " " + session id: {"room_id", "sender_key", "session_id"} of a room key not yet in the
// backup
inline constexpr std::string_view backup_queue_ns = "crypto_backup_queue";
// group sender key + " " + session id, key message index: {"event_id", "origin_server_ts"}
inline constexpr std::string_view replay_ns = "crypto_megolm_replay";

Status put_json(store::Writer& writer, std::string_view ns, std::string_view group, std::string_view key,
                const boost::json::value& value);
// Values written by put_json; damage is an error, never a crash.
Result<boost::json::value> parse_stored(std::string_view text, std::string_view what);
Result<std::optional<boost::json::value>> get_json(store::Store& store, std::string_view ns, std::string_view group,
                                                   std::string_view key);

}  // namespace zirk::matrix::crypto::crypto_store
