#include "app/call_ui/media.hpp"

#include <utility>

#include "app/call_ui/paths.hpp"

namespace zirk::app::call_ui {
namespace {

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

void OpenedMediaSlot::open(OpenedMedia media) {
  std::lock_guard lock(mutex_);
  media_ = std::move(media);
}

void OpenedMediaSlot::close() {
  std::lock_guard lock(mutex_);
  media_.reset();
}

std::optional<OpenedMedia> OpenedMediaSlot::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (!media_ || media_->key != key) return std::nullopt;
  return media_;
}

OpenedMediaSlot& opened_media() {
  static OpenedMediaSlot slot;
  return slot;
}

void serve_media(const reactive::Request& request, reactive::Responder responder) {
  auto media = opened_media().find(path_key(request.uri, "/zirk-media/"));
  if (!media) {
    responder.respond({404, {}, {}});
    return;
  }
  // A type that cannot be a header value would split or corrupt the reply.
  if (!valid_header_value(media->content_type)) {
    responder.respond({500, {}, {}});
    return;
  }
  // The viewer shows the attachment in a frame of the page's own origin: the sandbox policy keeps an HTML or SVG
  // attachment from running scripts there, and nosniff keeps the browser from reading it as another type.
  responder.respond({200,
                     {{"Content-Type", std::move(media->content_type)},
                      {"Cache-Control", "no-store"},
                      {"Content-Security-Policy", "sandbox"},
                      {"X-Content-Type-Options", "nosniff"}},
                     std::move(media->bytes)});
}

}  // namespace zirk::app::call_ui
