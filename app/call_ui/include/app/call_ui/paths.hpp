#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zirk::app::call_ui {

// Decodes "%XX" escapes (hexadecimal in either case); a "%" without two hexadecimal digits after it stays as it is,
// and so does "+". The bytes are then read as UTF-8, ill-formed parts becoming U+FFFD. Never fails.
std::string percent_decode_segment(std::string_view raw);

// The URI's path without its query ("/" when empty).
std::string_view uri_path(std::string_view uri);
// The URI's query, none without a "?".
std::optional<std::string_view> uri_query(std::string_view uri);

// The decoded key of a request under `prefix` (such as "/zirk-media/"): the path with every leading repetition of
// the prefix removed.
std::string path_key(std::string_view uri, std::string_view prefix);

}  // namespace zirk::app::call_ui
