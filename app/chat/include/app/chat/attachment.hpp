#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/i18n/language.hpp"
#include "core/session/session.hpp"
#include "core/timeline/rows.hpp"
#include "reactive/node.hpp"
#include "reactive/scope.hpp"

// The body of a media message: an inline preview of small pictures and clips, else a file card with its size,
// download and, for a PDF, the in-window viewer.
namespace zirk::app::chat {

using core::timeline::MediaInfo;

// Larger media get the card: a preview holds the whole file in memory and in the page as Base64.
inline constexpr std::uint64_t PREVIEW_MAX_BYTES = 25ull * 1024 * 1024;

struct AttachmentViewProps {
  core::session::Session session;
  MediaInfo media;
  bool operator==(const AttachmentViewProps&) const = default;
};
reactive::Node AttachmentView(reactive::Scope& scope, const AttachmentViewProps& props);

// Not a plain file, and no stated size above PREVIEW_MAX_BYTES.
bool preview_enabled(const MediaInfo& media);
// A PDF by its MIME type or its name.
bool openable(const MediaInfo& media);

// "1023 B", "1.5 KB", "25.0 MB" (a decimal comma in Italian); empty without a size.
std::string format_size(i18n::Language language, std::optional<std::uint64_t> size);
// One decimal, correctly rounded with ties to even.
std::string format_decimal(i18n::Language language, double value);

// The viewer's key of an opened file: "<name's length in UTF-8 bytes>-<milliseconds since the epoch>".
std::string media_key(const std::string& name, std::int64_t now_ms);

}  // namespace zirk::app::chat
