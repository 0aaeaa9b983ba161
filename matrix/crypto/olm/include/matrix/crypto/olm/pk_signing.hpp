#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

// A lone Ed25519 key pair made from a 32-byte seed, as cross-signing keys are (master, self-signing, user-signing).
namespace zirk::matrix::crypto {

class PkSigning {
 public:
  // A new key from the system's secure random generator.
  static Result<PkSigning> generate();
  // The key pair of a 32-byte seed, as kept in the store or in secret storage.
  static Result<PkSigning> from_seed(ByteView seed);

  PkSigning(PkSigning&&) noexcept;
  PkSigning& operator=(PkSigning&&) noexcept;
  ~PkSigning();

  // Unpadded base64.
  const std::string& public_key() const;
  // The 32-byte seed. The caller wipes it when done.
  Bytes seed() const;
  // Unpadded base64.
  Result<std::string> sign(std::string_view message) const;

 private:
  struct Impl;
  explicit PkSigning(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zirk::matrix::crypto
