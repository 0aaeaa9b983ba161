/*
 * Takes a file from an upload request to the signed-in session by way of a private temporary
 * folder. The handler from serve_upload checks the token and spawns upload_request_task, which
 * runs handle_upload and turns its status into the reply. File system work goes through
 * runtime::spawn_blocking, while the destination is awaited directly. The folder exists only for
 * the length of one upload.
 */
#include "app/call_ui/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <glib.h>

#include "app/call_ui/paths.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "runtime/runtime.hpp"

namespace zirk::app::call_ui {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view avatar_target = "@avatar";

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Header names match in any letter case, and the first one with the right name decides; later
// duplicates are not looked at. The constant-time comparison keeps the reply time from telling how
// much of a wrong token matched.
bool carries_token(const reactive::Request& request, std::string_view token) {
  for (const auto& [name, value] : request.headers) {
    if (ascii_iequal(name, upload_token_header)) return equal_in_constant_time(as_bytes(value), as_bytes(token));
  }
  return false;
}

// Creates a new folder for one upload; a folder of the same nanosecond belongs to another upload, so the next free
// count is taken.
Result<fs::path> create_upload_folder() {
  const fs::path temp = g_get_tmp_dir();
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) return os_error(ec.value());
  auto count =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (;; ++count) {
    auto folder = temp / fmt::format("zirk-upload-{}", count);
    // mkdir both tests and creates in one step, so two uploads cannot take the same folder. If
    // count 100 exists, 101 is tried; an error other than EEXIST ends the loop.
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return os_error(errno);
  }
}

Status write_file(const fs::path& file, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail if the final component is a symbolic link, and mode 0600 keeps
  // the file to this user.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the write's error is saved first.
      const int code = errno;
      ::close(fd);
      return os_error(code);
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

}  // namespace

std::string new_upload_token() {
  return random::alphanumeric(32);
}

std::string upload_file_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return "file";
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    name.remove_prefix(2);
  }
  std::string_view last;
  std::size_t start = 0;
  // The bound includes name.size() so that the piece after a trailing separator is visited as an
  // empty component and skipped: "photos\a.png/" still gives "a.png".
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end]))
      ++end;
    const auto component = name.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (last.empty() || last == "..") return "file";
  return std::string(last);
}

std::string upload_name_from_query(std::optional<std::string_view> query) {
  if (!query) return "file";
  std::size_t start = 0;
  while (start <= query->size()) {
    const auto end = std::min(query->find('&', start), query->size());
    const auto piece = query->substr(start, end - start);
    // The query is split before decoding, so "name=a%26b" gives "a&b". Decoding comes before the
    // reduction, so an escaped slash separates as well: "name=x%2Fa.png" gives "a.png".
    if (piece.starts_with("name=")) return upload_file_name(percent_decode_segment(piece.substr(5)));
    start = end + 1;
  }
  return "file";
}

// A false alarm on the coroutine frame (runtime/COROUTINES.md, rule 6).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Status> handle_upload(UploadDestination& destination, std::string target, std::string name,
                                             std::string body) {
  if (body.empty()) co_return Error("the file arrived empty");
  // The name is reduced here as well because joining a path with an absolute one drops the folder
  // in front of it.
  name = upload_file_name(name);
  ZIRK_CO_TRY(auto folder, co_await runtime::spawn_blocking([] { return create_upload_folder(); }));
  const auto file = folder / name;
  auto written = co_await runtime::spawn_blocking([&] { return write_file(file, body); });
  // Held until the folder is removed; returning from one of the branches would leave the upload on
  // disk.
  Status result;
  if (!written) {
    result = std::move(written);
  } else if (target == avatar_target) {
    result = co_await destination.set_avatar(file);
  } else {
    result = co_await destination.send_attachment(target, file);
  }
  // The destination must be done with the file when its awaitable completes, because the file goes
  // away here. Removal errors do not change the result.
  co_await runtime::spawn_blocking([&] {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  });
  co_return result;
}
#pragma GCC diagnostic pop

boost::asio::awaitable<void> upload_request_task(UploadRequest request) {
  // The body is moved, but the name is copied because the error reply below still needs it.
  auto status = co_await handle_upload(*request.destination, request.target, request.name, std::move(request.body));
  if (status) {
    request.responder.respond({200, {}, {}});
  } else {
    request.responder.respond({500, {}, fmt::format("{}: {}", request.name, status.error().chain_text())});
  }
}

reactive::RequestHandler serve_upload(reactive::Spawner spawner, std::shared_ptr<UploadDestination> destination,
                                      std::string token) {
  return [spawner = std::move(spawner), destination = std::move(destination), token = std::move(token)](
             const reactive::Request& request, reactive::Responder responder) {
    if (!carries_token(request, token)) {
      responder.respond({403, {}, {}});
      return;
    }
    // The task runs after the handler has returned, so it gets its own copies of the body and
    // names and shares ownership of the destination.
    spawner.spawn(
        upload_request_task({destination, path_key(request.uri, "/zirk-upload/"),
                             upload_name_from_query(uri_query(request.uri)), request.body, std::move(responder)}));
  };
}

}  // namespace zirk::app::call_ui
