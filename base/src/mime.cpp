/*
 * Guesses a MIME type from the extension in a path, without opening the file. guess_mime_type
 * takes the text after the last dot, lowers its letters and looks it up by binary search in a
 * table fixed at compile time. Names without a known extension get the general binary type.
 */
#include "base/mime.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace zirk {
namespace {

// The common registrations, the first type listed for each extension; sorted by extension for the binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 62> mime_types{{
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apng", "image/apng"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jfif", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/mp4"},
    {"md", "text/markdown"},
    {"mjs", "application/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
}};

// The binary search would miss entries that are out of order, so a misplaced one stops the build.
// So does an array size larger than the list, since the extra entries would be empty strings after
// "zip".
static_assert(std::ranges::is_sorted(mime_types, {}, &std::pair<std::string_view, std::string_view>::first));

constexpr std::string_view unknown_type = "application/octet-stream";

}  // namespace

std::string guess_mime_type(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // A dot at the front marks a hidden file and not an extension, so ".png" is unknown. An empty
  // name, as in a path ending with a slash, has no dot at all.
  if (name == ".." || dot == std::string::npos || dot == 0) return std::string(unknown_type);
  // Only the last part counts: "a.tar.gz" gives "gz". A name ending in a dot gives an empty
  // extension, which the table does not hold.
  std::string extension = name.substr(dot + 1);
  // Lowers ASCII letters only, independent of the locale, so "JPG" is found as "jpg".
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  const auto found = std::ranges::lower_bound(mime_types, std::string_view(extension), {},
                                              &std::pair<std::string_view, std::string_view>::first);
  // lower_bound gives the first entry not less than the extension, which may be a different one:
  // "jp" lands on "jpe". Past "zip" it gives the end, which must not be dereferenced, so that is
  // tested first.
  if (found == mime_types.end() || found->first != extension) return std::string(unknown_type);
  return std::string(found->second);
}

}  // namespace zirk
