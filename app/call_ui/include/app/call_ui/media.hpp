#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "reactive/request.hpp"

namespace zirk::app::call_ui {

// The attachment the conversation view has opened in its document viewer.
struct OpenedMedia {
  // What follows "/zirk-media/" in the viewer's address, decoded.
  std::string key;
  std::string content_type;
  std::string bytes;
};

// Holds at most the one attachment opened last. Its lock is held only to replace, empty or copy it.
class OpenedMediaSlot {
 public:
  void open(OpenedMedia media);
  void close();
  // A copy of the attachment when `key` is its key, byte for byte.
  std::optional<OpenedMedia> find(std::string_view key) const;

 private:
  mutable std::mutex mutex_;
  std::optional<OpenedMedia> media_;
};

// The process's one slot, empty at start.
OpenedMediaSlot& opened_media();

// Answers "/zirk-media/<key>" from `opened_media()` before it returns: 200 with the attachment, or 404 with no
// headers and no body when the slot is empty or holds another key.
void serve_media(const reactive::Request& request, reactive::Responder responder);

}  // namespace zirk::app::call_ui
