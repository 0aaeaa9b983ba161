#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zirk::matrix::media {

// A Matrix content URI, mxc://<server-name>/<media-id>. Both parts are checked when parsed, so they can go into a
// download path without escaping and cannot walk out of it.
struct MxcUri {
  std::string server_name;
  std::string media_id;

  std::string to_string() const;
  friend bool operator==(const MxcUri&, const MxcUri&) = default;
};

// Strict: the scheme is exactly "mxc", the server name follows the Matrix server-name grammar (a DNS name, a
// dotted-quad IPv4 address or a bracketed IPv6 address, then an optional port up to 65535) and the media id is one
// or more of A-Z, a-z, 0-9, "_" and "-". Nothing may follow the media id.
Result<MxcUri> parse_mxc_uri(std::string_view text);

}  // namespace zirk::matrix::media
