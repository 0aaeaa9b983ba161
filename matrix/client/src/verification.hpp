#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "matrix/client/client.hpp"
#include "matrix/client/encryption.hpp"
#include "matrix/client/sync_processor.hpp"

// How the client connects verification to its rooms: the events of joined rooms reach the verification flows, and
// their answers go out as room events.
namespace zirk::matrix::client::detail {

// Hands each timeline event of a joined room to `encryption`'s verification flows.
EventHandler verification_event_handler(std::weak_ptr<Encryption> encryption);

// Sends one event into the room, encrypted when the room is; gives the event id. Fails when `client` is gone.
boost::asio::awaitable<Result<std::string>> send_room_event(std::optional<Client> client, std::string room_id,
                                                            std::string type, boost::json::object content,
                                                            std::string txn_id);

}  // namespace zirk::matrix::client::detail
