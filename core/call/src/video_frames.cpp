/*
 * Keeps the newest frame of each key in a map behind one mutex. A frame is checked before the lock
 * is taken, so a refused one changes nothing and holds up no reader.
 */
#include "core/call/video_frames.hpp"

#include <utility>

namespace zirk::core {

std::uint64_t i420_size(std::uint32_t width, std::uint32_t height) {
  // Widened before adding, since 0xFFFFFFFF + 1 would wrap to 0 in 32 bits. A 5 x 3 frame takes 15
  // + 2 * 3 * 2 = 27 bytes.
  const std::uint64_t chroma_width = (std::uint64_t{width} + 1) >> 1;
  const std::uint64_t chroma_height = (std::uint64_t{height} + 1) >> 1;
  return std::uint64_t{width} * height + 2 * chroma_width * chroma_height;
}

Result<std::uint64_t> VideoFrameStore::store(std::string_view key, std::uint32_t width, std::uint32_t height,
                                             std::shared_ptr<const std::string> data) {
  if (width == 0 || height == 0) return Error("a video frame has no pixels");
  if (!data || data->size() != i420_size(width, height)) return Error("a video frame's planes do not match its size");
  std::lock_guard lock(mutex_);
  auto it = frames_.find(key);
  if (it == frames_.end()) it = frames_.emplace(std::string(key), VideoFrame{}).first;
  VideoFrame& frame = it->second;
  // The old `seq` is read before the assignment replaces it; a new key starts at 0, so its first
  // frame is number 1.
  frame = VideoFrame{frame.seq + 1, std::move(data), width, height};
  return frame.seq;
}

void VideoFrameStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = frames_.find(key); it != frames_.end()) frames_.erase(it);
}

std::optional<VideoFrame> VideoFrameStore::latest(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = frames_.find(key);
  if (it == frames_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zirk::core
