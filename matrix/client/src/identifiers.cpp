/*
 * Checks the shape of Matrix room and user IDs and reports the first broken rule as an error. Both
 * checks bound the total size before they look at the first character. A user ID is then cut at
 * its first colon: the part before it is tested on the spot, and the rest goes to the server name
 * check, which splits off an optional port. The text of a room ID after the ! is tested for NUL
 * alone, so a room ID without a server name passes.
 */
#include "matrix/client/identifiers.hpp"

#include <algorithm>
#include <string>

namespace zirk::matrix::client {

namespace {

constexpr std::size_t max_id_bytes = 255;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_dns_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

// Dots are let in for the form with an embedded IPv4 address, as in ::ffff:1.2.3.4. This looks at
// characters, not at how they are grouped.
bool is_ipv6_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

Status check_server_name(std::string_view name) {
  std::string_view host = name;
  std::string_view port;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return Error("the IPv6 address is not closed with ]");
    // For [::1]:8448, close is 4, so the host is the 3 characters ::1 and the rest is :8448.
    host = name.substr(1, close - 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_ipv6_char))
      return Error("the IPv6 address is malformed");
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return Error("unexpected text after the IPv6 address");
      port = rest.substr(1);
      if (port.empty()) return Error("the port is empty");
    }
  } else {
    // Cutting at the first colon leaves any second one in the port, where the digit test refuses
    // it, so an IPv6 address needs its brackets.
    if (const auto colon = name.find(':'); colon != std::string_view::npos) {
      host = name.substr(0, colon);
      port = name.substr(colon + 1);
      if (port.empty()) return Error("the port is empty");
    }
    if (host.empty()) return Error("the server name is empty");
    if (!std::all_of(host.begin(), host.end(), is_dns_char)) return Error("the server name has invalid characters");
  }
  // Without a port the view is empty and passes both tests; a colon with nothing after it was
  // refused above.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return Error("the port is not a number");
  return {};
}

}  // namespace

Status check_room_id(std::string_view id) {
  if (id.size() > max_id_bytes) return Error("the room ID is longer than 255 bytes");
  if (!id.starts_with('!')) return Error("the room ID does not start with !");
  if (id.find('\0') != std::string_view::npos) return Error("the room ID contains NUL");
  return {};
}

Status check_user_id(std::string_view id) {
  if (id.size() > max_id_bytes) return Error("the user ID is longer than 255 bytes");
  if (!id.starts_with('@')) return Error("the user ID does not start with @");
  // The first colon ends the localpart, so a port stays with the server: @a:b.org:80 gives a and
  // b.org:80.
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return Error("the user ID has no server name");
  std::string_view localpart = id.substr(1, colon - 1);
  if (localpart.empty()) return Error("the user ID's localpart is empty");
  // Printable ASCII without the space.
  if (!std::all_of(localpart.begin(), localpart.end(), [](char c) { return c >= 0x21 && c <= 0x7e; }))
    return Error("the user ID's localpart has invalid characters");
  return check_server_name(id.substr(colon + 1)).context("in the user ID's server name");
}

}  // namespace zirk::matrix::client
