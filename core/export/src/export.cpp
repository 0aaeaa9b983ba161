/*
 * Gathers an account's display name, devices, spaces and room histories into one JSON document and
 * writes it to disk. export_account_data fetches the room list and devices and passes them to
 * export_data, which builds the whole text in memory before the folder is touched. Folder creation
 * and writing then run as two blocking jobs, in that order, because the file needs its folder. A
 * failed profile or history read is recorded in the document, while a missing session or a failed
 * file operation ends the export.
 */
#include "core/export/export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/try.hpp"
#include "core/export/export_file.hpp"
#include "core/sync/room_list.hpp"
#include "core/timeline/history.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::exports {
namespace {

// A folder that already exists counts as success; real failures come back through the error code.
Status create_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return os_error(error.value());
  return {};
}

// Created, or emptied and rewritten; readable by its owner alone.
Status write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The mode given here applies only when the call creates the file. O_TRUNC keeps a shorter
  // export from leaving the old file's tail.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  // A file an earlier export left with wider permissions is narrowed as well.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return os_error(code);
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A write may take fewer bytes than asked: if 4 of 10 go out, the next turn starts at offset 4
    // with 6 left.
    const ssize_t step = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) {
      const int code = errno;
      ::close(fd);
      return os_error(code);
    }
    written += static_cast<std::size_t>(step);
  }
  // Some file systems report a delayed write error only at close.
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

// A failed lookup and a profile without a name give the same empty result, so neither stops the
// export.
boost::asio::awaitable<std::optional<std::string>> fetch_display_name(matrix::client::Client client,
                                                                      std::string user_id) {
  auto profile = co_await client.get_profile(std::move(user_id));
  if (!profile) co_return std::nullopt;
  co_return std::move(profile->display_name);
}

boost::asio::awaitable<boost::json::array> read_rooms(matrix::client::Client client,
                                                      const std::vector<sync::RoomSummary>& summaries) {
  boost::json::array rooms;
  for (const auto& summary : summaries) {
    if (summary.is_space) continue;
    auto rows = co_await timeline::read_room_history(client, summary.room_id);
    rooms.push_back(export_room(summary, rows ? export_messages(*rows) : history_error(rows.error())));
  }
  co_return rooms;
}

boost::asio::awaitable<Status> write_export_file(std::filesystem::path folder, std::filesystem::path path,
                                                 std::string bytes) {
  // Both lambdas refer to this coroutine's parameters; awaiting each job keeps the frame alive
  // until it has finished.
  auto create = [&folder] { return create_folder(folder); };
  ZIRK_CO_TRY_STATUS(co_await runtime::spawn_blocking(std::move(create)));
  auto write = [&path, &bytes] { return write_file(path, bytes); };
  co_return co_await runtime::spawn_blocking(std::move(write));
}

}  // namespace

boost::asio::awaitable<Result<std::filesystem::path>> export_account_data(session::Session session,
                                                                          std::filesystem::path folder) {
  auto summaries = co_await sync::build_room_summaries(session.client);
  auto devices = co_await devices::list_devices(session);
  co_return co_await export_data(session.client, std::move(summaries), std::move(devices), std::move(folder));
}

boost::asio::awaitable<Result<std::filesystem::path>> export_data(matrix::client::Client client,
                                                                  std::vector<sync::RoomSummary> summaries,
                                                                  std::vector<devices::DeviceInfo> devices,
                                                                  std::filesystem::path folder) {
  const auto signed_in = client.session();
  if (!signed_in) co_return Error("not logged in");
  const std::string& user_id = signed_in->user_id;
  auto display_name = co_await fetch_display_name(client, user_id);
  auto rooms = co_await read_rooms(client, summaries);
  // Read once, so that the file name and exported_at agree.
  const auto now = std::chrono::system_clock::now();
  boost::json::object document{
      {"account", export_account(user_id, display_name, client.homeserver_url())},
      {"devices", export_devices(devices)},
      {"exported_at", format_exported_at(now)},
      {"format", format_tag},
      {"note", export_note},
      {"rooms", std::move(rooms)},
      {"servers", export_servers(summaries)},
  };
  // Built before the folder is moved away below.
  std::filesystem::path path = folder / export_file_name(user_id, now);
  std::string bytes = write_export(document);
  ZIRK_CO_TRY_STATUS(co_await write_export_file(std::move(folder), path, std::move(bytes)));
  co_return path;
}

}  // namespace zirk::core::exports
