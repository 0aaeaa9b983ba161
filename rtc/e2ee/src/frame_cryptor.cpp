/*
 * Seals outgoing media frames and opens incoming ones, taking keys from the shared provider. Both
 * directions derive the clear header's length from the codec and the key frame bit, so they split
 * a frame at the same byte. The receiver checks sizes and trailer before it looks up a key, then
 * tries that key and its ratchet successors in order. Its outcome goes back to the provider, which
 * resets or raises the slot's failure count or moves the slot to the successor that worked.
 */
#include "rtc/e2ee/frame_cryptor.hpp"

#include <algorithm>
#include <string>

#include "base/random.hpp"
#include "primitives.hpp"

namespace zirk::rtc::e2ee {
namespace {

using detail::iv_size;
using detail::tag_size;

// IV, its length and the key index follow the ciphertext and its tag.
constexpr std::size_t trailer_size = iv_size + 2;
// What encryption adds to a frame: a 16-byte tag, a 12-byte IV and two single bytes, 30 in all.
constexpr std::size_t overhead = tag_size + trailer_size;

// The bytes left in the clear: the Opus TOC byte; the VP8 frame tag, and for a key frame also its start code and
// dimensions, so the media server can still tell key frames and the decoder can still parse the header.
std::size_t clear_header_size(FrameCodec codec, bool key_frame) {
  if (codec == FrameCodec::opus) return 1;
  return key_frame ? 10 : 3;
}

// The VP8 frame tag's lowest bit is clear for key frames.
bool vp8_key_frame(std::uint8_t first_byte) {
  return (first_byte & 1) == 0;
}

FrameFailure failure(FrameError kind, std::string message) {
  return FrameFailure{kind, std::move(message)};
}

}  // namespace

FrameResult FrameEncryptor::encrypt(FrameCodec codec, bool key_frame, ByteView frame) const {
  if (frame.empty()) return Bytes{};
  // The overhead is taken off the limit rather than added to the size, so the sum cannot overflow
  // and the sealed frame still fits the receiver's limit.
  if (frame.size() > max_frame_size - overhead) {
    return failure(FrameError::frame_too_large, "a frame of " + std::to_string(frame.size()) + " bytes is too large");
  }
  // The receiver has only the tag bit to go by. If the flag disagreed, one side would use a
  // 10-byte header and the other 3, and authentication would fail.
  if (codec == FrameCodec::vp8 && vp8_key_frame(frame[0]) != key_frame) {
    return failure(FrameError::invalid_frame, "the VP8 frame tag disagrees with the key frame flag");
  }
  const std::size_t header = clear_header_size(codec, key_frame);
  if (frame.size() < header) {
    return failure(FrameError::invalid_frame,
                   "a frame of " + std::to_string(frame.size()) + " bytes is shorter than its clear header");
  }
  auto current = keys_->current_key(identity_);
  if (!current) return failure(FrameError::missing_key, current.error().chain_text());

  const Bytes iv = random::bytes(iv_size);
  Bytes out(frame.size() + overhead);
  std::copy_n(frame.begin(), header, out.begin());
  const ByteView clear = frame.first(header);
  // The sealed part holds ciphertext and tag. A VP8 delta frame of 100 bytes has 3 clear bytes, 97
  // + 16 = 113 sealed bytes and a trailer from offset 116, which makes 130 bytes.
  const std::span<std::uint8_t> sealed(out.data() + header, frame.size() - header + tag_size);
  if (auto sealing = detail::seal(current->key->aes_key(), iv, clear, frame.subspan(header), sealed); !sealing) {
    return failure(FrameError::invalid_frame, sealing.error().chain_text());
  }
  auto trailer = out.begin() + static_cast<std::ptrdiff_t>(header + sealed.size());
  trailer = std::copy(iv.begin(), iv.end(), trailer);
  *trailer++ = static_cast<std::uint8_t>(iv_size);
  *trailer = static_cast<std::uint8_t>(current->index);
  return out;
}

FrameResult FrameDecryptor::decrypt(std::string_view identity, FrameCodec codec, ByteView frame) const {
  if (frame.empty()) return Bytes{};
  if (frame.size() > max_frame_size) {
    return failure(FrameError::frame_too_large, "a frame of " + std::to_string(frame.size()) + " bytes is too large");
  }
  // The last two bytes are read next, so both must exist.
  if (frame.size() < 2) return failure(FrameError::bad_trailer, "the frame has no trailer");
  const int key_index = frame.back();
  // The index comes from one unsigned byte, so it cannot be negative and only the upper bound
  // needs a check.
  if (key_index >= keys_->options().key_ring_size) {
    return failure(FrameError::key_index_out_of_range,
                   "key index " + std::to_string(key_index) + " is outside the key ring");
  }
  if (frame[frame.size() - 2] != iv_size) {
    return failure(FrameError::bad_trailer,
                   "the trailer gives an IV length of " + std::to_string(frame[frame.size() - 2]) + ", not 12");
  }
  const std::size_t header = clear_header_size(codec, codec == FrameCodec::vp8 && vp8_key_frame(frame[0]));
  // Keeps the unsigned subtractions below from wrapping around. The shortest VP8 delta frame that
  // passes is 3 + 30 = 33 bytes, with an empty ciphertext.
  if (frame.size() < header + overhead) {
    return failure(FrameError::bad_trailer, "a frame of " + std::to_string(frame.size()) +
                                                " bytes is too short for its header, tag and trailer");
  }
  // Asked before any decryption, so a slot that was given up costs no further ratchet derivations.
  if (keys_->key_given_up(identity, key_index)) {
    return failure(FrameError::authentication_failed,
                   "the key at index " + std::to_string(key_index) + " failed too many frames");
  }
  // Holding the shared pointer keeps this key alive if another thread replaces the slot, and later
  // tells the provider which key the ratchet started from.
  const auto key = keys_->key_at(identity, key_index);
  if (!key) {
    return failure(FrameError::missing_key,
                   "no key of " + std::string(identity) + " at index " + std::to_string(key_index));
  }

  const ByteView clear = frame.first(header);
  // For the 130-byte frame above, 130 - 3 - 14 leaves the 113 bytes of ciphertext and tag, and the
  // output is 100 bytes again.
  const ByteView sealed = frame.subspan(header, frame.size() - header - trailer_size);
  const ByteView iv = frame.subspan(frame.size() - trailer_size, iv_size);
  Bytes out(frame.size() - overhead);
  std::copy_n(frame.begin(), header, out.begin());
  const std::span<std::uint8_t> plaintext(out.data() + header, out.size() - header);
  if (detail::open(key->aes_key(), iv, clear, sealed, plaintext)) {
    keys_->decryption_succeeded(identity, key_index);
    return out;
  }
  // The sender may have ratcheted its key since: try the steps ahead of ours.
  for (int step = 1; step <= keys_->options().ratchet_window_size; ++step) {
    auto next = key->successor(step, keys_->options());
    // A failed derivation ends the search without counting against the slot.
    if (!next) return failure(FrameError::authentication_failed, next.error().chain_text());
    if (detail::open((*next)->aes_key(), iv, clear, sealed, plaintext)) {
      // Passes the key first looked up, not the previous step, since the provider compares it with
      // what the slot holds now.
      keys_->ratcheted_on_receipt(identity, key_index, key, std::move(*next));
      return out;
    }
  }
  // Counts once per frame, however many steps were tried: with a window of 2, three failed
  // attempts add one failure.
  keys_->decryption_failed(identity, key_index);
  return failure(FrameError::authentication_failed, "no key of " + std::string(identity) + " at index " +
                                                        std::to_string(key_index) +
                                                        " or within the ratchet window authenticates the frame");
}

}  // namespace zirk::rtc::e2ee
