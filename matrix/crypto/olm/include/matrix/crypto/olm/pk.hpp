#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

// Curve25519 public-key encryption as key backup (`m.megolm_backup.v1.curve25519-aes-sha2`) uses it.
//
// libolm computes the MAC of this scheme over an empty string instead of over the ciphertext. Backups written by
// every client carry that MAC, so a replacement for libolm must compute and check it the same way.
namespace zirk::matrix::crypto {

// One encrypted payload: the `session_data` fields of a backed-up room key, unpadded base64.
struct PkMessage {
  std::string ciphertext;
  std::string mac;
  std::string ephemeral_key;
};

class PkEncryption {
 public:
  // Encrypts to the backup's public key (its `auth_data.public_key`).
  static Result<PkEncryption> create(std::string_view recipient_public_key);

  PkEncryption(PkEncryption&&) noexcept;
  PkEncryption& operator=(PkEncryption&&) noexcept;
  ~PkEncryption();

  Result<PkMessage> encrypt(std::string_view plaintext);

 private:
  struct Impl;
  explicit PkEncryption(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class PkDecryption {
 public:
  // A new key pair from the system's secure random generator.
  static Result<PkDecryption> generate();
  // The key pair of a 32-byte private key (the backup key a recovery key or secret storage holds).
  static Result<PkDecryption> from_private_key(ByteView private_key);

  PkDecryption(PkDecryption&&) noexcept;
  PkDecryption& operator=(PkDecryption&&) noexcept;
  ~PkDecryption();

  // Unpadded base64.
  const std::string& public_key() const;
  // The 32-byte private key, to keep in secret storage. The caller wipes it when done.
  Result<Bytes> private_key() const;
  Result<std::string> decrypt(const PkMessage& message);

 private:
  struct Impl;
  explicit PkDecryption(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zirk::matrix::crypto
