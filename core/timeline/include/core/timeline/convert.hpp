#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/timeline/rows.hpp"
#include "matrix/timeline/item.hpp"

// Turning one timeline item into at most one row. Pure: the same item and context always give the same row, which
// is what lets the forwarder keep a converted row until its item changes.
namespace zirk::core::timeline {

struct ConversionContext {
  // The signed-in user, when the client has one.
  std::optional<std::string> own_user_id;
  // The room has end-to-end encryption: an event that came in the clear then deserves a warning.
  bool room_encrypted = false;

  bool operator==(const ConversionContext&) const = default;
};

// The row that draws `item`, or none when the item is not drawn (a state change without a sentence, a call event,
// an event that failed to parse).
std::optional<TimelineRow> convert_timeline_item(const matrix::timeline::TimelineItem& item,
                                                 const ConversionContext& context);

MediaInfo build_media_info(MediaKind kind, std::string name, const MediaSource& source,
                           std::optional<std::string> mimetype, std::optional<std::uint64_t> size);

// The text after the user ID's first character up to the first ":", or the whole rest when it has none.
std::string localpart(std::string_view user_id);

// Why a message's authenticity is in doubt. Assessed leniently: a device or identity that is merely unverified
// gives no warning.
enum class ShieldCode {
  authenticity_not_guaranteed,
  unknown_device,
  unsigned_device,
  unverified_identity,
  verification_violation,
  mismatched_sender,
  sent_in_clear,
};

std::string_view shield_sentence(ShieldCode code);

// The warning an event item deserves, if any: none for a local echo, an undecryptable event, or an event of a room
// without encryption that came in the clear.
std::optional<ShieldCode> assess_authenticity(const matrix::timeline::EventItem& event, bool room_encrypted);

}  // namespace zirk::core::timeline
