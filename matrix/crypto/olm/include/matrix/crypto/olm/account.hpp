#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

// A device's long-term Olm identity. The wrappers in this folder are the only code that knows libolm exists: the
// rest of the crypto code uses these types, so libolm can be replaced without touching it.
namespace zirk::matrix::crypto {

class Session;

// A device's public identity keys, unpadded base64.
struct IdentityKeys {
  std::string curve25519;
  std::string ed25519;
};

// A public Curve25519 one-time or fallback key and the id it is uploaded under (without the "curve25519:" part).
struct OneTimeKey {
  std::string key_id;
  std::string public_key;
  bool operator==(const OneTimeKey&) const = default;
};

class Account {
 public:
  // A new identity from the system's secure random generator.
  static Result<Account> create();
  // An account saved by `pickle` under the same key.
  static Result<Account> unpickle(std::string_view pickle, ByteView key);

  Account(Account&&) noexcept;
  Account& operator=(Account&&) noexcept;
  ~Account();

  Result<IdentityKeys> identity_keys() const;
  // The Ed25519 signature of `message`, unpadded base64.
  Result<std::string> sign(std::string_view message) const;

  // How many one-time keys the account can hold; uploading more than half of it risks losing keys still claimed.
  std::size_t max_one_time_keys() const;
  Status generate_one_time_keys(std::size_t count);
  // One-time keys not yet marked as published.
  Result<std::vector<OneTimeKey>> one_time_keys() const;
  // Marks the current one-time keys and fallback key as uploaded, so they are not offered again.
  void mark_keys_as_published();
  Status generate_fallback_key();
  // The fallback key when it has not been published yet.
  Result<std::optional<OneTimeKey>> unpublished_fallback_key() const;
  // Drops the one-time key a new inbound session used, so nobody else can start a session with it.
  Status remove_one_time_keys(const Session& session);

  // The account encrypted under `key` (which must not be empty), as base64 text.
  Result<std::string> pickle(ByteView key) const;

 private:
  friend class Session;
  struct Impl;
  explicit Account(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zirk::matrix::crypto
