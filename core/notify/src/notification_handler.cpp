/*
 * Builds desktop notification records from the events a client reports during sync. The installed
 * handler first checks the first-sync flag and the push actions, then build_notification drops
 * events that deserve no record and fills in text, names and sound for the rest. The JSON helpers
 * return null or nullopt for a missing or mistyped field, so a malformed event gives no
 * notification instead of an exception.
 */
#include "core/notify/notification_handler.hpp"

#include <boost/json/value.hpp>

#include "base/unicode.hpp"

namespace zirk::core::notify {

namespace {

const boost::json::value* field(const boost::json::value& event, std::string_view key) {
  const auto* object = event.if_object();
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  // The pointer leads into the event itself, so it is valid only as long as the event is.
  return it == object->end() ? nullptr : &it->value();
}

std::optional<std::string> text_field(const boost::json::value& event, std::string_view key) {
  const auto* value = field(event, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::optional<std::string> media_label(const boost::json::value& content) {
  // A missing msgtype leaves an empty optional, which equals none of the strings below and so
  // gives no label.
  auto msgtype = text_field(content, "msgtype");
  if (msgtype == "m.image") return "sent an image";
  if (msgtype == "m.video") return "sent a video";
  if (msgtype == "m.audio") return "sent an audio message";
  if (msgtype == "m.file") return "sent a file";
  return std::nullopt;
}

std::optional<std::string> body_of(const boost::json::value& event, std::string_view type) {
  if (type == "m.room.encrypted") return "sent an encrypted message";
  if (type != "m.room.message") return std::nullopt;
  const auto* content = field(event, "content");
  if (content == nullptr) return std::nullopt;
  // The label comes before the body, so a media message shows "sent an image" and not the body
  // text it carries.
  if (auto label = media_label(*content)) return label;
  return text_field(*content, "body");
}

// Needs a non-empty ID, since substr(1) throws on an empty one; sender_name checks the form first.
// "@amy:x" gives "amy".
std::string localpart(std::string_view user_id) {
  auto rest = user_id.substr(1);
  return std::string(rest.substr(0, rest.find(':')));
}

// A Matrix user ID as far as a name is concerned: "@", a localpart and ":" with a server name.
bool is_user_id(std::string_view text) {
  // "@a:x" passes with its colon at 2. "@:x" fails because the colon at 1 leaves no localpart, and
  // "@a:" because nothing follows the colon.
  auto colon = text.find(':');
  return text.size() > 2 && text.front() == '@' && colon != std::string_view::npos && colon > 1 &&
         colon + 1 < text.size();
}

std::string sender_name(const matrix::room::Room& room, const std::string& sender) {
  if (!is_user_id(sender)) return sender;
  auto member = room.member(sender);
  if (member && member->display_name) return *member->display_name;
  return localpart(sender);
}

bool plays_sound(const matrix::push::Actions& actions) {
  for (const auto& action : actions.list)
    if (const auto* tweak = std::get_if<matrix::push::SetTweak>(&action); tweak && tweak->name == "sound") return true;
  return false;
}

}  // namespace

std::string truncate_body(std::string_view body) {
  // Ill-formed bytes (the library passes only checked UTF-8 on) count as the one U+FFFD each becomes.
  std::string text = unicode::to_utf8_lossy(body);
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only first bytes are counted and "é"
    // with its two bytes counts once. A text of exactly 160 characters runs to the end and stays
    // whole; the first byte of a 161st is where the cut falls, which is always a character
    // boundary.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == body_limit) {
      text.resize(i);
      return text + "…";
    }
    ++count;
  }
  return text;
}

std::optional<MessageNotification> build_notification(const matrix::client::EventNotice& notice) {
  if (notice.membership == matrix::room::RoomState::invited) return std::nullopt;
  auto type = text_field(notice.event, "type");
  auto sender = text_field(notice.event, "sender");
  if (!type || !sender) return std::nullopt;
  // The user's own messages, including those sent from another device, give no record.
  if (*sender == notice.account.user_id()) return std::nullopt;
  auto body = body_of(notice.event, *type);
  if (!body) return std::nullopt;

  MessageNotification record;
  record.body = truncate_body(*body);
  record.sender_name = sender_name(notice.room, *sender);
  record.room_name = notice.room.display_name(notice.account.user_id()).display_text();
  // An empty display text falls back to the room ID, so the notification still names its room.
  if (record.room_name.empty()) record.room_name = notice.room_id;
  record.play_sound = plays_sound(notice.actions);
  record.room_id = notice.room_id;
  record.is_direct = notice.account.is_direct(notice.room);
  return record;
}

void install_notification_handler(matrix::client::Client& client,
                                  runtime::BroadcastSender<MessageNotification> notifications,
                                  std::shared_ptr<std::atomic<bool>> first_sync_done) {
  client.add_event_handler([notifications = std::move(notifications), first_sync_done = std::move(first_sync_done)](
                               const matrix::client::EventNotice& notice) mutable {
    // The flag is read again for each event, so notifications begin with the first event after it
    // is set, without installing the handler anew.
    if (!first_sync_done->load() || !notice.actions.notify()) return;
    // Without a receiver the record is dropped, which is what a send does then.
    if (auto record = build_notification(notice)) (void)notifications.send(std::move(*record));
  });
}

}  // namespace zirk::core::notify
