/*
 * Decides what each timeline item looks like in the conversation, with every text, name and
 * warning settled so that the view has nothing left to work out. An item is either virtual, which
 * maps directly to a divider, marker or start row, or an event. An event is first tried as a
 * message through kind_of and message_row; if it is not one, notice_sentence tries to tell it as a
 * sentence, and if that fails too the item gets no row. The functions keep no state between calls
 * and depend only on their arguments.
 */
#include "core/timeline/convert.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "matrix/format/format.hpp"
#include "matrix/format/sanitize.hpp"

namespace zirk::core::timeline {

namespace mt = matrix::timeline;

namespace {

// Ill-formed text (the library checks events as UTF-8, so never expected) counts as visible rather than be lost.
bool has_visible_character(std::string_view text) {
  auto trimmed = unicode::trim(text);
  return !trimmed || !trimmed->empty();
}

// A display name made only of white space would leave the row looking unsigned, so it counts as
// missing and the localpart is used. A usable name is returned as it stands, not trimmed.
std::string sender_name_of(const mt::EventItem& event) {
  if (event.sender_profile && event.sender_profile->display_name &&
      has_visible_character(*event.sender_profile->display_name))
    return *event.sender_profile->display_name;
  return localpart(event.sender);
}

// Formatted bodies enter a row only through here, so the HTML a row carries has been through
// sanitize_html. Any format other than the HTML one is ignored and the plain body stands alone.
std::optional<html::SanitizedHtml> rich_body(const mt::Message& message) {
  if (message.format != matrix::format::html_format || !message.formatted_body) return std::nullopt;
  return matrix::format::sanitize_html(*message.formatted_body);
}

// What a message's content decides about its row, before the event's sender, time and encryption
// are added. Only message_kind sets edited; stickers, redacted and undecryptable events keep
// false.
struct Kind {
  MessageKind kind;
  std::optional<html::SanitizedHtml> html;
  bool edited = false;
};

MediaInfo media_of(const mt::MediaInfo& media) {
  return build_media_info(media.kind, media.name, media.source, media.mimetype, media.size);
}

Kind message_kind(const mt::Message& message) {
  using T = mt::MessageType;
  // Starts as unsupported under the message's own type, so a case below that sets nothing still
  // gives a drawable row. An image message without media, for instance, keeps its msgtype as the
  // label instead of disappearing.
  Kind out{UnsupportedMessage{message.msgtype}, std::nullopt, message.edited};
  switch (message.type) {
    case T::text:
      out.kind = TextMessage{message.body};
      out.html = rich_body(message);
      break;
    case T::emote:
      out.kind = EmoteMessage{message.body};
      out.html = rich_body(message);
      break;
    case T::notice:
      out.kind = NoticeMessage{message.body};
      out.html = rich_body(message);
      break;
    case T::image:
    case T::video:
    case T::audio:
    case T::file:
      if (message.media) out.kind = media_of(*message.media);
      break;
    case T::verification_request:
      out.kind = NoticeMessage{"Requested a verification"};
      break;
    case T::location:
    case T::server_notice:
    case T::other:
      break;
  }
  return out;
}

// Matches by prefix, so m.call.invite and m.call.hangup are both covered without listing each call
// event.
bool is_call_event(std::string_view type) {
  return type.starts_with("m.call.") || type.starts_with("org.matrix.msc3401.call") ||
         type.starts_with("org.matrix.msc4075.call");
}

// The message kind of message-like content; none for content that is not message-like or is not drawn.
std::optional<Kind> kind_of(const mt::Content& content) {
  return std::visit(
      [](const auto& c) -> std::optional<Kind> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, mt::Message>) {
          return message_kind(c);
        } else if constexpr (std::is_same_v<C, mt::Sticker>) {
          return Kind{media_of(c.media)};
        } else if constexpr (std::is_same_v<C, mt::Redacted>) {
          return Kind{RedactedMessage{}};
        } else if constexpr (std::is_same_v<C, mt::UnableToDecrypt>) {
          return Kind{UndecryptableMessage{}};
        } else if constexpr (std::is_same_v<C, mt::Unsupported>) {
          // The library names a message it could not read "event": it failed to parse, and is not drawn.
          if (c.type == "event" || is_call_event(c.type)) return std::nullopt;
          if (c.type == "poll") return Kind{UnsupportedMessage{"poll"}};
          // This "event" is a label for the view and does produce a row, unlike the library's own
          // "event" type filtered out above.
          return Kind{UnsupportedMessage{"event"}};
        } else {
          // Membership, profile and state changes end here; event_row then tries them as a notice.
          return std::nullopt;
        }
      },
      content);
}

