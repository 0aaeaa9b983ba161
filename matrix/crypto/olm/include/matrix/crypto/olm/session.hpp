#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

// One Olm session: a double ratchet between this device and one other, used for to-device messages.
namespace zirk::matrix::crypto {

class Account;

// The message types of `m.olm.v1.curve25519-aes-sha2`, with the numbers they have on the wire.
enum class OlmMessageType { pre_key = 0, normal = 1 };

struct OlmMessage {
  OlmMessageType type = OlmMessageType::pre_key;
  // Base64 ciphertext as it goes on the wire.
  std::string body;
};

class Session {
 public:
  // A session to a device from its identity key and one of its claimed one-time (or fallback) keys.
  static Result<Session> create_outbound(const Account& account, std::string_view their_identity_key,
                                         std::string_view their_one_time_key);
  // A session started by the pre-key message a device with `their_identity_key` sent; a message from any other
  // identity key is refused. The caller decrypts the message with the new session and then removes the used
  // one-time key from the account.
  static Result<Session> create_inbound(Account& account, std::string_view their_identity_key,
                                        std::string_view pre_key_message);
  static Result<Session> unpickle(std::string_view pickle, ByteView key);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  Result<std::string> session_id() const;
  // Whether a pre-key message from `their_identity_key` belongs to this session, so that it is decrypted here
  // instead of starting a new session.
  Result<bool> matches_inbound(std::string_view their_identity_key, std::string_view pre_key_message) const;

  Result<OlmMessage> encrypt(std::string_view plaintext);
  Result<std::string> decrypt(const OlmMessage& message);

  Result<std::string> pickle(ByteView key) const;

 private:
  friend class Account;
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zirk::matrix::crypto
