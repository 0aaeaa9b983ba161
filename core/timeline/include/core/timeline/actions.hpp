#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/timeline/timeline.hpp"

// What a user does to a room's history. None of these changes the rows itself: the effects come back through the
// timeline's changes and its forwarder. Each runs on the task that awaits it.
namespace zirk::core::timeline {

inline constexpr std::string_view log_target = "zirk_core::timeline";

// Loads up to `count` older events. True once the start of the room's history has been reached.
boost::asio::awaitable<Result<bool>> paginate_back(TimelineHandle timeline, std::uint16_t count);

// Sends `text`, trimmed, read as Markdown: the trimmed text as body, with an HTML formatted body only when the
// Markdown has formatting. A text that trims to nothing sends nothing. The message shows at once as a local echo.
boost::asio::awaitable<Status> send_message(TimelineHandle timeline, std::string text);

// Sends the file at `path` as an attachment, its MIME type guessed from the file name's extension. Its local echo
// shows while the file uploads; the message is queued once the upload is done.
boost::asio::awaitable<Status> upload_attachment(TimelineHandle timeline, std::string path);

// Deletes the message whose row has `id`: a local echo not sent yet is taken out of the queue, a sent message gets
// a redaction. "message not found" when no message of the timeline has that id.
boost::asio::awaitable<Status> redact_message(TimelineHandle timeline, std::string id);

// Marks the room as read up to its newest event; a failure is only logged.
boost::asio::awaitable<void> send_read_receipt(TimelineHandle timeline);

// The first MIME type the bundled extension table lists for the path's file name, else "application/octet-stream".
// A name whose only dot is its first character has no extension.
std::string mime_type_for_path(std::string_view path);

}  // namespace zirk::core::timeline
