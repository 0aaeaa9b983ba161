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

// WebKit shows a PDF with its own viewer, which a sandboxed document cannot run; a PDF cannot run script in the page.
bool is_pdf(std::string_view content_type) {
  auto essence = content_type.substr(0, content_type.find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t'))
    essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t'))
    essence.remove_prefix(1);
  constexpr std::string_view pdf = "application/pdf";
  if (essence.size() != pdf.size()) return false;
  for (std::size_t i = 0; i < pdf.size(); ++i) {
    const char c = essence[i] >= 'A' && essence[i] <= 'Z' ? static_cast<char>(essence[i] - 'A' + 'a') : essence[i];
    if (c != pdf[i]) return false;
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
  reactive::Headers headers{{"Content-Type", media->content_type}, {"Cache-Control", "no-store"}};
  if (!is_pdf(media->content_type)) headers.emplace_back("Content-Security-Policy", "sandbox");
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  responder.respond({200, std::move(headers), std::move(media->bytes)});
}

}  // namespace zirk::app::call_ui
