#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "reactive/request.hpp"
#include "reactive/tasks.hpp"

namespace zirk::app::call_ui {

// What the signed-in session does with an uploaded file, once it is written to disk.
class UploadDestination {
 public:
  virtual ~UploadDestination() = default;
  // Makes the image the signed-in user's profile picture.
  virtual boost::asio::awaitable<Status> set_avatar(std::filesystem::path file) = 0;
  // Sends the file into the room's timeline as an attachment.
  virtual boost::asio::awaitable<Status> send_attachment(std::string room_id, std::filesystem::path file) = 0;
};

// One request to the upload path, with everything its task needs.
struct UploadRequest {
  std::shared_ptr<UploadDestination> destination;
  // "@avatar", or a room ID.
  std::string target;
  // A final path component, never empty.
  std::string name;
  std::string body;
  reactive::Responder responder;
};

// The header that must carry the handler's token; no script of the page sends it unless the program gave it one.
inline constexpr std::string_view upload_token_header = "X-Zirk-Upload-Token";

// A fresh unguessable token for one registration of the upload path.
std::string new_upload_token();

// The final component of `name` read as a Windows path ("/" and "\" separate, a drive prefix, empty and "."
// components are dropped); "file" when there is none, when it is "..", or when the name holds a NUL byte.
std::string upload_file_name(std::string_view name);

// The file name from the query: the first "&"-separated piece that begins with "name=", decoded and reduced to its
// final component; "file" without one.
std::string upload_name_from_query(std::optional<std::string_view> query);

// Writes the bytes to "<temp>/zirk-upload-<ns since the epoch>/<name>" (the folder readable by this user only),
// hands the file to the destination, and removes the folder again whatever the destination answered.
boost::asio::awaitable<Status> handle_upload(UploadDestination& destination, std::string target, std::string name,
                                             std::string body);

// Runs the upload and answers: 200 with nothing, or 500 with "<name>: <error chain>".
boost::asio::awaitable<void> upload_request_task(UploadRequest request);

// The handler of "/zirk-upload/<target>?name=<file name>": a request that carries `token` in
// `upload_token_header` is answered later by `upload_request_task`, started through `spawner`; any other request is
// answered 403 at once, with nothing read or written.
reactive::RequestHandler serve_upload(reactive::Spawner spawner, std::shared_ptr<UploadDestination> destination,
                                      std::string token);

}  // namespace zirk::app::call_ui