bool is_undecryptable(const MessageKind& kind) {
  return std::holds_alternative<UndecryptableMessage>(kind);
}

// Joins the kind with what the event itself tells. The kind is taken by value and its parts are
// moved into the row, so anything that must be read from it has to be read before those moves.
MessageRow message_row(const std::string& id, const mt::EventItem& event, Kind kind, std::string sender_name,
                       const ConversionContext& context) {
  MessageRow row;
  const bool undecryptable = is_undecryptable(kind.kind);
  row.id = id;
  row.sender = event.sender;
  row.sender_name = std::move(sender_name);
  if (event.sender_profile) row.sender_avatar = event.sender_profile->avatar_url;
  if (auto code = assess_authenticity(event, context.room_encrypted)) row.shield = std::string(shield_sentence(*code));
  row.html = std::move(kind.html);
  // An event from the server gets the default state, whatever its own field holds; only a local
  // echo has progress or a failure to report.
  row.send_state = event.is_local_echo ? event.send_state : SendState{};
  row.timestamp_ms = event.timestamp_ms;
  // Any one sign is enough: a local echo, the library's own flag, or a sender equal to the
  // signed-in user. Without a signed-in user the last test is skipped.
  row.own = event.is_local_echo || event.is_own || (context.own_user_id && *context.own_user_id == event.sender);
  row.edited = kind.edited;
  // An undecryptable event counts as encrypted even without encryption info, while a local echo
  // never does, since its info is not consulted.
  row.encrypted = undecryptable || (!event.is_local_echo && event.encryption_info.has_value());
  row.kind = std::move(kind.kind);
  return row;
}

// The actor is the event's sender and the member is the user whose membership changed; they differ
// when one user acts on another, as in "ann removed bob". Where the member acts alone, only the
// member is named.
std::optional<std::string> membership_sentence(const mt::MembershipEvent& change, const std::string& actor) {
  using C = mt::MembershipChange;
  const std::string member = change.display_name ? *change.display_name : localpart(change.user_id);
  switch (change.change) {
    case C::joined:
    case C::invitation_accepted:
      return fmt::format("{} joined", member);
    case C::left:
      return fmt::format("{} left", member);
    case C::banned:
    case C::kicked_and_banned:
      return fmt::format("{} banned {}", actor, member);
    case C::unbanned:
      return fmt::format("{} unbanned {}", actor, member);
    case C::kicked:
      return fmt::format("{} removed {}", actor, member);
    case C::invited:
      return fmt::format("{} invited {}", actor, member);
    case C::invitation_rejected:
      return fmt::format("{} declined the invite", member);
    case C::invitation_revoked:
      return fmt::format("{} revoked the invite for {}", actor, member);
    case C::knocked:
      return fmt::format("{} asked to join", member);
    // These changes have no sentence, so the item is not drawn.
    case C::none:
    case C::error:
    case C::knock_accepted:
    case C::knock_retracted:
    case C::knock_denied:
      return std::nullopt;
  }
  // Reached only by a value outside the enumeration. Leaving out a default label lets the compiler
  // warn when a new change is not handled.
  return std::nullopt;
}

// Only a change of display name is told; a change of avatar alone gives no row. The missing new
// name is tested first, so the later lines can read it freely. From Ann to Anna reads "Ann is now
// known as Anna".
std::optional<std::string> profile_sentence(const mt::ProfileChange& change, const std::string& actor) {
  if (!change.display_name) return std::nullopt;
  const auto& [old_name, new_name] = *change.display_name;
  if (!new_name) return fmt::format("{} removed their display name", actor);
  if (!old_name) return fmt::format("{} set their name to {}", localpart(change.user_id), *new_name);
  return fmt::format("{} is now known as {}", *old_name, *new_name);
}

