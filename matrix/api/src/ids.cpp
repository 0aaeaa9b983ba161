/*
 * Decides whether text has the form of a Matrix user ID or room ID. A user ID is split into a
 * localpart, checked by byte range, and a server name, checked as a DNS-style or bracketed IPv6
 * host with an optional port. Room IDs get a looser check that names the reason for refusal.
 */
#include "matrix/api/ids.hpp"

#include <algorithm>

namespace zirk::matrix::api {

namespace {

constexpr std::size_t max_id_bytes = 255;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_dns_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

bool is_ipv6_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

bool is_port(std::string_view port) {
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), is_digit);
}

bool is_valid_server_name(std::string_view name) {
  if (name.starts_with('[')) {
    // For "[::1]:8008", close is 4, so address is "::1" and rest is ":8008".
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view address = name.substr(1, close - 1);
    const std::string_view rest = name.substr(close + 1);
    return !address.empty() && std::all_of(address.begin(), address.end(), is_ipv6_char) &&
           (rest.empty() || (rest.starts_with(':') && is_port(rest.substr(1))));
  }
  const auto colon = name.find(':');
  // Without a colon the count is npos, so substr takes the whole name as the host.
  const std::string_view host = name.substr(0, colon);
  return !host.empty() && std::all_of(host.begin(), host.end(), is_dns_char) &&
         (colon == std::string_view::npos || is_port(name.substr(colon + 1)));
}

}  // namespace

bool is_valid_user_id(std::string_view text) {
  if (text.size() > max_id_bytes || !text.starts_with('@')) return false;
  // The first colon is the split: "@alice:example.org:8448" gives "alice" and "example.org:8448",
  // leaving the port to the server name check.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view localpart = text.substr(1, colon - 1);
  const bool localpart_ok = !localpart.empty() && std::all_of(localpart.begin(), localpart.end(), [](char c) {
    return c >= 0x21 && c <= 0x7E && c != ':';
  });
  return localpart_ok && is_valid_server_name(text.substr(colon + 1));
}

Status check_room_id(std::string_view text) {
  if (text.size() > max_id_bytes) return Error("the room ID is longer than 255 bytes");
  // Empty text is refused here, since it has no first character.
  if (!text.starts_with('!')) return Error("the room ID does not start with !");
  if (text.find('\0') != std::string_view::npos) return Error("the room ID contains NUL");
  return {};
}

}  // namespace zirk::matrix::api
