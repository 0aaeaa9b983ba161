/*
 * Encrypts and decrypts attachments with AES-256-CTR and ties the ciphertext to a SHA-256 digest,
 * using OpenSSL contexts that carry their position from chunk to chunk. The encryptor turns each
 * chunk into ciphertext, hashes that output, and gives up key, counter block and digest at the
 * end. The decryptor takes the ciphertext twice: it hashes it, compares the digest, and only then
 * applies the key stream. Each keeps its progress in a heap-allocated state that refuses calls
 * made out of order. The whole-buffer functions at the end drive these same classes with a single
 * chunk.
 */
#include "matrix/media/attachment.hpp"

#include <algorithm>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/random.hpp"
#include "base/try.hpp"

namespace zirk::matrix::media {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The AES-256-CTR key stream. CTR encryption and decryption are the same operation.
class KeyStream {
 public:
  static Result<KeyStream> create(const AttachmentSecrets& secrets) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    // OpenSSL copies the key and counter block into the context, so `secrets` need not outlive
    // this call.
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, secrets.key.data(), secrets.iv.data()) != 1) {
      return Error("cannot set up AES-256-CTR");
    }
    return KeyStream(std::move(context));
  }

  // The context remembers how much of the key stream is used, so chunks must come in file order. A
  // 5-byte chunk followed by an 11-byte one uses up exactly one 16-byte block. An error can leave
  // part of `output` written.
  Status apply(ByteView input, std::span<std::uint8_t> output) {
    if (input.size() != output.size()) return Error("output size differs from input size");
    // EVP counts in int; feed large chunks in pieces it can take.
    constexpr std::size_t piece = std::size_t{1} << 30;
    // A 2.5 GiB chunk takes three rounds: 1 GiB, 1 GiB and 0.5 GiB. Empty input takes none and
    // succeeds.
    for (std::size_t done = 0; done < input.size(); done += piece) {
      const int length = static_cast<int>(std::min(piece, input.size() - done));
      int written = 0;
      if (EVP_EncryptUpdate(context_.get(), output.data() + done, &written, input.data() + done, length) != 1 ||
          written != length) {
        return Error("AES-256-CTR failed");
      }
    }
    return {};
  }

 private:
  explicit KeyStream(std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context) : context_(std::move(context)) {}
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context_;
};

class Sha256 {
 public:
  static Result<Sha256> create() {
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
      return Error("cannot set up SHA-256");
    }
    return Sha256(std::move(context));
  }

  Status update(ByteView bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) return Error("SHA-256 failed");
    return {};
  }

  // Finalizing ends the digest: the context takes no more data after this, so callers guard
  // against a second call.
  Result<std::array<std::uint8_t, 32>> finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size()) {
      return Error("SHA-256 failed");
    }
    return digest;
  }

 private:
  explicit Sha256(std::unique_ptr<EVP_MD_CTX, DigestContextFree> context) : context_(std::move(context)) {}
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context_;
};

}  // namespace

// `secrets.sha256` stays zero here; `finish` puts the digest into the copy it returns.
struct AttachmentEncryptor::State {
  AttachmentSecrets secrets;
  KeyStream stream;
  Sha256 hash;
  bool finished = false;
};

AttachmentEncryptor::AttachmentEncryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
AttachmentEncryptor::AttachmentEncryptor(AttachmentEncryptor&&) noexcept = default;
AttachmentEncryptor& AttachmentEncryptor::operator=(AttachmentEncryptor&&) noexcept = default;
AttachmentEncryptor::~AttachmentEncryptor() = default;

Result<AttachmentEncryptor> AttachmentEncryptor::create() {
  AttachmentSecrets secrets;
  const Bytes key = random::bytes(secrets.key.size());
  // Eight random bytes fill `iv[0]` to `iv[7]`; the other eight keep the zeros they were
  // initialized with. Counting blocks in those 64 bits keeps the counter from carrying into the
  // random half at any practical file size.
  const Bytes nonce = random::bytes(secrets.iv.size() / 2);
  std::ranges::copy(key, secrets.key.begin());
  std::ranges::copy(nonce, secrets.iv.begin());
  auto stream = ZIRK_TRY_CONTEXT("starting attachment encryption", KeyStream::create(secrets));
  auto hash = ZIRK_TRY_CONTEXT("starting attachment encryption", Sha256::create());
  return AttachmentEncryptor(std::make_unique<State>(State{secrets, std::move(stream), std::move(hash)}));
}

