/*
 * Answers a page's polling for video with the newest frame of a key, or with 204 when there is
 * nothing new to draw. The key comes from the path and the last drawn number from the query; the
 * frame source is asked again at each request.
 */
#include "app/call_ui/video.hpp"

#include <utility>

#include "app/call_ui/paths.hpp"

namespace zirk::app::call_ui {
namespace {

void put_u32_le(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((value >> shift) & 0xff));
}

}  // namespace

void FrameHeader::write_to(std::string& out) const {
  put_u32_le(out, width);
  put_u32_le(out, height);
  put_u32_le(out, seq);
}

std::uint64_t page_seq(std::optional<std::string_view> query) {
  if (!query || !query->starts_with("s=")) return 0;
  auto digits = query->substr(2);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: 18446744073709551615 is accepted, while one more
    // gives 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

reactive::RequestHandler serve_video(FrameSource frames) {
  return [frames = std::move(frames)](const reactive::Request& request, reactive::Responder responder) {
    const auto key = path_key(request.uri, "/zirk-video/");
    const auto seen = page_seq(uri_query(request.uri));
    const auto frame = frames(key);
    // Compares all 64 bits for equality, not order, so a frame with a lower number than the page's
    // is still sent.
    if (!frame || !frame->data || frame->seq == seen) {
      responder.respond({204, {}, {}});
      return;
    }
    std::string body;
    body.reserve(FrameHeader::size + frame->data->size());
    FrameHeader{frame->width, frame->height, static_cast<std::uint32_t>(frame->seq)}.write_to(body);
    body += *frame->data;
    responder.respond(
        {200, {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-store"}}, std::move(body)});
  };
}

}  // namespace zirk::app::call_ui