std::optional<std::string> text_field(const boost::json::object& content, std::string_view key) {
  auto it = content.find(key);
  if (it == content.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

std::optional<std::string> state_sentence(const mt::OtherState& state, const std::string& actor) {
  if (state.type == "m.room.create") return fmt::format("{} created the room", actor);
  if (state.type == "m.room.encryption") return fmt::format("{} turned on end-to-end encryption", actor);
  // Comes after creation and encryption because those sentences need nothing from the content. A
  // redacted name or topic has no text left to quote and is left out.
  if (state.redacted) return std::nullopt;
  // A name or topic that is missing or not text reads as empty, as an empty one would.
  if (state.type == "m.room.name")
    return fmt::format("{} renamed the channel to {}", actor, text_field(state.content, "name").value_or(""));
  if (state.type == "m.room.topic")
    return fmt::format("{} changed the topic: {}", actor, text_field(state.content, "topic").value_or(""));
  return std::nullopt;
}

std::optional<std::string> notice_sentence(const mt::Content& content, const std::string& actor) {
  if (const auto* member = std::get_if<mt::MembershipEvent>(&content)) return membership_sentence(*member, actor);
  if (const auto* profile = std::get_if<mt::ProfileChange>(&content)) return profile_sentence(*profile, actor);
  if (const auto* state = std::get_if<mt::OtherState>(&content)) return state_sentence(*state, actor);
  return std::nullopt;
}

std::optional<TimelineRow> event_row(const std::string& id, const mt::EventItem& event,
                                     const ConversionContext& context) {
  std::string sender_name = sender_name_of(event);
  // The sender name is moved only on the path that returns, so it is still intact for the notice
  // below.
  if (auto kind = kind_of(event.content))
    return TimelineRow(message_row(id, event, std::move(*kind), std::move(sender_name), context));
  if (auto sentence = notice_sentence(event.content, sender_name))
    return TimelineRow(StateNoticeRow{id, std::move(*sentence), event.timestamp_ms});
  return std::nullopt;
}

TimelineRow virtual_row(const std::string& id, const mt::VirtualItem& item) {
  return std::visit(
      [&](const auto& v) -> TimelineRow {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, mt::DayDivider>) {
          return DayDividerRow{id, v.timestamp_ms};
        } else if constexpr (std::is_same_v<V, mt::ReadMarker>) {
          return ReadMarkerRow{id};
        } else {
          // Every virtual item that is neither a day divider nor a read marker is taken for the
          // start of the timeline, so a new alternative needs its own branch above.
          return TimelineStartRow{id};
        }
      },
      item);
}

}  // namespace

std::optional<TimelineRow> convert_timeline_item(const mt::TimelineItem& item, const ConversionContext& context) {
  if (const auto* event = item.event()) return event_row(item.id, *event, context);
  // An item that is not an event is taken to be virtual, so the pointer is dereferenced without a
  // check.
  return virtual_row(item.id, *item.virtual_item());
}

// Allocates a new source on each call, so the pointer is never null. Converting an unchanged item
// again gives a different pointer, and the rows still match because MediaInfo compares the sources
// by value.
MediaInfo build_media_info(MediaKind kind, std::string name, const MediaSource& source,
                           std::optional<std::string> mimetype, std::optional<std::uint64_t> size) {
  return MediaInfo{size, std::move(name), std::move(mimetype), std::make_shared<const MediaSource>(source), kind};
}

std::string localpart(std::string_view user_id) {
  // substr(1) throws on an empty string, so that case is answered first.
  if (user_id.empty()) return {};
  auto rest = user_id.substr(1);
  // For "@ann:example.org" the rest is "ann:example.org" and the colon is at 3, giving "ann".
  // Without a colon find returns npos, and substr then keeps the whole rest.
  return std::string(rest.substr(0, rest.find(':')));
}

std::string_view shield_sentence(ShieldCode code) {
  switch (code) {
    case ShieldCode::authenticity_not_guaranteed:
      return "The authenticity of this encrypted message can't be guaranteed on this device.";
    case ShieldCode::unknown_device:
      return "Encrypted by an unknown or deleted device.";
    case ShieldCode::unsigned_device:
      return "Encrypted by a device not verified by its owner.";
    case ShieldCode::unverified_identity:
      return "Encrypted by an unverified user.";
    case ShieldCode::verification_violation:
      return "The sender's verified identity has changed.";
    case ShieldCode::mismatched_sender:
      return "The sender of this event doesn't match the device that sent it.";
    case ShieldCode::sent_in_clear:
      return "Not encrypted.";
  }
  return {};
}

// The first matching doubt wins, so the order of the tests decides which single warning the row
// shows.
std::optional<ShieldCode> assess_authenticity(const mt::EventItem& event, bool room_encrypted) {
  if (event.is_local_echo || std::holds_alternative<mt::UnableToDecrypt>(event.content)) return std::nullopt;
  if (!event.encryption_info) {
    // A deleted message has lost whatever encryption it had; only a readable message sent in the clear is suspect.
    if (!room_encrypted || std::holds_alternative<mt::Redacted>(event.content)) return std::nullopt;
    return ShieldCode::sent_in_clear;
  }
  const auto& info = *event.encryption_info;
  // Tested before the device, so a forwarded message gets this warning even when its device is
  // missing or its key does not match.
  if (info.forwarded) return ShieldCode::authenticity_not_guaranteed;
  if (!info.device_id) return ShieldCode::unknown_device;
  if (!info.sender_key_matches_device) return ShieldCode::mismatched_sender;
  return std::nullopt;
}

}  // namespace zirk::core::timeline
