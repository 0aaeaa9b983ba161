/*
 * Maps a path to a MIME type by its extension alone; the file itself is never opened. The path is
 * cut down to its last component, the text after the last dot is taken from that, lowered in ASCII
 * and looked up by binary search in a table fixed at compile time. A path that fails at one of
 * these steps gets the same generic type, so the result is never empty.
 */
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/unicode.hpp"
#include "core/timeline/actions.hpp"

namespace zirk::core::timeline {

namespace {

using namespace std::string_view_literals;

// The first MIME type the common extension registries list for each extension, sorted by extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 86> mime_types{{
    {"3gp"sv, "video/3gpp"sv},
    {"7z"sv, "application/x-7z-compressed"sv},
    {"aac"sv, "audio/aac"sv},
    {"apng"sv, "image/apng"sv},
    {"avi"sv, "video/x-msvideo"sv},
    {"avif"sv, "image/avif"sv},
    {"bmp"sv, "image/bmp"sv},
    {"bz2"sv, "application/x-bzip2"sv},
    {"c"sv, "text/x-c"sv},
    {"cpp"sv, "text/x-c"sv},
    {"css"sv, "text/css"sv},
    {"csv"sv, "text/csv"sv},
    {"doc"sv, "application/msword"sv},
    {"docx"sv, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"sv},
    {"eml"sv, "message/rfc822"sv},
    {"epub"sv, "application/epub+zip"sv},
    {"exe"sv, "application/octet-stream"sv},
    {"flac"sv, "audio/flac"sv},
    {"gif"sv, "image/gif"sv},
    {"gz"sv, "application/gzip"sv},
    {"h"sv, "text/x-c"sv},
    {"heic"sv, "image/heic"sv},
    {"heif"sv, "image/heif"sv},
    {"htm"sv, "text/html"sv},
    {"html"sv, "text/html"sv},
    {"ico"sv, "image/x-icon"sv},
    {"ics"sv, "text/calendar"sv},
    {"jar"sv, "application/java-archive"sv},
    {"jpe"sv, "image/jpeg"sv},
    {"jpeg"sv, "image/jpeg"sv},
    {"jpg"sv, "image/jpeg"sv},
    {"js"sv, "text/javascript"sv},
    {"json"sv, "application/json"sv},
    {"jxl"sv, "image/jxl"sv},
    {"key"sv, "application/vnd.apple.keynote"sv},
    {"log"sv, "text/plain"sv},
    {"m4a"sv, "audio/mp4"sv},
    {"m4v"sv, "video/x-m4v"sv},
    {"md"sv, "text/markdown"sv},
    {"mid"sv, "audio/midi"sv},
    {"midi"sv, "audio/midi"sv},
    {"mjs"sv, "text/javascript"sv},
    {"mkv"sv, "video/x-matroska"sv},
    {"mov"sv, "video/quicktime"sv},
    {"mp3"sv, "audio/mpeg"sv},
    {"mp4"sv, "video/mp4"sv},
    {"mpeg"sv, "video/mpeg"sv},
    {"mpg"sv, "video/mpeg"sv},
    {"odp"sv, "application/vnd.oasis.opendocument.presentation"sv},
    {"ods"sv, "application/vnd.oasis.opendocument.spreadsheet"sv},
    {"odt"sv, "application/vnd.oasis.opendocument.text"sv},
    {"oga"sv, "audio/ogg"sv},
    {"ogg"sv, "audio/ogg"sv},
    {"ogv"sv, "video/ogg"sv},
    {"opus"sv, "audio/opus"sv},
    {"otf"sv, "font/otf"sv},
    {"pdf"sv, "application/pdf"sv},
    {"png"sv, "image/png"sv},
    {"ppt"sv, "application/vnd.ms-powerpoint"sv},
    {"pptx"sv, "application/vnd.openxmlformats-officedocument.presentationml.presentation"sv},
    {"py"sv, "text/x-python"sv},
    {"rar"sv, "application/vnd.rar"sv},
    {"rs"sv, "text/x-rust"sv},
    {"rtf"sv, "application/rtf"sv},
    {"sh"sv, "application/x-sh"sv},
    {"svg"sv, "image/svg+xml"sv},
    {"tar"sv, "application/x-tar"sv},
    {"tgz"sv, "application/gzip"sv},
    {"tif"sv, "image/tiff"sv},
    {"tiff"sv, "image/tiff"sv},
    {"toml"sv, "application/toml"sv},
    {"ttf"sv, "font/ttf"sv},
    {"txt"sv, "text/plain"sv},
    {"wav"sv, "audio/wav"sv},
    {"weba"sv, "audio/webm"sv},
    {"webm"sv, "video/webm"sv},
    {"webp"sv, "image/webp"sv},
    {"woff"sv, "font/woff"sv},
    {"woff2"sv, "font/woff2"sv},
    {"xls"sv, "application/vnd.ms-excel"sv},
    {"xlsx"sv, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"sv},
    {"xml"sv, "text/xml"sv},
    {"xz"sv, "application/x-xz"sv},
    {"yaml"sv, "application/yaml"sv},
    {"yml"sv, "application/yaml"sv},
    {"zip"sv, "application/zip"sv},
}};

// The binary search in mime_type_for_path needs this order. Pairs compare by extension first, so
// an entry put in the wrong place stops the build instead of making lookups miss.
static_assert(std::is_sorted(mime_types.begin(), mime_types.end()));

// The table lists this type for "exe" too, so the result alone does not tell whether an extension
// was found.
constexpr std::string_view unknown_type = "application/octet-stream";

// Cutting the directories off first keeps a dot in one of them from being taken for an extension:
// "/tmp/dir.png/file" gives "file", which has no dot. A path that ends in a slash gives an empty
// name.
std::string_view file_name(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text after the name's last dot, unless that dot is the name's first character.
std::optional<std::string_view> extension(std::string_view name) {
  auto dot = name.rfind('.');
  // ".bashrc" has its only dot at 0 and so has no extension, while ".hidden.pdf" has its last dot
  // at 7 and gives "pdf".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // A trailing dot gives an empty extension rather than none; it equals no table entry, so it ends
  // in the unknown type as well.
  auto ext = name.substr(dot + 1);
  if (!unicode::validate_utf8(ext)) return std::nullopt;
  return ext;
}

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 sequences pass through
// untouched. That is enough for the table, whose keys are all ASCII.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string mime_type_for_path(std::string_view path) {
  auto ext = extension(file_name(path));
  if (!ext) return std::string(unknown_type);
  auto key = ascii_lower(*ext);
  // lower_bound gives the first entry not less than the key, which need not equal it: "jpf" lands
  // on "jpg". Hence the comparison below, and the check for the end, which a key such as "zzz"
  // reaches.
  auto found = std::lower_bound(mime_types.begin(), mime_types.end(), std::string_view(key),
                                [](const auto& entry, std::string_view k) { return entry.first < k; });
  if (found == mime_types.end() || found->first != key) return std::string(unknown_type);
  return std::string(found->second);
}

}  // namespace zirk::core::timeline
