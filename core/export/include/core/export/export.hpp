#pragma once

#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/devices/devices.hpp"
#include "core/session/session.hpp"
#include "core/sync/sync_state.hpp"
#include "matrix/client/client.hpp"

// The export of the account's data into one file of the export folder.
//
// Threads: awaited by an interface task; the histories are read through the client, and the folder and the file are
// made on the blocking pool.
namespace zirk::core::exports {

// Exports the account with the room list as it is now (sorted) and the device list; yields the written file's path.
boost::asio::awaitable<Result<std::filesystem::path>> export_account_data(session::Session session,
                                                                          std::filesystem::path folder);

// Reads the whole history of each room that is not a space, one room after the other, assembles the document and
// writes it as one file in `folder` (made with its parents when missing), replacing a file of the same name. A room
// whose history could not be read completely is exported with its error instead of its messages, and the export
// goes on. Fails with "not logged in", or the system's error when the folder or the file cannot be written; nothing
// is written before the whole document is built. The file is readable by its owner alone: it holds private
// conversations in the clear.
boost::asio::awaitable<Result<std::filesystem::path>> export_data(matrix::client::Client client,
                                                                  std::vector<sync::RoomSummary> summaries,
                                                                  std::vector<devices::DeviceInfo> devices,
                                                                  std::filesystem::path folder);

}  // namespace zirk::core::exports
