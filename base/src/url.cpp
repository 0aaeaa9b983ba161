/*
 * Turns URL text into a normalised http or https URL, and derives from a parsed URL whether it
 * points at this machine and what is needed to connect and send a request. parse_http settles the
 * scheme, host case, port and empty path once, so equal addresses come out spelled alike. The
 * other two functions take any URL view and repeat the path check themselves, since they can't
 * assume it went through parse_http.
 */
#include "base/url.hpp"
#include "base/try.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace zirk::url {
namespace {

// Lower-cases the letters of an encoded host while leaving percent-encoded triplets as they were written.
std::string lower_host(std::string_view host) {
  std::string lower(host);
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] == '%') {
      // Together with the loop's own step this passes the two hex digits: "EX%2FAMPLE" becomes
      // "ex%2Fample".
      i += 2;
    } else if (lower[i] >= 'A' && lower[i] <= 'Z') {
      lower[i] = static_cast<char>(lower[i] - 'A' + 'a');
    }
  }
  return lower;
}

// Expects digits only and gives 0 for an empty port. Testing after each digit keeps the value at
// 65535 or less before the next multiplication, so a long run of digits can't overflow.
Result<std::uint16_t> parse_port(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return Error(fmt::format("port {} out of range", digits));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<boost::urls::url> parse_http(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error(fmt::format("not a URL: {}", parsed.error().message()));
  // The parsed view points into the caller's text; this copy owns its characters and can be
  // edited.
  boost::urls::url url(*parsed);
  // Must come before the comparisons below, which expect lower case: "HTTPS" is accepted too.
  url.normalize_scheme();
  const std::uint16_t default_port = url.scheme() == "https" ? 443 : url.scheme() == "http" ? 80 : 0;
  if (default_port == 0) return Error(fmt::format("unsupported URL scheme \"{}\"", url.scheme()));
  if (!url.has_authority() || url.encoded_host().empty()) return Error("URL has no host");
  url.set_encoded_host(lower_host(url.encoded_host()));
  if (url.has_port()) {
    auto port = ZIRK_TRY(parse_port(url.port()));
    if (url.port().empty() || port == default_port) {
      url.remove_port();
    } else {
      url.set_port_number(port);
    }
  }
  if (url.encoded_path().empty()) url.set_path_absolute(true);
  return url;
}

bool has_loopback_host(const boost::urls::url_view_base& url) {
  // Boost.URL 1.81 reads "http://127.0.0.1.example.org/" as the address 127.0.0.1 followed by a path without its
  // leading "/"; such a URL names another host.
  if (const auto path = url.encoded_path(); !path.empty() && !path.starts_with('/')) return false;
  switch (url.host_type()) {
    case boost::urls::host_type::name:
      // An exact match in lower case, the form parse_http leaves a host in.
      return url.encoded_host() == "localhost";
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address() == boost::urls::ipv6_address::loopback();
    default:
      return false;
  }
}

Result<Endpoint> endpoint_of(const boost::urls::url_view_base& url, std::string_view default_port) {
  // As in has_loopback_host: Boost.URL 1.81 reads "http://127.0.0.1.example.org/" as an address and a path without
  // its leading "/", which would send the request to the address.
  if (const auto path = url.encoded_path(); !path.empty() && !path.starts_with('/'))
    return Error("URL has no usable host");
  Endpoint endpoint;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      endpoint.host = url.host_ipv4_address().to_string();
      endpoint.ip_literal = true;
      break;
    case boost::urls::host_type::ipv6:
      endpoint.host = url.host_ipv6_address().to_string();
      endpoint.ip_literal = true;
      break;
    case boost::urls::host_type::name:
      endpoint.host = url.host_name();
      std::transform(endpoint.host.begin(), endpoint.host.end(), endpoint.host.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      break;
    default:
      return Error("URL has no usable host");
  }
  if (endpoint.host.empty()) return Error("URL has no host");
  endpoint.port = url.has_port() ? std::string(url.port()) : std::string(default_port);
  endpoint.host_header = std::string(url.encoded_host_and_port());
  endpoint.path = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  endpoint.target = endpoint.path;
  if (url.has_query()) endpoint.target += "?" + std::string(url.encoded_query());
  return endpoint;
}

}  // namespace zirk::url
