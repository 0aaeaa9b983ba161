#pragma once

#include <optional>
#include <string>

#include "matrix/crypto/machine/requests.hpp"

// Trust from cross-signing: each user's identity (master, self-signing and user-signing keys, their chain checked),
// first-seen pinning of master keys, and what that makes of a device.
namespace zirk::matrix::crypto {

// What this client decided about a device, apart from its signatures.
enum class LocalTrust { unset, verified, blocked };

// How far a device is trusted.
struct DeviceTrust {
  LocalTrust local = LocalTrust::unset;
  // The device's keys carry a valid signature of its owner's self-signing key.
  bool signed_by_owner = false;
  // The owner's identity is verified: our own identity that we hold the keys of (or that our device signed), or
  // another user's that our user-signing key signed.
  bool owner_verified = false;

  // Verified here, or cross-signed by an owner we verified; a blocked device never is.
  bool is_verified() const {
    return local == LocalTrust::verified || (local == LocalTrust::unset && signed_by_owner && owner_verified);
  }
};

// A user's cross-signing identity as the server last gave it, after its checks.
struct UserIdentity {
  std::string user_id;
  std::string master_key;
  std::optional<std::string> self_signing_key;
  // Only for our own user.
  std::optional<std::string> user_signing_key;
  bool verified = false;
  // The master key is the one first seen for this user (or the one last approved with pin_identity).
  bool pinned = true;
  // The identity was verified once; with `verified` false now, its master key changed since.
  bool was_verified = false;
};

// Something about a user's identity that the user should be told of.
struct IdentityChange {
  enum class Kind {
    // The master key differs from the pinned one.
    master_key_changed,
    // A device that its owner's self-signing key did not sign appeared for a verified user.
    unsigned_device,
  };
  Kind kind = Kind::master_key_changed;
  std::string user_id;
  // The device, for unsigned_device.
  std::optional<std::string> device_id;
  // Whether the identity had been verified, which makes the change a violation rather than news.
  bool was_verified = false;
};

// What bootstrap_cross_signing asks to send: the public keys (under user-interactive authentication), then the
// signatures of our device by the self-signing key and of the master key by our device.
struct CrossSigningUpload {
  OutgoingRequest keys;
  OutgoingRequest signatures;
};

}  // namespace zirk::matrix::crypto
