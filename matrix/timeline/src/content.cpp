/*
 * Turns event JSON into the values a timeline item shows, and reads what edits and redactions mean
 * for other events. read_content picks a reader by state key and type: member events go through
 * read_member and classify, messages through read_message, which adds media details for attachment
 * types. A field that is missing or has the wrong type reads as absent and gets a fallback instead
 * of an exception. The edit readers return a target and replacement content that is still JSON, to
 * be parsed when the edit is applied. No mutable state is shared, so calls need no particular
 * order.
 */
#include "content.hpp"

#include <array>
#include <cstdint>

namespace zirk::matrix::timeline::detail {

// The string is copied out, so the result stays valid after the object is changed or destroyed.
std::optional<std::string> string_field(const boost::json::object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

// Returns a pointer into `object`, so it must not outlive the object or a change to it. A missing
// key and a value that is not an object both give null.
const boost::json::object* object_field(const boost::json::object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return it->value().if_object();
}

namespace {

std::optional<std::uint64_t> size_field(const boost::json::object& info) {
  auto it = info.find("size");
  if (it == info.end()) return std::nullopt;
  // A JSON number may be held as signed or unsigned, so both are tried. A size of 5 held as signed
  // passes here, while -5 fails both tests and counts as absent, as does a fraction.
  if (it->value().is_int64() && it->value().get_int64() >= 0)
    return static_cast<std::uint64_t>(it->value().get_int64());
  if (it->value().is_uint64()) return it->value().get_uint64();
  return std::nullopt;
}

MediaInfo read_media(MediaKind kind, const boost::json::object& content, const std::string& body) {
  MediaInfo media;
  media.kind = kind;
  // The body stands in for the name when no filename is given.
  media.name = string_field(content, "filename").value_or(body);
  media.source.url = string_field(content, "url");
  // The object is copied because the pointer aims into the event content, which the media may
  // outlive.
  if (const auto* file = object_field(content, "file")) media.source.file = *file;
  if (const auto* info = object_field(content, "info")) {
    media.mimetype = string_field(*info, "mimetype");
    media.size = size_field(*info);
  }
  return media;
}

MessageType message_type(std::string_view msgtype) {
  // An unlisted msgtype maps to `other`; read_message keeps the original string beside it, so the
  // exact value is not lost.
  if (msgtype == "m.text") return MessageType::text;
  if (msgtype == "m.emote") return MessageType::emote;
  if (msgtype == "m.notice") return MessageType::notice;
  if (msgtype == "m.image") return MessageType::image;
  if (msgtype == "m.file") return MessageType::file;
  if (msgtype == "m.audio") return MessageType::audio;
  if (msgtype == "m.video") return MessageType::video;
  if (msgtype == "m.key.verification.request") return MessageType::verification_request;
  if (msgtype == "m.location") return MessageType::location;
  if (msgtype == "m.server_notice") return MessageType::server_notice;
  return MessageType::other;
}

std::optional<MediaKind> media_kind(MessageType type) {
  switch (type) {
    case MessageType::image:
      return MediaKind::image;
    case MessageType::file:
      return MediaKind::file;
    case MessageType::audio:
      return MediaKind::audio;
    case MessageType::video:
      return MediaKind::video;
    default:
      return std::nullopt;
  }
}

// Maps a step between two memberships to what happened. An absent previous membership comes in as
// an empty string, so "" to "join" is joined. by_member tells a member's own act from someone
// else's: "join" to "leave" is left when true and kicked when false.
MembershipChange classify(std::string_view before, std::string_view after, bool by_member) {
  static constexpr std::array known = {"join", "invite", "leave", "ban", "knock"};
  auto is_known = [](std::string_view m) {
    // Empty means no earlier membership, which is a valid starting point and not an error.
    if (m.empty()) return true;
    for (auto k : known)
      if (m == k) return true;
    return false;
  };
  if (!is_known(before) || !is_known(after)) return MembershipChange::error;
  if (after == "join") {
    if (before == "invite") return MembershipChange::invitation_accepted;
    if (before == "join") return MembershipChange::none;
    if (before == "ban") return MembershipChange::error;
    // Reached from no membership, "leave" or "knock".
    return MembershipChange::joined;
  }
  if (after == "leave") {
    if (before == "join") return by_member ? MembershipChange::left : MembershipChange::kicked;
    if (before == "invite")
      return by_member ? MembershipChange::invitation_rejected : MembershipChange::invitation_revoked;
    if (before == "knock") return by_member ? MembershipChange::knock_retracted : MembershipChange::knock_denied;
    if (before == "ban") return MembershipChange::unbanned;
    // Only no membership or "leave" is left here, so nobody's standing changed.
    return MembershipChange::none;
  }
  if (after == "ban") {
    if (before == "ban") return MembershipChange::none;
    if (before == "join") return MembershipChange::kicked_and_banned;
    return MembershipChange::banned;
  }
  if (after == "invite") {
    if (before == "invite") return MembershipChange::none;
    if (before == "knock") return MembershipChange::knock_accepted;
    // A banned user has to be unbanned before an invitation, and a joined one cannot be invited,
    // so both steps are errors.
    if (before == "ban" || before == "join") return MembershipChange::error;
    return MembershipChange::invited;
  }
  // knock
  if (before == "knock") return MembershipChange::none;
  if (before == "ban" || before == "join" || before == "invite") return MembershipChange::error;
  // Only no membership or "leave" comes this far.
  return MembershipChange::knocked;
}

Content read_member(const boost::json::object& event, const boost::json::object& content, const std::string& member,
                    std::string_view sender) {
  // Must live as long as `before`, which refers to it when there is no previous content.
  const boost::json::object empty;
  const boost::json::object* prev = nullptr;
  if (const auto* unsigned_ = object_field(event, "unsigned")) prev = object_field(*unsigned_, "prev_content");
  const auto& before = prev ? *prev : empty;
  auto after_membership = string_field(content, "membership").value_or("");
  auto before_membership = string_field(before, "membership").value_or("");
  // Stops here because classify accepts an empty string as known and would fall through to its
  // knock cases.
  if (after_membership.empty()) return MembershipEvent{member, std::nullopt, MembershipChange::error};

  auto new_name = string_field(content, "displayname");
  auto old_name = string_field(before, "displayname");
  // Joining while joined is how a member changes name or avatar. Both fields stay empty when
  // neither differs.
  if (after_membership == "join" && before_membership == "join") {
    ProfileChange change{member, std::nullopt, std::nullopt};
    // Compares optionals, so setting or clearing a name counts too: from no name to "Ann" gives
    // the pair (nothing, "Ann").
    if (new_name != old_name) change.display_name.emplace(old_name, new_name);
    auto new_avatar = string_field(content, "avatar_url");
    auto old_avatar = string_field(before, "avatar_url");
    if (new_avatar != old_avatar) change.avatar_url.emplace(old_avatar, new_avatar);
    return change;
  }
  // A leave or ban may carry no name, so the one from before the change is used to say whom it
  // concerns.
  return MembershipEvent{member, new_name ? new_name : old_name,
                         classify(before_membership, after_membership, sender == member)};
}

}  // namespace

std::optional<Message> read_message(const boost::json::object& content) {
  auto msgtype = string_field(content, "msgtype");
  auto body = string_field(content, "body");
  if (!msgtype || !body) return std::nullopt;
  Message message;
  message.type = message_type(*msgtype);
  // Moved only after message_type has read it.
  message.msgtype = std::move(*msgtype);
  message.body = std::move(*body);
  message.format = string_field(content, "format");
  message.formatted_body = string_field(content, "formatted_body");
  // Uses message.body because the local `body` has already been moved from.
  if (auto kind = media_kind(message.type)) message.media = read_media(*kind, content, message.body);
  return message;
}

Content read_content(const boost::json::object& event, std::string_view type,
                     const std::optional<std::string>& state_key, std::string_view sender) {
  // Static because `content` below may refer to it for the rest of the call.
  static const boost::json::object no_content;
  const auto* content_ptr = object_field(event, "content");
  const auto& content = content_ptr ? *content_ptr : no_content;
  // The state key is tested before the type, so an m.room.message that has one is shown as other
  // state and not as a message.
  if (state_key) {
    if (type == "m.room.member") return read_member(event, content, *state_key, sender);
    return OtherState{std::string(type), *state_key, content, false};
  }
  if (type == "m.room.message") {
    if (auto message = read_message(content)) return std::move(*message);
    return Unsupported{"event"};
  }
  if (type == "m.sticker") {
    // A sticker without a body is still shown, with an empty one, unlike a message.
    auto body = string_field(content, "body").value_or("");
    auto media = read_media(MediaKind::sticker, content, body);
    // Replaces the filename read_media may have picked. This copies the body, so it has to come
    // before the move below.
    media.name = body;
    return Sticker{std::move(body), std::move(media)};
  }
  // An event still of this type was not decrypted; the session id tells which key it waits for.
  if (type == "m.room.encrypted") return UnableToDecrypt{string_field(content, "session_id")};
  if (type == "m.poll.start" || type == "org.matrix.msc3381.poll.start") return Unsupported{"poll"};
  return Unsupported{std::string(type)};
}

std::optional<Edit> read_edit(const boost::json::object& content) {
  const auto* relation = object_field(content, "m.relates_to");
  // An absent rel_type compares unequal to the string, so it ends here as well.
  if (!relation || string_field(*relation, "rel_type") != "m.replace") return std::nullopt;
  auto target = string_field(*relation, "event_id");
  const auto* new_content = object_field(content, "m.new_content");
  if (!target) return std::nullopt;
  // Without m.new_content the edit gets an empty object. read_message rejects that for lack of a
  // msgtype, so the target keeps its text.
  return Edit{std::move(*target), new_content ? *new_content : boost::json::object{}};
}

std::optional<Edit> read_decrypted_edit(const boost::json::object& clear_content,
                                        const boost::json::object& plaintext_content) {
  auto edit = read_edit(clear_content);
  // With no relation in the clear, both the relation and the new content come from the plaintext.
  if (!edit) return read_edit(plaintext_content);
  const auto* new_content = object_field(plaintext_content, "m.new_content");
  // Overwrites whatever read_edit took from the clear content, even when the plaintext has nothing
  // to put there.
  edit->new_content = new_content ? *new_content : boost::json::object{};
  return edit;
}

std::optional<std::string> read_redacts(const boost::json::object& event) {
  if (const auto* content = object_field(event, "content"))
    if (auto redacts = string_field(*content, "redacts")) return redacts;
  return string_field(event, "redacts");
}

boost::json::object redact(const boost::json::object& event, const boost::json::object& redaction) {
  static constexpr std::array kept_top = {"event_id",    "type",        "room_id",         "sender",
                                          "state_key",   "hashes",      "signatures",      "depth",
                                          "prev_events", "auth_events", "origin_server_ts"};
  // Builds the result from what is kept, so a key not listed is dropped by default. An
  // m.room.message ends with an empty content object.
  boost::json::object out;
  for (auto key : kept_top)
    if (auto it = event.find(key); it != event.end()) out[key] = it->value();

  auto type = string_field(event, "type").value_or("");
  std::vector<std::string_view> kept_content;
  if (type == "m.room.member")
    kept_content = {"membership", "join_authorised_via_users_server"};
  else if (type == "m.room.join_rules")
    kept_content = {"join_rule", "allow"};
  else if (type == "m.room.history_visibility")
    kept_content = {"history_visibility"};
  else if (type == "m.room.redaction")
    kept_content = {"redacts"};
  else if (type == "m.room.power_levels")
    kept_content = {"ban",    "events",        "events_default", "invite",       "kick",
                    "redact", "state_default", "users",          "users_default"};
  boost::json::object content;
  if (const auto* old = object_field(event, "content")) {
    // The creation event keeps its whole content; the other types keep the keys chosen above,
    // which for an unlisted type are none.
    if (type == "m.room.create") {
      content = *old;
    } else {
      for (auto key : kept_content)
        if (auto it = old->find(key); it != old->end()) content[key] = it->value();
    }
  }
  out["content"] = std::move(content);
  boost::json::object unsigned_;
  // Stores the whole redaction event. The presence of this object is what marks the event as
  // redacted when it is read again.
  unsigned_["redacted_because"] = redaction;
  out["unsigned"] = std::move(unsigned_);
  return out;
}

}  // namespace zirk::matrix::timeline::detail
