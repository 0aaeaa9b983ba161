/*
 * Encrypts to a Curve25519 public key and decrypts with the matching private key, as the key
 * backup does. `PkEncryption` needs just the recipient's public key and yields a `PkMessage` of
 * ciphertext, MAC and ephemeral key, all base64 text. `PkDecryption` is built from a private key,
 * given or freshly drawn, and derives the public key to hand out. Its `decrypt` runs each message
 * through `check_message` before libolm touches it.
 */
#include "matrix/crypto/olm/pk.hpp"

#include <olm/pk.h>

#include <utility>

#include "base/try.hpp"
#include "handle.hpp"

namespace zirk::matrix::crypto {
namespace {

using detail::olm_failure;
using detail::SecretBytes;

// The scheme's MAC is truncated to 8 bytes; its ciphertext is AES-256-CBC, whole 16-byte blocks.
constexpr std::size_t mac_bytes = 8;
constexpr std::size_t aes_block_bytes = 16;

// The MAC proves nothing (see pk.hpp) and libolm (3.2.13, as Debian ships it) does not check the ciphertext's length: a
// ciphertext that is not whole blocks would be decrypted from bytes past its end, and could pass as a plaintext.
Status check_message(const PkMessage& message) {
  auto checked = detail::check_base64(message.ephemeral_key, detail::curve25519_key_bytes, "the ephemeral key");
  // Runs only if the key passed, so the error names the first bad field.
  if (checked) checked = detail::check_base64(message.mac, mac_bytes, "the MAC");
  if (!checked) return checked;
  auto size = ZIRK_TRY(detail::base64_size(message.ciphertext, "the ciphertext"));
  // Counts decoded bytes, not base64 characters: 43 characters decode to 32 bytes and pass, 44
  // decode to 33 and fail. Zero would also pass the remainder test, but `base64_size` has already
  // refused empty text.
  if (size % aes_block_bytes != 0) return Error("the ciphertext is not whole AES blocks");
  return {};
}

}  // namespace

struct PkEncryption::Impl {
  detail::Handle<OlmPkEncryption> encryption{olm_pk_encryption_size(), olm_pk_encryption, olm_clear_pk_encryption};
};

struct PkDecryption::Impl {
  detail::Handle<OlmPkDecryption> decryption{olm_pk_decryption_size(), olm_pk_decryption, olm_clear_pk_decryption};
  // libolm hands out the public key while loading the private one, so it is kept here and can be
  // read later without a call that might fail.
  std::string public_key;
};

PkEncryption::PkEncryption(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PkEncryption::PkEncryption(PkEncryption&&) noexcept = default;
PkEncryption& PkEncryption::operator=(PkEncryption&&) noexcept = default;
PkEncryption::~PkEncryption() = default;

Result<PkEncryption> PkEncryption::create(std::string_view recipient_public_key) {
  auto impl = std::make_unique<Impl>();
  OlmPkEncryption* encryption = impl->encryption.get();
  // The key must decode to exactly 32 bytes, which is 43 characters of unpadded base64.
  auto checked = detail::check_base64(recipient_public_key, detail::curve25519_key_bytes, "the public key");
  if (!checked) return std::move(checked).context("setting the backup public key").error();
  if (olm_pk_encryption_set_recipient_key(encryption, recipient_public_key.data(), recipient_public_key.size()) ==
      olm_error())
    return olm_failure("setting the backup public key", olm_pk_encryption_last_error(encryption));
  return PkEncryption(std::move(impl));
}

// Fresh randomness makes a new ephemeral key pair on every call, so the same plaintext encrypts
// differently each time. The recipient needs all three fields of the result to decrypt.
Result<PkMessage> PkEncryption::encrypt(std::string_view plaintext) {
  OlmPkEncryption* encryption = impl_->encryption.get();
  auto random = detail::random_secret(olm_pk_encrypt_random_length(encryption));
  PkMessage message;
  // Sized for padded, base64-encoded ciphertext: 20 bytes of plaintext pad to 32, which take 43
  // characters. Padding is always added, so 16 bytes also become 32.
  message.ciphertext.resize(olm_pk_ciphertext_length(encryption, plaintext.size()));
  message.mac.resize(olm_pk_mac_length(encryption));
  message.ephemeral_key.resize(olm_pk_key_length());
  // On success the outputs fill the whole lengths libolm asked for.
  if (olm_pk_encrypt(encryption, plaintext.data(), plaintext.size(), message.ciphertext.data(),
                     message.ciphertext.size(), message.mac.data(), message.mac.size(), message.ephemeral_key.data(),
                     message.ephemeral_key.size(), random.data(), random.size()) == olm_error())
    return olm_failure("encrypting for the key backup", olm_pk_encryption_last_error(encryption));
  return message;
}

PkDecryption::PkDecryption(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PkDecryption::PkDecryption(PkDecryption&&) noexcept = default;
PkDecryption& PkDecryption::operator=(PkDecryption&&) noexcept = default;
PkDecryption::~PkDecryption() = default;

// A private key is plain random bytes, so generating one means drawing them and loading them like
// a stored key. The scratch copy is wiped on return.
Result<PkDecryption> PkDecryption::generate() {
  auto random = detail::random_secret(olm_pk_private_key_length());
  return from_private_key(ByteView(random.data(), random.size())).context("generating a backup key");
}

Result<PkDecryption> PkDecryption::from_private_key(ByteView private_key) {
  // The length must match exactly, so a longer key is refused rather than silently cut.
  if (private_key.size() != olm_pk_private_key_length())
    return std::move(Error("the private key has the wrong length").context("loading a backup key"));
  auto impl = std::make_unique<Impl>();
  OlmPkDecryption* decryption = impl->decryption.get();
  impl->public_key.resize(olm_pk_key_length());
  if (olm_pk_key_from_private(decryption, impl->public_key.data(), impl->public_key.size(), private_key.data(),
                              private_key.size()) == olm_error())
    return olm_failure("loading a backup key", olm_pk_decryption_last_error(decryption));
  return PkDecryption(std::move(impl));
}

// The reference points into `Impl`, so it survives a move of this object but not its destruction.
const std::string& PkDecryption::public_key() const {
  return impl_->public_key;
}

// Returns the raw bytes that `from_private_key` accepts, for storing. Wiping this copy is left to
// the caller.
Result<Bytes> PkDecryption::private_key() const {
  OlmPkDecryption* decryption = impl_->decryption.get();
  Bytes key(olm_pk_private_key_length());
  if (olm_pk_get_private_key(decryption, key.data(), key.size()) == olm_error())
    return olm_failure("reading the backup private key", olm_pk_decryption_last_error(decryption));
  return key;
}

Result<std::string> PkDecryption::decrypt(const PkMessage& message) {
  OlmPkDecryption* decryption = impl_->decryption.get();
  auto checked = check_message(message);
  if (!checked) return std::move(checked).context("decrypting from the key backup").error();
  // libolm decodes the ciphertext in place, hence the copy. The key and MAC are only read and can
  // be passed directly.
  SecretBytes ciphertext(message.ciphertext);
  // This bound follows from the ciphertext's length alone, so no second copy is spent on asking
  // for it. The real plaintext is shorter because the padding comes off.
  SecretBytes plaintext(olm_pk_max_plaintext_length(decryption, ciphertext.size()));
  const std::size_t length =
      olm_pk_decrypt(decryption, message.ephemeral_key.data(), message.ephemeral_key.size(), message.mac.data(),
                     message.mac.size(), ciphertext.data(), ciphertext.size(), plaintext.data(), plaintext.size());
  if (length == olm_error())
    return olm_failure("decrypting from the key backup", olm_pk_decryption_last_error(decryption));
  return plaintext.text(length);
}

}  // namespace zirk::matrix::crypto
