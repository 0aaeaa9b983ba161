#pragma once

#include <string_view>

// The grammar of Matrix identifiers, for text that comes from a user or a peer.
namespace zirk::matrix::api {

// "@" localpart ":" server name, at most 255 bytes; the localpart is non-empty and of printable ASCII without ":"
// (the historical user ID grammar, which servers still accept for existing users), the server name non-empty and
// without white space or "/".
bool is_valid_user_id(std::string_view text);

}  // namespace zirk::matrix::api
