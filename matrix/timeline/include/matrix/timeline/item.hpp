#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// The items of a room's timeline: events as the user sees them (with edits and redactions applied and the sender's
// profile attached) and the virtual items between them. Plain values: a subscriber may copy and keep them.
namespace zirk::matrix::timeline {

// A member's profile as the room knew it when the event was shown.
struct Profile {
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  bool operator==(const Profile&) const = default;
};

enum class MessageType {
  text,
  emote,
  notice,
  image,
  file,
  audio,
  video,
  verification_request,
  location,
  server_notice,
  other
};

enum class MediaKind : std::uint8_t { image = 0, video = 1, audio = 2, file = 3, sticker = 4 };

// Where an attachment's bytes are: `url` holds the content URI of a plain file; `file` the encrypted-file object
// (URI, key, iv, hashes) of an encrypted one, as the event gave it.
struct MediaSource {
  std::optional<std::string> url;
  std::optional<boost::json::object> file;
  bool operator==(const MediaSource&) const = default;
};

struct MediaInfo {
  MediaKind kind = MediaKind::file;
  // The file name the event gives, else its body.
  std::string name;
  MediaSource source;
  std::optional<std::string> mimetype;
  std::optional<std::uint64_t> size;
  bool operator==(const MediaInfo&) const = default;
};

// An m.room.message, or the newest content of its edits.
struct Message {
  MessageType type = MessageType::text;
  // The msgtype exactly as received.
  std::string msgtype;
  std::string body;
  std::optional<std::string> format;
  std::optional<std::string> formatted_body;
  // For image, file, audio and video messages.
  std::optional<MediaInfo> media;
  // A later event from the same sender replaced this content.
  bool edited = false;
  bool operator==(const Message&) const = default;
};

struct Sticker {
  std::string body;
  MediaInfo media;
  bool operator==(const Sticker&) const = default;
};

struct Redacted {
  bool operator==(const Redacted&) const = default;
};

// An m.room.encrypted event this device cannot decrypt (yet).
struct UnableToDecrypt {
  std::optional<std::string> session_id;
  bool operator==(const UnableToDecrypt&) const = default;
};

// How a member's membership moved, following Matrix's membership transitions.
enum class MembershipChange {
  none,
  error,
  joined,
  left,
  banned,
  unbanned,
  kicked,
  invited,
  kicked_and_banned,
  invitation_accepted,
  invitation_rejected,
  invitation_revoked,
  knocked,
  knock_accepted,
  knock_retracted,
  knock_denied,
};

struct MembershipEvent {
  std::string user_id;
  // From the new membership content, else the previous one.
  std::optional<std::string> display_name;
  MembershipChange change = MembershipChange::none;
  bool operator==(const MembershipEvent&) const = default;
};

// A joined member changed their display name or avatar. A field is set only when that value changed; its pair is
// (old, new).
struct ProfileChange {
  std::string user_id;
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> display_name;
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> avatar_url;
  bool operator==(const ProfileChange&) const = default;
};

// Any other state event; the content as sent (empty once redacted).
struct OtherState {
  std::string type;
  std::string state_key;
  boost::json::object content;
  bool redacted = false;
  bool operator==(const OtherState&) const = default;
};

// A message-like event of another kind (poll, call, reaction-less custom event): its type.
struct Unsupported {
  std::string type;
  bool operator==(const Unsupported&) const = default;
};

using Content =
    std::variant<Message, Sticker, Redacted, UnableToDecrypt, MembershipEvent, ProfileChange, OtherState, Unsupported>;

// How far sending a local echo has got. An event from the server is always `sent`.
struct SendState {
  enum class Kind { sending, sent, failed };
  Kind kind = Kind::sent;
  // The error's text when failed.
  std::string error;
  bool operator==(const SendState&) const = default;
};

// What the crypto layer says about a decrypted event. Filled in by the decryptor.
struct EncryptionInfo {
  std::string sender_key;
  std::optional<std::string> device_id;
  std::string session_id;
  // The room key came forwarded by another of our devices: the message is only as authentic as that device says.
  bool forwarded = false;
  // The session's keys are those of the sender's known device.
  bool sender_key_matches_device = false;
  // The sender's device is verified, locally or through its owner's cross-signing.
  bool device_verified = false;
  bool operator==(const EncryptionInfo&) const = default;

  // The message comes from a verified device of its sender, beyond doubt; anything else deserves a warning.
  bool trusted() const { return device_verified && sender_key_matches_device && !forwarded; }
};

struct EventItem {
  // The server's event ID; absent for a local echo not sent yet.
  std::optional<std::string> event_id;
  // For a local echo (and the remote echo that replaced it): the transaction ID it was sent with.
  std::optional<std::string> transaction_id;
  std::string sender;
  // Unknown until the room's members tell it.
  std::optional<Profile> sender_profile;
  std::int64_t timestamp_ms = 0;
  Content content;
  bool is_local_echo = false;
  // Sent by the signed-in user.
  bool is_own = false;
  SendState send_state;
  std::optional<EncryptionInfo> encryption_info;
  // Users whose newest read receipt is on this item, with the receipt's time.
  std::map<std::string, std::int64_t> read_receipts;
  bool operator==(const EventItem&) const = default;
};

struct DayDivider {
  // A moment of the local day that begins at the divider: the time of its first item.
  std::int64_t timestamp_ms = 0;
  bool operator==(const DayDivider&) const = default;
};
struct ReadMarker {
  bool operator==(const ReadMarker&) const = default;
};
struct TimelineStart {
  bool operator==(const TimelineStart&) const = default;
};

using VirtualItem = std::variant<DayDivider, ReadMarker, TimelineStart>;

struct TimelineItem {
  // Unique within the timeline, and kept while the item is updated in place: the event ID, or the transaction ID
  // for a local echo and for the remote echo that replaced it; virtual items have ids of their own.
  std::string id;
  std::variant<EventItem, VirtualItem> kind;

  const EventItem* event() const { return std::get_if<EventItem>(&kind); }
  const VirtualItem* virtual_item() const { return std::get_if<VirtualItem>(&kind); }
  bool operator==(const TimelineItem&) const = default;
};

}  // namespace zirk::matrix::timeline
