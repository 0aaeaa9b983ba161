#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

// The key agreement and key checks of SAS verification with the `curve25519-hkdf-sha256` key agreement and the
// `hkdf-hmac-sha256.v2` MAC: the HKDF info texts, the commitment the accepting device makes to its ephemeral key,
// and the MACs of the keys each side asks the other to verify.
namespace zirk::matrix::crypto {

class Sas;

// One side of the verification as the SAS info names it: its user and device, and the ephemeral public key (unpadded
// base64) it sent in `m.key.verification.key`.
struct SasParty {
  std::string_view user_id;
  std::string_view device_id;
  std::string_view public_key;
};

// The HKDF info for the emoji and decimal bytes: the device that sent `m.key.verification.start` first, then the one
// that sent `m.key.verification.accept`. Both sides must name the same device as the starter, whoever they are.
std::string sas_info(const SasParty& starter, const SasParty& accepter, std::string_view transaction_id);

// Who MACs whose keys: the sender's keys, MACed by the sender's device for the receiving device.
struct SasMacParties {
  std::string_view sender_user_id;
  std::string_view sender_device_id;
  std::string_view receiver_user_id;
  std::string_view receiver_device_id;
  std::string_view transaction_id;
};

// The item that stands for the key ID list in the MAC info.
inline constexpr std::string_view sas_key_ids_item = "KEY_IDS";

// The HKDF info for the MAC of one key (`key_id` as in "ed25519:DEVICEID") or, with `sas_key_ids_item`, of the key
// ID list.
std::string sas_mac_info(const SasMacParties& parties, std::string_view key_id);

// The key ID list that the `keys` MAC covers: sorted and joined with commas.
std::string sas_key_id_list(std::vector<std::string> key_ids);

// The commitment of the accepting device: unpadded base64 of SHA-256 over its public key followed by the canonical
// JSON of the start content as received.
Result<std::string> sas_commitment(std::string_view public_key, const boost::json::object& start_content);

// The starting device's check, once the other device's key arrives, that it is the key committed to in the accept.
// On error, the verification ends with `cancel_mismatched_commitment`.
Status check_sas_commitment(std::string_view commitment, std::string_view their_public_key,
                            const boost::json::object& our_start_content);

// The content of `m.key.verification.mac`: each key's MAC by key ID, and the MAC of the key ID list.
struct SasMacs {
  std::map<std::string, std::string> mac;
  std::string keys;
};

// Our MACs of `keys` (key ID to public key, unpadded base64) for the other device. `parties` names us as sender.
Result<SasMacs> calculate_sas_macs(const Sas& sas, const SasMacParties& parties,
                                   const std::map<std::string, std::string>& keys);

// Reads a received `m.key.verification.mac` content; on error, `cancel_invalid_message`.
Result<SasMacs> parse_sas_macs(const json::ObjectRef& mac_content);

// Checks the other device's MACs against our copies of its keys (`known_keys`, key ID to public key); `parties`
// names the other device as sender. Every MAC must match, including the one of the key ID list so that no key was
// added or removed on the way; MACs of keys we do not know are not checked. Gives the key IDs that are now verified,
// at least one. On error, the verification ends with `cancel_key_mismatch`.
Result<std::vector<std::string>> check_sas_macs(const Sas& sas, const SasMacParties& parties, const SasMacs& received,
                                                const std::map<std::string, std::string>& known_keys);

}  // namespace zirk::matrix::crypto
