/*
 * Splits a request URI at its first "?" and turns the path below a handler's prefix into a decoded
 * key. Prefixes are removed before decoding, so an escaped "?" or slash stays part of the key. The
 * views returned by uri_path and uri_query point into the caller's URI and must not outlive it.
 */
#include "app/call_ui/paths.hpp"

#include "base/unicode.hpp"

namespace zirk::app::call_ui {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode_segment(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both digits must lie inside the text, so a final "%4" is copied unchanged. Decoding is a
    // single pass: "%2541" becomes "%41", not "A".
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int high = hex_value(raw[i + 1]);
      const int low = hex_value(raw[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(raw[i]);
  }
  return unicode::to_utf8_lossy(bytes);
}

std::string_view uri_path(std::string_view uri) {
  auto path = uri.substr(0, uri.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

std::optional<std::string_view> uri_query(std::string_view uri) {
  const auto mark = uri.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return uri.substr(mark + 1);
}

std::string path_key(std::string_view uri, std::string_view prefix) {
  auto rest = uri_path(uri);
  while (!prefix.empty() && rest.starts_with(prefix))
    rest.remove_prefix(prefix.size());
  return percent_decode_segment(rest);
}

}  // namespace zirk::app::call_ui
