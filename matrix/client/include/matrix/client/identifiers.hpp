#pragma once

#include <string_view>

#include "base/result.hpp"

// Matrix identifiers by the grammar of the client-server API. Each check fails with an error naming what is wrong.
namespace zirk::matrix::client {

// "!" and an opaque part, at most 255 bytes, without NUL. The server part that older room versions add is not
// required: newer room IDs have none.
Status check_room_id(std::string_view id);

// "@", a non-empty localpart of printable ASCII (the historical grammar, which servers still hold accounts in),
// ":" and a server name (a DNS name, an IPv4 address or a bracketed IPv6 address, with an optional port); at most
// 255 bytes.
Status check_user_id(std::string_view id);

}  // namespace zirk::matrix::client
