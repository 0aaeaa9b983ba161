#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "rtc/e2ee/frame_cryptor.hpp"

namespace {

using namespace zirk;
using namespace zirk::rtc::e2ee;

constexpr const char* sender = "@alice:x:DEVICE";

// Fresh keys for every input, so a ratchet that one input caused does not change what the next one meets. HKDF and a
// small ratchet window keep each run fast; the parsing does not depend on either.
std::shared_ptr<KeyProvider> make_keys() {
  KeyProviderOptions options;
  options.key_derivation = KeyDerivation::hkdf;
  options.ratchet_window_size = 2;
  auto keys = KeyProvider::create(options);
  if (!keys) std::abort();
  const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (int index : {0, 1, 15}) {
    if (!(*keys)->set_key(sender, index, key)) std::abort();
  }
  return *keys;
}

}  // namespace

// The first byte picks the codec, the rest is the frame. Whatever it holds, decryption ends in a frame or a typed
// failure; a frame that decrypts must re-encrypt and decrypt to itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto keys = make_keys();
  const FrameCodec codec = data[0] & 1 ? FrameCodec::vp8 : FrameCodec::opus;
  const ByteView frame(data + 1, size - 1);
  const FrameDecryptor decryptor(keys);
  auto result = decryptor.decrypt(sender, codec, frame);
  if (!result || result.frame().empty()) return 0;
  const bool key_frame = codec == FrameCodec::vp8 && (result.frame()[0] & 1) == 0;
  auto again = FrameEncryptor(keys, sender).encrypt(codec, key_frame, result.frame());
  if (!again) std::abort();
  auto back = decryptor.decrypt(sender, codec, again.frame());
  if (!back || back.frame() != result.frame()) std::abort();
  return 0;
}
