#pragma once

#include <string_view>

#include "base/result.hpp"

// The grammar of Matrix identifiers, for text that comes from a user or a peer.
namespace zirk::matrix::api {

// "@" localpart ":" server name, at most 255 bytes; the localpart is non-empty and of printable ASCII without ":"
// (the historical user ID grammar, which servers still accept for existing users); the server name a DNS name, an
// IPv4 address or a bracketed IPv6 address, with an optional port.
bool is_valid_user_id(std::string_view text);

// "!" and an opaque part, at most 255 bytes, without NUL; fails naming what is wrong. The server part that older
// room versions add is not required: newer room IDs have none.
Status check_room_id(std::string_view text);

}  // namespace zirk::matrix::api
