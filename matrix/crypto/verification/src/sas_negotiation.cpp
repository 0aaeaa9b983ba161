/*
 * Carries the method choice from one device to the other and back. The starter writes its offer
 * into the start content; the accepter parses it, picks from it and writes the choice with its
 * commitment; the starter then parses that and checks it against its own offer. Parsing looks only
 * at the JSON shape, so unknown method names and empty lists pass it and are rejected by the
 * choosing or checking step that has to follow. The functions share no state, and the first
 * problem found is the one reported.
 */
#include "matrix/crypto/verification/sas_negotiation.hpp"
#include "base/try.hpp"

#include <algorithm>

#include <boost/json/array.hpp>

namespace zirk::matrix::crypto {
namespace {

// Compares whole strings, case included, so "SHA256" does not match "sha256" and
// "hkdf-hmac-sha256" does not match its ".v2" form.
bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Keeps order and duplicates. An empty array gives an empty list, but a single item that is not a
// string fails the whole read.
Result<std::vector<std::string>> get_string_list(const json::ObjectRef& object, std::string_view key) {
  auto array = ZIRK_TRY(json::get_array(object, key));
  std::vector<std::string> list;
  list.reserve(array.array().size());
  for (std::size_t i = 0; i < array.array().size(); ++i) {
    // Passing the path with the index lets an error point to the item that is wrong.
    auto item = ZIRK_TRY(json::as_string(array.array()[i], array.path_of(i)));
    list.emplace_back(item);
  }
  return list;
}

// Copies the value, so the result does not depend on the lifetime of the JSON it came from.
Result<std::string> get_owned_string(const json::ObjectRef& object, std::string_view key) {
  auto value = ZIRK_TRY(json::get_string(object, key));
  return std::string(value);
}

// Used by the starting side, where a missing entry means that the other device picked something
// outside our lists.
Status require_offered(const std::vector<std::string>& offered, std::string_view chosen, std::string_view what) {
  if (!contains(offered, chosen))
    return Error("the other device chose " + std::string(what) + " \"" + std::string(chosen) +
                 "\", which we did not offer");
  return {};
}

// Used by the accepting side, where a missing entry only means that the two devices have nothing
// in common for this kind of method.
Status require_common(const std::vector<std::string>& offered, std::string_view ours, std::string_view what) {
  if (!contains(offered, ours))
    return Error("no common " + std::string(what) + ": we need \"" + std::string(ours) + "\"");
  return {};
}

// Compares with the offer passed in rather than with our constants, so the caller should give the
// offer it really sent.
Status check_choices(const SasOffer& our_offer, const SasAgreement& agreement) {
  if (auto status = require_offered(our_offer.key_agreement_protocols, agreement.key_agreement_protocol,
                                    "key agreement protocol");
      !status)
    return status;
  if (auto status = require_offered(our_offer.hashes, agreement.hash, "hash"); !status) return status;
  if (auto status = require_offered(our_offer.message_authentication_codes, agreement.message_authentication_code,
                                    "message authentication code");
      !status)
    return status;
  // The loop below would accept an empty list without checking anything, and the two people would
  // have no code to compare.
  if (agreement.short_authentication_string.empty()) return Error("the other device chose no SAS method");
  for (const std::string& method : agreement.short_authentication_string)
    if (auto status = require_offered(our_offer.short_authentication_string, method, "SAS method"); !status)
      return status;
  return {};
}

// Keeps the order of the list; an empty list becomes an empty JSON array, not a missing field.
boost::json::array string_array(const std::vector<std::string>& list) {
  boost::json::array array;
  for (const std::string& item : list)
    array.emplace_back(item);
  return array;
}

}  // namespace

// Tells the caller which kind of code, emoji or decimal, both devices can show.
bool SasAgreement::has_method(std::string_view sas_method) const {
  return contains(short_authentication_string, sas_method);
}

// Also the source of the SAS methods in `choose_sas_agreement`, so a method added here is both
// offered and accepted.
SasOffer our_sas_offer() {
  return SasOffer{
      .key_agreement_protocols = {std::string(sas_key_agreement)},
      .hashes = {std::string(sas_hash)},
      .message_authentication_codes = {std::string(sas_mac_method)},
      .short_authentication_string = {std::string(sas_method_decimal), std::string(sas_method_emoji)},
  };
}

// All four lists are read before the offer is filled, so an error never yields a partly read
// offer.
Result<SasOffer> parse_sas_offer(const json::ObjectRef& start_content) {
  SasOffer offer;
  auto key_agreement =
      ZIRK_TRY_CONTEXT("reading the SAS start", get_string_list(start_content, "key_agreement_protocols"));
  auto hashes = ZIRK_TRY_CONTEXT("reading the SAS start", get_string_list(start_content, "hashes"));
  auto macs = ZIRK_TRY_CONTEXT("reading the SAS start", get_string_list(start_content, "message_authentication_codes"));
  auto sas_methods =
      ZIRK_TRY_CONTEXT("reading the SAS start", get_string_list(start_content, "short_authentication_string"));
  offer.key_agreement_protocols = std::move(key_agreement);
  offer.hashes = std::move(hashes);
  offer.message_authentication_codes = std::move(macs);
  offer.short_authentication_string = std::move(sas_methods);
  return offer;
}

// The commitment is kept as received. It can be checked only later, when the other device's public
// key has arrived.
Result<SasAccept> parse_sas_accept(const json::ObjectRef& accept_content) {
  SasAccept accept;
  auto key_agreement =
      ZIRK_TRY_CONTEXT("reading the SAS accept", get_owned_string(accept_content, "key_agreement_protocol"));
  auto hash = ZIRK_TRY_CONTEXT("reading the SAS accept", get_owned_string(accept_content, "hash"));
  auto mac =
      ZIRK_TRY_CONTEXT("reading the SAS accept", get_owned_string(accept_content, "message_authentication_code"));
  auto sas_methods =
      ZIRK_TRY_CONTEXT("reading the SAS accept", get_string_list(accept_content, "short_authentication_string"));
  auto commitment = ZIRK_TRY_CONTEXT("reading the SAS accept", get_owned_string(accept_content, "commitment"));
  accept.agreement.key_agreement_protocol = std::move(key_agreement);
  accept.agreement.hash = std::move(hash);
  accept.agreement.message_authentication_code = std::move(mac);
  accept.agreement.short_authentication_string = std::move(sas_methods);
  accept.commitment = std::move(commitment);
  return accept;
}

Result<SasAgreement> choose_sas_agreement(const SasOffer& offer) {
  // We speak one method of each kind, so choosing is finding it in the offer.
  Status status = require_common(offer.key_agreement_protocols, sas_key_agreement, "key agreement protocol");
  // Each step runs only if the ones before it passed, so `status` keeps the first failure.
  if (status) status = require_common(offer.hashes, sas_hash, "hash");
  if (status)
    status = require_common(offer.message_authentication_codes, sas_mac_method, "message authentication code");
  if (!status) return std::move(status).error().context("choosing the SAS methods");

  // The SAS methods start out empty here and are filled by the loop below.
  SasAgreement agreement{.key_agreement_protocol = std::string(sas_key_agreement),
                         .hash = std::string(sas_hash),
                         .message_authentication_code = std::string(sas_mac_method)};
  // Going through our list rather than the offered one fixes the order and drops duplicates and
  // unknown names: an offer of "emoji", "other", "emoji", "decimal" gives "decimal", "emoji". The
  // loop's range refers to a member of the temporary offer, which keeps that offer alive until the
  // loop ends.
  for (const std::string& method : our_sas_offer().short_authentication_string)
    if (contains(offer.short_authentication_string, method)) agreement.short_authentication_string.push_back(method);
  // One shared SAS method is enough, so this fails only when neither is offered.
  if (agreement.short_authentication_string.empty())
    return Error("no common SAS method: we need \"decimal\" or \"emoji\"").context("choosing the SAS methods");
  return agreement;
}

Status check_sas_agreement(const SasOffer& our_offer, const SasAgreement& agreement) {
  // The early returns sit in `check_choices`, so the context is added in one place whichever check
  // fails.
  return check_choices(our_offer, agreement).context("checking the SAS methods the other device chose");
}

// Sets or replaces these four fields and leaves the others alone. The commitment covers the
// complete start content, so every field must be in place before that content is sent or hashed.
void write_sas_offer(const SasOffer& offer, boost::json::object& start_content) {
  start_content["key_agreement_protocols"] = string_array(offer.key_agreement_protocols);
  start_content["hashes"] = string_array(offer.hashes);
  start_content["message_authentication_codes"] = string_array(offer.message_authentication_codes);
  start_content["short_authentication_string"] = string_array(offer.short_authentication_string);
}

// The choice is written as single strings except for the SAS methods, which stay a list because
// more than one can be agreed.
void write_sas_accept(const SasAccept& accept, boost::json::object& accept_content) {
  accept_content["key_agreement_protocol"] = accept.agreement.key_agreement_protocol;
  accept_content["hash"] = accept.agreement.hash;
  accept_content["message_authentication_code"] = accept.agreement.message_authentication_code;
  accept_content["short_authentication_string"] = string_array(accept.agreement.short_authentication_string);
  accept_content["commitment"] = accept.commitment;
}

}  // namespace zirk::matrix::crypto
