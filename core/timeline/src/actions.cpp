/*
 * Carries out what a user does in an open room: paging back, sending text or a file, deleting a
 * message and acknowledging what was read. Each action is a coroutine that takes the shared
 * timeline handle by value, so the client, room and timeline it works on outlive its suspensions.
 * Text goes to the client in one step, while a file is read, shown as a temporary echo, uploaded
 * and then sent as a message. Failures come back to the caller as errors, except that a failed
 * read receipt is only logged.
 */
#include "core/timeline/actions.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/timeline/convert.hpp"
#include "matrix/format/markdown.hpp"
#include "pending_uploads.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::timeline {

namespace {

// The two formatted fields are added only when the Markdown rendering yields a formatted body;
// otherwise the message carries msgtype and body alone.
boost::json::object text_message_content(std::string_view text) {
  auto rendered = matrix::format::text_content_from_markdown(text);
  boost::json::object content{{"msgtype", "m.text"}, {"body", rendered.body}};
  if (rendered.formatted_body) {
    content["format"] = matrix::format::html_format;
    content["formatted_body"] = *rendered.formatted_body;
  }
  return content;
}

// Judges by the prefix of the MIME type, case included: image/png is an image, while
// application/pdf or an empty type ends as a plain file.
MediaKind media_kind_of(std::string_view mimetype) {
  if (mimetype.starts_with("image/")) return MediaKind::image;
  if (mimetype.starts_with("video/")) return MediaKind::video;
  if (mimetype.starts_with("audio/")) return MediaKind::audio;
  return MediaKind::file;
}

std::string_view msgtype_of(MediaKind kind) {
  switch (kind) {
    case MediaKind::image:
      return "m.image";
    case MediaKind::video:
      return "m.video";
    case MediaKind::audio:
      return "m.audio";
    default:
      return "m.file";
  }
}

struct Attachment {
  std::string name;
  std::string mimetype;
  Bytes bytes;
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Must be built before the bytes are moved into the upload, since the row takes its size from
// them. The media source is a default one because nothing has been uploaded yet.
MessageRow upload_echo(const matrix::client::Client& client, const Attachment& attachment) {
  static std::atomic<std::uint64_t> next_upload{0};
  std::string own = client.session() ? client.session()->user_id : std::string();
  MessageRow row;
  row.kind = build_media_info(media_kind_of(attachment.mimetype), attachment.name, MediaSource{}, attachment.mimetype,
                              attachment.bytes.size());
  // The counter is atomic and shared by the whole process, so uploads in different rooms or on
  // different threads get different ids; the first is upload-1.
  row.id = fmt::format("upload-{}", ++next_upload);
  // Has to come before own is moved away on the next line. Without a session own is empty and so
  // is the name.
  row.sender_name = localpart(own);
  row.sender = std::move(own);
  row.send_state = SendState{SendState::Kind::sending, {}};
  row.timestamp_ms = now_ms();
  row.own = true;
  return row;
}

// Takes the upload's echo back however the upload ends, cancellation included.
struct EchoShown {
  std::shared_ptr<detail::PendingUploads> uploads;
  std::string id;
  ~EchoShown() { uploads->remove(id); }
};

boost::asio::awaitable<Status> send_attachment(TimelineHandle timeline, std::string path) {
  Attachment attachment{std::filesystem::path(path).filename().string(), mime_type_for_path(path), {}};
  ZIRK_CO_TRY(attachment.bytes, co_await runtime::spawn_blocking(
                                    [&] { return file::read_file(path).context(fmt::format("reading {}", path)); }));
  auto echo = upload_echo(timeline->client, attachment);
  // Set up before the echo is added, so an early return from ZIRK_CO_TRY or a destroyed coroutine
  // still removes it. The id is copied here because the next line moves the echo away.
  EchoShown shown{timeline->uploads, echo.id};
  timeline->uploads->add(std::move(echo));

  const auto kind = media_kind_of(attachment.mimetype);
  // Taken now because the upload below moves the bytes out of the attachment.
  const auto size = attachment.bytes.size();
  ZIRK_CO_TRY(auto content, co_await timeline->client.upload(timeline->room_id, std::move(attachment.bytes),
                                                             attachment.mimetype, attachment.name));
  content["msgtype"] = msgtype_of(kind);
  content["body"] = attachment.name;
  content["info"] = boost::json::object{{"mimetype", attachment.mimetype}, {"size", size}};
  ZIRK_CO_TRY_STATUS(co_await timeline->client.send_message(timeline->room_id, std::move(content)));
  co_return Status{};
}

}  // namespace

boost::asio::awaitable<Result<bool>> paginate_back(TimelineHandle timeline, std::uint16_t count) {
  co_return co_await timeline->timeline->paginate_back(count);
}

boost::asio::awaitable<Status> send_message(TimelineHandle timeline, std::string text) {
  ZIRK_CO_TRY_CONTEXT(auto trimmed, "sending message", unicode::trim(text));
  // Blank text counts as done: nothing is sent and no error is reported.
  if (trimmed.empty()) co_return Status{};
  ZIRK_CO_TRY_CONTEXT(auto sent, "sending message",
                      co_await timeline->client.send_message(timeline->room_id, text_message_content(trimmed)));
  (void)sent;
  co_return Status{};
}

boost::asio::awaitable<Status> upload_attachment(TimelineHandle timeline, std::string path) {
  auto sent = co_await send_attachment(std::move(timeline), std::move(path));
  if (!sent) co_return std::move(sent).error().context("uploading the file");
  co_return Status{};
}

// The id is a row's, so the timeline item is looked up first to learn which identifier the client
// can redact. A virtual item such as a day divider leaves no target and ends as "message not
// found".
boost::asio::awaitable<Status> redact_message(TimelineHandle timeline, std::string id) {
  auto items = co_await runtime::spawn_blocking([&] { return timeline->timeline->items(); });
  std::optional<std::string> target;
  for (const auto& item : items) {
    if (item.id != id) continue;
    // The event ID is preferred; an event without one, such as an unsent local echo, goes by its
    // transaction ID.
    if (const auto* event = item.event()) target = event->event_id ? event->event_id : event->transaction_id;
    break;
  }
  if (!target) co_return Error("message not found");
  auto redacted = co_await timeline->client.redact(timeline->room_id, std::move(*target), std::nullopt);
  if (!redacted) co_return std::move(redacted).error().context("deleting the message");
  co_return Status{};
}

boost::asio::awaitable<void> send_read_receipt(TimelineHandle timeline) {
  auto sent = co_await timeline->client.send_read_receipt(timeline->room_id);
  if (!sent) log::warn(log_target, "sending read receipt failed", {{"error", sent.error().chain_text()}});
}

}  // namespace zirk::core::timeline
