#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

// Megolm sessions: one sender encrypts a room's messages, every receiver holds the matching inbound session.
namespace zirk::matrix::crypto {

class OutboundGroupSession {
 public:
  static Result<OutboundGroupSession> create();
  static Result<OutboundGroupSession> unpickle(std::string_view pickle, ByteView key);

  OutboundGroupSession(OutboundGroupSession&&) noexcept;
  OutboundGroupSession& operator=(OutboundGroupSession&&) noexcept;
  ~OutboundGroupSession();

  Result<std::string> session_id() const;
  // The key receivers need to decrypt from the current message index on (shared in `m.room_key`).
  Result<std::string> session_key() const;
  // The index the next message will have: also how many messages the session has encrypted.
  std::uint32_t message_index() const;
  // Base64 ciphertext of the next message.
  Result<std::string> encrypt(std::string_view plaintext);

  Result<std::string> pickle(ByteView key) const;

 private:
  struct Impl;
  explicit OutboundGroupSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct GroupPlaintext {
  std::string plaintext;
  // The message's index in its session; the caller refuses a second, different event at an index already seen.
  std::uint32_t message_index = 0;
};

class InboundGroupSession {
 public:
  // From the session key an `m.room_key` carries (signed by the sender).
  static Result<InboundGroupSession> create(std::string_view session_key);
  // From a key exported by `export_at` (forwarded keys, key backup, key export files).
  static Result<InboundGroupSession> import(std::string_view exported_key);
  static Result<InboundGroupSession> unpickle(std::string_view pickle, ByteView key);

  InboundGroupSession(InboundGroupSession&&) noexcept;
  InboundGroupSession& operator=(InboundGroupSession&&) noexcept;
  ~InboundGroupSession();

  Result<std::string> session_id() const;
  // The lowest message index this session can decrypt.
  std::uint32_t first_known_index() const;
  Result<GroupPlaintext> decrypt(std::string_view ciphertext);
  // The session as it was at `message_index` (not below the first known index), for sharing with others.
  Result<std::string> export_at(std::uint32_t message_index) const;

  Result<std::string> pickle(ByteView key) const;

 private:
  struct Impl;
  explicit InboundGroupSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zirk::matrix::crypto
