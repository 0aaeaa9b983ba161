/*
 * Turns Matrix events into one-line previews and finds the newest cached event of a room that has
 * one. The cache walk hands events to the event check, which refuses unsuitable ones, picks a text
 * by type, drops the reply quote and joins the remaining lines with spaces. A missing key or a
 * wrong JSON type leads to no preview, not to an exception.
 */
#include "core/sync/preview.hpp"

#include <boost/json/object.hpp>

#include "base/unicode.hpp"

namespace zirk::core::sync {

namespace {

const boost::json::object* object_at(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value ? value->if_object() : nullptr;
}

// The view borrows the event's string, so it must not outlive the event.
std::optional<std::string_view> string_at(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

bool is_redacted(const boost::json::object& event) {
  const auto* unsigned_ = object_at(event, "unsigned");
  return unsigned_ && unsigned_->contains("redacted_because");
}

bool is_edit(const boost::json::object& content) {
  const auto* relation = object_at(content, "m.relates_to");
  // An absent `rel_type` compares unequal to the text, so other relations, such as replies, are
  // not taken for edits.
  return relation && string_at(*relation, "rel_type") == "m.replace";
}

// The body of an m.room.message before cleaning; none for message types without a preview.
std::optional<std::string> message_body(const boost::json::object& content) {
  auto msgtype = string_at(content, "msgtype");
  auto body = string_at(content, "body");
  // A photo, video or audio message needs a body too, although its preview does not show it.
  if (!msgtype || !body) return std::nullopt;
  if (*msgtype == "m.text" || *msgtype == "m.notice" || *msgtype == "m.emote") return std::string(*body);
  if (*msgtype == "m.file") return "File: " + std::string(*body);
  if (*msgtype == "m.image") return "Photo";
  if (*msgtype == "m.video") return "Video";
  if (*msgtype == "m.audio") return "Audio";
  return std::nullopt;
}

bool is_blank(std::string_view line) {
  auto trimmed = unicode::trim(line);
  // Text that is not valid UTF-8 is not white space either.
  return trimmed && trimmed->empty();
}

}  // namespace

std::vector<std::string_view> strip_reply_fallback(std::string_view body) {
  std::vector<std::string_view> lines;
  while (!body.empty()) {
    auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // A carriage return is dropped just where a line feed follows: "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
  }
  // Quote lines are skipped at the start alone: "> hi", an empty line, "yes" and "> no" leave
  // "yes" and "> no".
  std::size_t first = 0;
  while (first < lines.size() && lines[first].starts_with("> "))
    ++first;
  std::vector<std::string_view> kept;
  for (std::size_t i = first; i < lines.size(); ++i)
    if (!is_blank(lines[i])) kept.push_back(lines[i]);
  return kept;
}

std::optional<Preview> preview_event(const boost::json::value& value) {
  const auto* event = value.if_object();
  // The key's presence marks a state event, even when its value is an empty string.
  if (!event || event->contains("state_key")) return std::nullopt;
  auto type = string_at(*event, "type");
  auto sender = string_at(*event, "sender");
  const auto* ts = event->if_contains("origin_server_ts");
  const auto* content = object_at(*event, "content");
  // The parser stores integers above the signed 64-bit range as another kind, so those are refused
  // along with negative ones, and the cast below loses nothing.
  if (!type || !sender || !ts || !ts->is_int64() || ts->get_int64() < 0 || !content) return std::nullopt;
  if (is_redacted(*event)) return std::nullopt;

  std::optional<std::string> body;
  if (*type == "m.room.encrypted") {
    body = "Encrypted message";
  } else if (*type == "m.room.message" && !is_edit(*content)) {
    body = message_body(*content);
  }
  if (!body) return std::nullopt;

  // A body made up of quotes and blank lines gives a preview with empty text, not none.
  std::string cleaned;
  auto lines = strip_reply_fallback(*body);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) cleaned += ' ';
    cleaned += lines[i];
  }
  return Preview{std::move(cleaned), std::string(*sender), static_cast<std::uint64_t>(ts->get_int64())};
}

std::optional<Preview> last_message_preview(const matrix::client::Client& client, std::string_view room_id) {
  std::optional<Preview> found;
  auto walked = client.visit_cached_events(room_id, [&](const boost::json::value& event) {
    // Overwritten on each visit, so this relies on the walk going from newest to oldest and ending
    // once true is returned.
    found = preview_event(event);
    return found.has_value();
  });
  // A failed walk gives none, even if an event had been found.
  if (!walked) return std::nullopt;
  return found;
}

}  // namespace zirk::core::sync
