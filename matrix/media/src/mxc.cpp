#include "matrix/media/mxc.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace zirk::matrix::media {
namespace {

constexpr std::string_view scheme = "mxc://";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The value of one to five decimal digits.
unsigned decimal(std::string_view digits) {
  // The result of from_chars is not looked at, so callers test for digits and length first. Five
  // digits give at most 99999, which fits.
  unsigned value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

// Without dots, slashes and percent signs in the set, neither ".." nor an escaped form of it can
// be an id.
bool is_media_id(std::string_view id) {
  return !id.empty() &&
         std::ranges::all_of(id, [](char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; });
}

// Four decimal numbers of one to three digits, each at most 255.
bool is_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    // An empty part catches doubled and trailing dots: "1.2.3." leaves an empty rest after its
    // third dot. Leading zeros pass, so "001" counts as 1.
    if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, is_digit)) return false;
    if (decimal(part) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// Also true for an empty host, which is_ipv4 then refuses for its empty first part.
bool looks_like_ipv4(std::string_view host) {
  return std::ranges::all_of(host, [](char c) { return is_digit(c) || c == '.'; });
}

bool is_hostname(std::string_view host) {
  // A bracketed address is checked for its length and characters, not for its grouping. The
  // shortest one that passes has two characters, as in "[::]".
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return false;
    const std::string_view address = host.substr(1, host.size() - 2);
    return address.size() >= 2 && address.size() <= 45 &&
           std::ranges::all_of(address, [](char c) { return is_hex(c) || c == ':' || c == '.'; });
  }
  // A name of digits and dots can only be meant as an IPv4 address, so it must be a valid one.
  if (looks_like_ipv4(host)) return is_ipv4(host);
  return !host.empty() && host.size() <= 255 &&
         std::ranges::all_of(host, [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.'; });
}

bool is_port(std::string_view port) {
  return !port.empty() && port.size() <= 5 && std::ranges::all_of(port, is_digit) && decimal(port) <= 65535;
}

bool is_server_name(std::string_view name) {
  // The port separator is the last colon outside an IPv6 literal's brackets.
  const auto bracket = name.rfind(']');
  const auto colon = name.rfind(':');
  // "[::1]:8448" has its bracket at 4 and last colon at 5, so it splits there. In "[::1]" the last
  // colon is at 2, inside the brackets, and the whole text is the host.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    return is_hostname(name.substr(0, colon)) && is_port(name.substr(colon + 1));
  }
  return is_hostname(name);
}

}  // namespace

std::string MxcUri::to_string() const {
  return fmt::format("{}{}/{}", scheme, server_name, media_id);
}

Result<MxcUri> parse_mxc_uri(std::string_view text) {
  auto fail = [](std::string_view problem) { return Error(std::string(problem)).context("invalid mxc URI"); };
  if (!text.starts_with(scheme)) return fail("not an mxc:// URI");
  const std::string_view rest = text.substr(scheme.size());
  // Only the first slash divides; a second one stays in the media id, where is_media_id refuses
  // it.
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("no media id");
  const std::string_view server_name = rest.substr(0, slash);
  const std::string_view media_id = rest.substr(slash + 1);
  if (!is_server_name(server_name)) return fail("invalid server name");
  if (!is_media_id(media_id)) return fail("invalid media id");
  return MxcUri{std::string(server_name), std::string(media_id)};
}

}  // namespace zirk::matrix::media
