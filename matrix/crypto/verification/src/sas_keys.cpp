/*
 * Builds the exact texts that both devices must derive alike, and uses them to commit to an
 * ephemeral key and to MAC long-lived keys. The commitment is checked by computing it again from
 * the key that arrived and comparing. For the MACs, both the calculating and the checking side go
 * through the same info and key list builders, with the key owner as sender in both cases. A
 * single byte of difference in these texts makes the comparison fail.
 */
#include "matrix/crypto/verification/sas_keys.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/try.hpp"
#include "matrix/crypto/olm/sas.hpp"

namespace zirk::matrix::crypto {
std::string sas_info(const SasParty& starter, const SasParty& accepter, std::string_view transaction_id) {
  std::string info = "MATRIX_KEY_VERIFICATION_SAS|";
  for (const SasParty* party : {&starter, &accepter}) {
    // A bar follows every part, the last one included, so the result reads
    // "...SAS|user|device|key|user|device|key|transaction".
    for (std::string_view part : {party->user_id, party->device_id, party->public_key}) {
      info += part;
      info += '|';
    }
  }
  info += transaction_id;
  return info;
}

// Joins the parts without separators, unlike `sas_info`. The direction is part of the text, so
// swapping sender and receiver gives a different MAC for the same key.
std::string sas_mac_info(const SasMacParties& parties, std::string_view key_id) {
  std::string info = "MATRIX_KEY_VERIFICATION_MAC";
  for (std::string_view part : {parties.sender_user_id, parties.sender_device_id, parties.receiver_user_id,
                                parties.receiver_device_id, parties.transaction_id, key_id})
    info += part;
  return info;
}

// Takes its own copy to sort in place. Sorting makes the text independent of the order given:
// "ed25519:B" and "ed25519:A" become "ed25519:A,ed25519:B". No keys give an empty string.
std::string sas_key_id_list(std::vector<std::string> key_ids) {
  std::sort(key_ids.begin(), key_ids.end());
  std::string list;
  for (const std::string& key_id : key_ids) {
    if (!list.empty()) list += ',';
    list += key_id;
  }
  return list;
}

Result<std::string> sas_commitment(std::string_view public_key, const boost::json::object& start_content) {
  auto canonical = ZIRK_TRY_CONTEXT("computing the SAS commitment", json::canonical(start_content));
  // The key goes in as its base64 text, not decoded, with nothing between it and the JSON.
  const std::string input = std::string(public_key) + canonical;
  std::array<std::uint8_t, 32> digest;
  // SHA-256 fills exactly the 32 bytes of `digest`, so the length output is not requested.
  // EVP_Digest returns 1 on success.
  if (EVP_Digest(input.data(), input.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1)
    return Error("SHA-256 failed").context("computing the SAS commitment");
  return base64::encode_unpadded(digest);
}

// `our_start_content` must be the content as it was sent: a field added or changed since then
// alters the hash and looks like a mismatched key.
Status check_sas_commitment(std::string_view commitment, std::string_view their_public_key,
                            const boost::json::object& our_start_content) {
  auto expected = ZIRK_TRY_CONTEXT("checking the SAS commitment", sas_commitment(their_public_key, our_start_content));
  if (expected != commitment)
    return Error("the other device's key does not match its commitment").context("checking the SAS commitment");
  return {};
}

Result<SasMacs> calculate_sas_macs(const Sas& sas, const SasMacParties& parties,
                                   const std::map<std::string, std::string>& keys) {
  SasMacs macs;
  std::vector<std::string> key_ids;
  for (const auto& [key_id, public_key] : keys) {
    // The info includes the key ID, so a MAC made for one key does not match under another ID.
    auto mac = ZIRK_TRY_CONTEXT("computing the MAC of " + key_id,
                                sas.calculate_mac(public_key, sas_mac_info(parties, key_id)));
    macs.mac.emplace(key_id, std::move(mac));
    key_ids.push_back(key_id);
  }
  // Comes after the loop because it covers the IDs of all the keys MACed there.
  auto keys_mac =
      ZIRK_TRY_CONTEXT("computing the MAC of the key IDs",
                       sas.calculate_mac(sas_key_id_list(std::move(key_ids)), sas_mac_info(parties, sas_key_ids_item)));
  macs.keys = std::move(keys_mac);
  return macs;
}

// Checks only the shape of the content and copies the strings out of the JSON; whether the MACs
// are right is left to `check_sas_macs`.
Result<SasMacs> parse_sas_macs(const json::ObjectRef& mac_content) {
  SasMacs macs;
  auto mac = ZIRK_TRY_CONTEXT("reading the SAS MACs", json::get_object(mac_content, "mac"));
  for (const auto& [key_id, value] : mac.object()) {
    auto text = ZIRK_TRY_CONTEXT("reading the SAS MACs", json::as_string(value, mac.path_of(key_id)));
    macs.mac.emplace(std::string(key_id), std::string(text));
  }
  auto keys = ZIRK_TRY_CONTEXT("reading the SAS MACs", json::get_string(mac_content, "keys"));
  macs.keys = std::string(keys);
  return macs;
}

Result<std::vector<std::string>> check_sas_macs(const Sas& sas, const SasMacParties& parties, const SasMacs& received,
                                                const std::map<std::string, std::string>& known_keys) {
  std::vector<std::string> key_ids;
  // Lists every received ID, known or not, since the sender's MAC covers its full list. With A and
  // B received and only A known, the list is still "A,B", though A alone is verified.
  for (const auto& [key_id, mac] : received.mac)
    key_ids.push_back(key_id);
  auto keys_mac = ZIRK_TRY_CONTEXT(
      "checking the SAS MACs", sas.calculate_mac(sas_key_id_list(key_ids), sas_mac_info(parties, sas_key_ids_item)));
  // The comparison takes the same time wherever the first difference is, so timing does not reveal
  // how much of a MAC was right.
  if (!equal_in_constant_time(as_bytes(keys_mac), as_bytes(received.keys)))
    return Error("the MAC of the key IDs does not match").context("checking the SAS MACs");

  std::vector<std::string> verified;
  for (const auto& [key_id, mac] : received.mac) {
    auto known = known_keys.find(key_id);
    if (known == known_keys.end()) continue;
    auto expected =
        ZIRK_TRY_CONTEXT("checking the SAS MACs", sas.calculate_mac(known->second, sas_mac_info(parties, key_id)));
    // One wrong MAC fails the entire check, and keys that matched earlier in the loop are not
    // reported.
    if (!equal_in_constant_time(as_bytes(expected), as_bytes(mac)))
      return Error("the MAC of " + key_id + " does not match").context("checking the SAS MACs");
    verified.push_back(key_id);
  }
  // Reached with an empty `mac` object as well as with only unknown keys; without this, such a
  // message would succeed while verifying nothing.
  if (verified.empty()) return Error("none of the MACed keys is known").context("checking the SAS MACs");
  return verified;
}

}  // namespace zirk::matrix::crypto
