#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

// Choosing the methods of a SAS verification (`m.sas.v1`): the device that sends `m.key.verification.start` offers
// lists, the other picks one key agreement protocol, hash and MAC method, and the SAS methods both understand, in
// `m.key.verification.accept`. We speak only the current methods; the deprecated `curve25519` key agreement and
// `hkdf-hmac-sha256` MAC, whose base64 was wrong, are never chosen nor accepted.
namespace zirk::matrix::crypto {

// The `code` of `m.key.verification.cancel` for each way these steps fail.
inline constexpr std::string_view cancel_invalid_message = "m.invalid_message";
inline constexpr std::string_view cancel_unknown_method = "m.unknown_method";
inline constexpr std::string_view cancel_mismatched_commitment = "m.mismatched_commitment";
inline constexpr std::string_view cancel_key_mismatch = "m.key_mismatch";

inline constexpr std::string_view sas_key_agreement = "curve25519-hkdf-sha256";
inline constexpr std::string_view sas_hash = "sha256";
inline constexpr std::string_view sas_mac_method = "hkdf-hmac-sha256.v2";
inline constexpr std::string_view sas_method_decimal = "decimal";
inline constexpr std::string_view sas_method_emoji = "emoji";

// The method lists of an `m.key.verification.start` content.
struct SasOffer {
  std::vector<std::string> key_agreement_protocols;
  std::vector<std::string> hashes;
  std::vector<std::string> message_authentication_codes;
  std::vector<std::string> short_authentication_string;

  bool operator==(const SasOffer&) const = default;
};

// The choice of an `m.key.verification.accept` content.
struct SasAgreement {
  std::string key_agreement_protocol;
  std::string hash;
  std::string message_authentication_code;
  std::vector<std::string> short_authentication_string;

  bool has_method(std::string_view sas_method) const;
  bool operator==(const SasAgreement&) const = default;
};

// What this device offers when it starts: the methods it speaks, emoji and decimal.
SasOffer our_sas_offer();

// Reads the method lists of a received start content. A missing list, or one that is not a list of strings, is an
// error; the verification then ends with `cancel_invalid_message`.
Result<SasOffer> parse_sas_offer(const json::ObjectRef& start_content);

// Reads the choice and the commitment of a received accept content; on error, `cancel_invalid_message`.
struct SasAccept {
  SasAgreement agreement;
  std::string commitment;
};
Result<SasAccept> parse_sas_accept(const json::ObjectRef& accept_content);

// The accepting side's choice from the other device's offer. When the offer shares no key agreement protocol, hash,
// MAC method or SAS method with ours, the error names which; the verification then ends with
// `cancel_unknown_method`.
Result<SasAgreement> choose_sas_agreement(const SasOffer& offer);

// The starting side's check of the other device's choice: every choice must be one that we offered (and so one that
// we speak). On error, `cancel_unknown_method`.
Status check_sas_agreement(const SasOffer& our_offer, const SasAgreement& agreement);

// Add the method fields to a start or accept content that the caller fills with the rest (`from_device`, `method`,
// `transaction_id` or the relation).
void write_sas_offer(const SasOffer& offer, boost::json::object& start_content);
void write_sas_accept(const SasAccept& accept, boost::json::object& accept_content);

}  // namespace zirk::matrix::crypto
