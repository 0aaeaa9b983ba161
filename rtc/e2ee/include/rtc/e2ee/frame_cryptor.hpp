#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "rtc/e2ee/key_provider.hpp"

// End-to-end encryption of encoded media frames in LiveKit's frame format, between encoder and packetiser on the
// sending side and between depacketiser and decoder on the receiving side. An encrypted frame is
//
//   clear header | AES-128-GCM ciphertext and 16-byte tag | IV (12 bytes) | IV length (12) | key index
//
// The clear header stays readable for the media server and the depacketiser: the Opus TOC byte (1 byte), the VP8
// frame tag and, for a key frame, its start code and size (10 bytes of a key frame, 3 of a delta frame). It is
// authenticated as additional data. Empty frames (Opus silence) pass through unencrypted, as LiveKit's clients do.
//
// Threading: FrameEncryptor and FrameDecryptor keep no state of their own beyond the shared KeyProvider, so one
// instance may serve several media threads at once.
namespace zirk::rtc::e2ee {

enum class FrameCodec { opus, vp8 };

// The largest frame either side accepts, clear header and trailer included: far above any 4K key frame.
inline constexpr std::size_t max_frame_size = 16 * 1024 * 1024;

enum class FrameError {
  // No key for this participant at this index (the media key has not arrived yet).
  missing_key,
  // The frame is too short for its header and trailer, or the trailer's IV length is not 12.
  bad_trailer,
  // No key of the slot, nor any ratchet step within the window, authenticates the frame.
  authentication_failed,
  // The trailer names a key slot outside the ring.
  key_index_out_of_range,
  // Larger than max_frame_size.
  frame_too_large,
  // What the sender was given is not a frame of its codec: shorter than its clear header, or a VP8 frame whose tag
  // disagrees with the key frame flag.
  invalid_frame,
};

struct FrameFailure {
  FrameError kind;
  // For logs: says what went wrong, never key material.
  std::string message;
};

// The encrypted or decrypted frame, or why there is none.
class [[nodiscard]] FrameResult {
 public:
  FrameResult(Bytes frame) : state_(std::move(frame)) {}
  FrameResult(FrameFailure failure) : state_(std::move(failure)) {}

  bool has_frame() const { return state_.index() == 0; }
  explicit operator bool() const { return has_frame(); }
  // Only when has_frame().
  Bytes& frame() { return std::get<0>(state_); }
  const Bytes& frame() const { return std::get<0>(state_); }
  // Only when !has_frame().
  const FrameFailure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<Bytes, FrameFailure> state_;
};

// Encrypts the frames of one local participant with its current key.
class FrameEncryptor {
 public:
  FrameEncryptor(std::shared_ptr<KeyProvider> keys, std::string identity)
      : keys_(std::move(keys)), identity_(std::move(identity)) {}

  // `key_frame` matters for VP8 only and must match the frame tag's key frame bit, as an encoder's output does.
  // Each frame gets a fresh random IV: no two frames under one key share one, whichever track or thread sent them.
  FrameResult encrypt(FrameCodec codec, bool key_frame, ByteView frame) const;

 private:
  std::shared_ptr<KeyProvider> keys_;
  std::string identity_;
};

// Decrypts the frames of remote participants with the keys they sent. When a frame does not authenticate under
// its slot's key, the key is ratcheted forward up to the ratchet window; a step that works replaces the slot's key.
// The first failing frame under a key pays for the ratchet derivations (with PBKDF2, about a second of one core for
// a window of 16); later ones reuse them.
class FrameDecryptor {
 public:
  explicit FrameDecryptor(std::shared_ptr<KeyProvider> keys) : keys_(std::move(keys)) {}

  // Whether a VP8 frame is a key frame is read from its clear frame tag, as the depacketiser does.
  FrameResult decrypt(std::string_view identity, FrameCodec codec, ByteView frame) const;

 private:
  std::shared_ptr<KeyProvider> keys_;
};

}  // namespace zirk::rtc::e2ee
