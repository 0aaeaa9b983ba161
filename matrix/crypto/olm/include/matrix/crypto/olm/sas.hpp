#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

// The key agreement behind SAS verification (`m.sas.v1`): an ephemeral Curve25519 key pair per verification.
namespace zirk::matrix::crypto {

class Sas {
 public:
  static Result<Sas> create();

  Sas(Sas&&) noexcept;
  Sas& operator=(Sas&&) noexcept;
  ~Sas();

  // Our ephemeral public key, unpadded base64, sent in `m.key.verification.key`.
  Result<std::string> public_key() const;
  Status set_their_key(std::string_view their_public_key);
  // `count` bytes derived from the shared secret with `info`, for the emoji and decimal codes.
  Result<Bytes> generate_bytes(std::string_view info, std::size_t count) const;
  // The MAC of `input` under a key derived with `info`, by the `hkdf-hmac-sha256.v2` method, unpadded base64.
  Result<std::string> calculate_mac(std::string_view input, std::string_view info) const;

 private:
  struct Impl;
  explicit Sas(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zirk::matrix::crypto
