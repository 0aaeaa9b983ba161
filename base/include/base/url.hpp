#pragma once

#include <string_view>

#include <boost/url/url.hpp>

#include "base/result.hpp"

namespace zirk::url {

// Parses an absolute http or https URL (a homeserver, a well-known base URL) into its standard serialised form:
// scheme and host lower-cased, a default port (80 for http, 443 for https) or an empty one dropped, the port
// without leading zeros, and an empty path written as "/". Other schemes, a missing host and text that is not a
// URL are errors.
Result<boost::urls::url> parse_http(std::string_view text);

}  // namespace zirk::url
