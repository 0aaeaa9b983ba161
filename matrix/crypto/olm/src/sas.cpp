/*
 * Holds one device's side of a short authentication string check, in which two devices agree on a
 * secret and compare values derived from it. The order is fixed: `create` makes a key pair,
 * `public_key` goes to the other device, and `set_their_key` combines that device's key with ours.
 * After that `generate_bytes` and `calculate_mac` can derive from the shared secret.
 */
#include "matrix/crypto/olm/sas.hpp"

#include <olm/sas.h>

#include <utility>

#include "handle.hpp"

namespace zirk::matrix::crypto {
namespace {

using detail::olm_failure;
using detail::SecretBytes;

}  // namespace

struct Sas::Impl {
  detail::Handle<OlmSAS> sas{olm_sas_size(), olm_sas, olm_clear_sas};
};

Sas::Sas(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sas::Sas(Sas&&) noexcept = default;
Sas& Sas::operator=(Sas&&) noexcept = default;
Sas::~Sas() = default;

Result<Sas> Sas::create() {
  auto impl = std::make_unique<Impl>();
  OlmSAS* sas = impl->sas.get();
  auto random = detail::random_secret(olm_create_sas_random_length(sas));
  if (olm_create_sas(sas, random.data(), random.size()) == olm_error())
    return olm_failure("creating a SAS key pair", olm_sas_last_error(sas));
  return Sas(std::move(impl));
}

// libolm's SAS calls report only failure; on success the output fills the whole length libolm asked for.
Result<std::string> Sas::public_key() const {
  OlmSAS* sas = impl_->sas.get();
  std::string key(olm_sas_pubkey_length(sas), '\0');
  if (olm_sas_get_pubkey(sas, key.data(), key.size()) == olm_error())
    return olm_failure("reading the SAS public key", olm_sas_last_error(sas));
  return key;
}

Status Sas::set_their_key(std::string_view their_public_key) {
  constexpr std::string_view doing = "setting the other device's SAS key";
  auto checked = detail::check_base64(their_public_key, detail::curve25519_key_bytes, "the key");
  if (!checked) return std::move(checked).context(std::string(doing));
  OlmSAS* sas = impl_->sas.get();
  // libolm overwrites the key while decoding it, so it gets a copy and the caller's text stays
  // intact.
  SecretBytes key(their_public_key);
  if (olm_sas_set_their_key(sas, key.data(), key.size()) == olm_error())
    return olm_failure(doing, olm_sas_last_error(sas));
  return {};
}

// Fails until `set_their_key` has succeeded. Both devices get equal bytes only if they pass the
// same `info` and `count`.
Result<Bytes> Sas::generate_bytes(std::string_view info, std::size_t count) const {
  OlmSAS* sas = impl_->sas.get();
  Bytes out(count);
  if (olm_sas_generate_bytes(sas, info.data(), info.size(), out.data(), out.size()) == olm_error())
    return olm_failure("deriving SAS bytes", olm_sas_last_error(sas));
  return out;
}

Result<std::string> Sas::calculate_mac(std::string_view input, std::string_view info) const {
  OlmSAS* sas = impl_->sas.get();
  std::string mac(olm_sas_mac_length(sas), '\0');
  // libolm's `olm_sas_calculate_mac` encodes its base64 differently, so the two variants give
  // different text for the same input. Both devices must use the same one or their MACs will not
  // match.
  if (olm_sas_calculate_mac_fixed_base64(sas, input.data(), input.size(), info.data(), info.size(), mac.data(),
                                         mac.size()) == olm_error())
    return olm_failure("calculating a SAS MAC", olm_sas_last_error(sas));
  return mac;
}

}  // namespace zirk::matrix::crypto