Status AttachmentEncryptor::encrypt(ByteView plaintext, std::span<std::uint8_t> ciphertext) {
  // A moved-from encryptor has a null `state_` and gets the same error as a finished one.
  if (!state_ || state_->finished) return Error("attachment encryption already finished");
  if (auto status = state_->stream.apply(plaintext, ciphertext); !status) {
    return std::move(status).context("encrypting an attachment");
  }
  // The hash covers the ciphertext, so it must follow the encryption. That order also holds when
  // both spans are the same memory, since the buffer then already contains ciphertext.
  return state_->hash.update(ciphertext).context("encrypting an attachment");
}

Result<AttachmentSecrets> AttachmentEncryptor::finish() {
  if (!state_ || state_->finished) return Error("attachment encryption already finished");
  // Set before the digest is taken, so that a failure there cannot be followed by another attempt
  // on a spent context.
  state_->finished = true;
  auto digest = ZIRK_TRY_CONTEXT("encrypting an attachment", state_->hash.finish());
  AttachmentSecrets secrets = state_->secrets;
  secrets.sha256 = digest;
  return secrets;
}

struct AttachmentDecryptor::State {
  AttachmentSecrets secrets;
  KeyStream stream;
  Sha256 hash;
  // Starts at `hashing`, and `verify` moves it once to `verified` or `failed`. Neither leads back,
  // so another check needs a new decryptor.
  enum class Phase { hashing, verified, failed } phase = Phase::hashing;
};

AttachmentDecryptor::AttachmentDecryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
AttachmentDecryptor::AttachmentDecryptor(AttachmentDecryptor&&) noexcept = default;
AttachmentDecryptor& AttachmentDecryptor::operator=(AttachmentDecryptor&&) noexcept = default;
AttachmentDecryptor::~AttachmentDecryptor() = default;

Result<AttachmentDecryptor> AttachmentDecryptor::create(const EncryptedFile& file) {
  auto stream = ZIRK_TRY_CONTEXT("starting attachment decryption", KeyStream::create(file.secrets));
  auto hash = ZIRK_TRY_CONTEXT("starting attachment decryption", Sha256::create());
  return AttachmentDecryptor(std::make_unique<State>(State{file.secrets, std::move(stream), std::move(hash)}));
}

Status AttachmentDecryptor::hash(ByteView ciphertext) {
  if (!state_ || state_->phase != State::Phase::hashing) return Error("attachment hash already checked");
  return state_->hash.update(ciphertext).context("checking an attachment");
}

Status AttachmentDecryptor::verify() {
  if (!state_ || state_->phase != State::Phase::hashing) return Error("attachment hash already checked");
  // Assume failure first: an early return from the digest step or a mismatch then leaves
  // decryption locked. Only a full match changes the phase to `verified`.
  state_->phase = State::Phase::failed;
  auto digest = ZIRK_TRY_CONTEXT("checking an attachment", state_->hash.finish());
  // Compares in time that does not depend on where the digests differ.
  if (CRYPTO_memcmp(digest.data(), state_->secrets.sha256.data(), digest.size()) != 0) {
    return Error("attachment hash mismatch");
  }
  state_->phase = State::Phase::verified;
  return {};
}

// The key stream has not moved during hashing, so the first chunk given here must be the start of
// the file. Chunk sizes may differ from those of the first pass.
Status AttachmentDecryptor::decrypt(ByteView ciphertext, std::span<std::uint8_t> plaintext) {
  if (!state_ || state_->phase != State::Phase::verified) {
    return Error("attachment not decrypted: its hash has not been verified");
  }
  return state_->stream.apply(ciphertext, plaintext).context("decrypting an attachment");
}

// Empty plaintext is valid: it gives empty ciphertext and the SHA-256 of no bytes.
Result<EncryptedAttachment> encrypt_attachment(ByteView plaintext) {
  auto encryptor = ZIRK_TRY(AttachmentEncryptor::create());
  EncryptedAttachment attachment;
  attachment.ciphertext.resize(plaintext.size());
  ZIRK_TRY(encryptor.encrypt(plaintext, attachment.ciphertext));
  auto secrets = ZIRK_TRY(encryptor.finish());
  attachment.secrets = secrets;
  return attachment;
}

Result<Bytes> decrypt_attachment(ByteView ciphertext, const EncryptedFile& file) {
  auto decryptor = ZIRK_TRY(AttachmentDecryptor::create(file));
  ZIRK_TRY(decryptor.hash(ciphertext));
  ZIRK_TRY(decryptor.verify());
  // The plaintext buffer is not even allocated until the hash has matched.
  Bytes plaintext(ciphertext.size());
  ZIRK_TRY(decryptor.decrypt(ciphertext, plaintext));
  return plaintext;
}

}  // namespace zirk::matrix::media
