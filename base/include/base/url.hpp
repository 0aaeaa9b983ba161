#pragma once

#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "base/result.hpp"

namespace zirk::url {

// Parses an absolute http or https URL (a homeserver, a well-known base URL) into its standard serialised form:
// scheme and host lower-cased, a default port (80 for http, 443 for https) or an empty one dropped, the port
// without leading zeros, and an empty path written as "/". Other schemes, a missing host and text that is not a
// URL are errors.
Result<boost::urls::url> parse_http(std::string_view text);

// Whether the URL's host names this machine by its text alone: exactly "localhost", an IPv4 loopback address
// (127.0.0.0/8) or ::1. A name that a resolver could send elsewhere ("localhost.example.org", "call.localhost") is
// not, so that what may travel in the clear to this machine never reaches another.
bool has_loopback_host(const boost::urls::url_view_base& url);

// Where a connection to an absolute URL goes: what the HTTP and WebSocket clients resolve, check the certificate of
// and address their request to.
struct Endpoint {
  bool ip_literal = false;
  std::string host;         // for resolving and certificate checks: no brackets, lower case
  std::string port;         // always set, the scheme's default when the URL has none
  std::string host_header;  // as the URL spells it, with an explicit port
  std::string path;         // never empty; without the query, which may carry tokens
  std::string target;       // path and query
};

// The endpoint of `url`, whose scheme the caller has checked; `default_port` applies when the URL names none.
Result<Endpoint> endpoint_of(const boost::urls::url_view_base& url, std::string_view default_port);

}  // namespace zirk::url
