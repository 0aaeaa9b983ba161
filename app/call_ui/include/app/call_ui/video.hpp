#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/call/video_frames.hpp"
#include "reactive/request.hpp"

namespace zirk::app::call_ui {

// The first 12 bytes of a frame reply, each field unsigned 32-bit little-endian; the frame's I420 planes follow.
struct FrameHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The low 32 bits of the frame's sequence number.
  std::uint32_t seq = 0;

  static constexpr std::size_t size = 12;
  void write_to(std::string& out) const;
};

// The newest frame of a video key in the joined call; none without a call or without a frame for the key. The
// workspace binds it to its `active_call` signal, read at every request.
using FrameSource = std::function<std::optional<core::VideoFrame>(std::string_view key)>;

// The sequence number the page drew last, from a query "s=<n>": 0 unless the whole rest of the query is an unsigned
// 64-bit decimal (an optional "+" first).
std::uint64_t page_seq(std::optional<std::string_view> query);

// Answers "/zirk-video/<key>?s=<n>" before it returns: 204 with nothing when there is no frame or the page has it
// already, else 200 with the frame header and the planes.
reactive::RequestHandler serve_video(FrameSource frames);

}  // namespace zirk::app::call_ui
