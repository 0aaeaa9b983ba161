#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "matrix/client/client.hpp"

namespace zirk::core::rooms::detail {

// The signed-in user's ID; fails with "not logged in".
Result<std::string> own_user_id(const matrix::client::Client& client);

// The server part of the signed-in user's ID: the one entry of every `via` list made here.
std::string own_server_name(std::string_view own_user_id);

// The encryption every room made here starts with: Megolm, rotated weekly or after 100 messages.
boost::json::object megolm_settings();

// Waits until a sync has brought the room as joined (true), or a later sync shows it left (false). Checks often
// enough to follow each sync; somebody else must be syncing.
boost::asio::awaitable<bool> wait_until_synced(matrix::client::Client client, std::string room_id);

}  // namespace zirk::core::rooms::detail
