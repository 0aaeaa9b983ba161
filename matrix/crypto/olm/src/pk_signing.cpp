/*
 * Signs messages with an Ed25519 key derived from a seed. `generate` draws a random seed and
 * passes it to `from_seed`, which also loads stored ones; both end with the seed and public key
 * kept beside the libolm object. Storing `seed()` is enough to rebuild the same key later.
 */
#include "matrix/crypto/olm/pk_signing.hpp"

#include <olm/pk.h>

#include <utility>

#include "handle.hpp"

namespace zirk::matrix::crypto {

struct PkSigning::Impl {
  detail::Handle<OlmPkSigning> signing{olm_pk_signing_size(), olm_pk_signing, olm_clear_pk_signing};
  // libolm cannot give the seed back, and it is what gets stored.
  Bytes seed;
  std::string public_key;

  // The body runs before the members are destroyed, so the seed's memory is still there to wipe.
  ~Impl() { sodium_memzero(seed.data(), seed.size()); }
};

PkSigning::PkSigning(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PkSigning::PkSigning(PkSigning&&) noexcept = default;
PkSigning& PkSigning::operator=(PkSigning&&) noexcept = default;
PkSigning::~PkSigning() = default;

Result<PkSigning> PkSigning::generate() {
  auto random = random::bytes(olm_pk_signing_seed_length());
  auto key = from_seed(random);
  // Wiped before the result is looked at, so the seed does not linger on failure either.
  // `from_seed` has made its own copies by now.
  sodium_memzero(random.data(), random.size());
  if (!key) return std::move(key).error().context("generating a signing key");
  return key;
}

Result<PkSigning> PkSigning::from_seed(ByteView seed) {
  if (seed.size() != olm_pk_signing_seed_length())
    return std::move(Error("the seed has the wrong length").context("loading a signing key"));
  auto impl = std::make_unique<Impl>();
  impl->seed.assign(seed.begin(), seed.end());
  impl->public_key.resize(olm_pk_signing_public_key_length());
  // libolm may read the seed in place; it gets its own copy.
  detail::SecretBytes seed_copy(Bytes(seed.begin(), seed.end()));
  OlmPkSigning* signing = impl->signing.get();
  if (olm_pk_signing_key_from_seed(signing, impl->public_key.data(), impl->public_key.size(), seed_copy.data(),
                                   seed_copy.size()) == olm_error())
    return detail::olm_failure("loading a signing key", olm_pk_signing_last_error(signing));
  return PkSigning(std::move(impl));
}

const std::string& PkSigning::public_key() const {
  return impl_->public_key;
}

// Returns a copy, which the caller has to wipe.
Bytes PkSigning::seed() const {
  return impl_->seed;
}

// Ed25519 signing uses no randomness, so the same message gives the same signature. The 64-byte
// signature comes out as 86 characters of unpadded base64, filling the string exactly.
Result<std::string> PkSigning::sign(std::string_view message) const {
  OlmPkSigning* signing = impl_->signing.get();
  std::string signature(olm_pk_signature_length(), '\0');
  if (olm_pk_sign(signing, reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                  reinterpret_cast<std::uint8_t*>(signature.data()), signature.size()) == olm_error())
    return detail::olm_failure("signing", olm_pk_signing_last_error(signing));
  return signature;
}

}  // namespace zirk::matrix::crypto
