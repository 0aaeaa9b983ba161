#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "matrix/media/encrypted_file.hpp"

// Encryption of attachments for encrypted rooms: AES-256-CTR under a fresh key and counter block per file, with
// the SHA-256 of the ciphertext so a recipient can tell that the server handed back the bytes that were sent.
namespace zirk::matrix::media {

struct EncryptedAttachment {
  Bytes ciphertext;
  AttachmentSecrets secrets;
};

// Encrypts a whole file held in memory under a fresh key and counter block.
Result<EncryptedAttachment> encrypt_attachment(ByteView plaintext);

// Checks the ciphertext against the hash in `file` and only then decrypts it. On a mismatch nothing is decrypted
// and the error is "attachment hash mismatch".
Result<Bytes> decrypt_attachment(ByteView ciphertext, const EncryptedFile& file);

// Encrypts a file chunk by chunk, so that a large file is never held whole in memory: feed every chunk in order,
// then take the secrets, which include the hash of all the ciphertext produced.
class AttachmentEncryptor {
 public:
  // Draws a fresh random key and the random upper half of the counter block; the lower half, the block counter,
  // starts at zero.
  static Result<AttachmentEncryptor> create();

  AttachmentEncryptor(AttachmentEncryptor&&) noexcept;
  AttachmentEncryptor& operator=(AttachmentEncryptor&&) noexcept;
  ~AttachmentEncryptor();

  // Writes the ciphertext of `plaintext` to `ciphertext`, which has the same size and may be the same memory.
  // Chunks may have any size; block boundaries need not line up with them.
  Status encrypt(ByteView plaintext, std::span<std::uint8_t> ciphertext);

  // The key, counter block and hash of the ciphertext written so far. Ends the encryptor's use.
  Result<AttachmentSecrets> finish();

 private:
  struct State;
  explicit AttachmentEncryptor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Decrypts a file chunk by chunk in two passes over the same ciphertext, because no plaintext may be used before
// the whole ciphertext is known to match its hash: the first pass hashes every chunk, `verify` compares, and only
// then does the second pass decrypt. The second pass must read the very bytes the first one hashed (a file the
// caller holds, not a second download).
class AttachmentDecryptor {
 public:
  static Result<AttachmentDecryptor> create(const EncryptedFile& file);

  AttachmentDecryptor(AttachmentDecryptor&&) noexcept;
  AttachmentDecryptor& operator=(AttachmentDecryptor&&) noexcept;
  ~AttachmentDecryptor();

  // First pass: every chunk of the ciphertext, in order.
  Status hash(ByteView ciphertext);
  // Ends the first pass: "attachment hash mismatch" when the ciphertext is not the one described.
  Status verify();
  // Second pass, only after a successful `verify`: writes the plaintext of the next chunk to `plaintext`, which
  // has the same size and may be the same memory.
  Status decrypt(ByteView ciphertext, std::span<std::uint8_t> plaintext);

 private:
  struct State;
  explicit AttachmentDecryptor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zirk::matrix::media
