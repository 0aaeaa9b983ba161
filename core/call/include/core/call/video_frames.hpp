#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zirk::core {

// One decoded video frame in I420: the Y plane of width x height bytes, then the U and V planes of
// ((width + 1) >> 1) x ((height + 1) >> 1) bytes each, rows without padding.
struct VideoFrame {
  // Counted per video key from 1, so that a reader can tell whether it already has this frame.
  std::uint64_t seq = 0;
  // Never changed once stored, so readers share it instead of copying it under the lock.
  std::shared_ptr<const std::string> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The number of bytes of an I420 frame of this size.
std::uint64_t i420_size(std::uint32_t width, std::uint32_t height);

// The newest frame of each video of a call, by video key (a participant's identity for its camera, the identity
// followed by "#screen" for its screen share). The call's media threads store frames while the main thread reads
// them.
class VideoFrameStore {
 public:
  // Replaces the key's frame with this one and gives its sequence number. Fails, storing nothing, when `data` is
  // not exactly one I420 frame of this size or the size is zero.
  Result<std::uint64_t> store(std::string_view key, std::uint32_t width, std::uint32_t height,
                              std::shared_ptr<const std::string> data);
  // Forgets the key's frame and its numbering when its track ends: the next frame stored under the key is number 1
  // again.
  void remove(std::string_view key);
  // A copy of the key's newest frame, its data shared; none when the key has no frame.
  std::optional<VideoFrame> latest(std::string_view key) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, VideoFrame, std::less<>> frames_;
};

}  // namespace zirk::core
