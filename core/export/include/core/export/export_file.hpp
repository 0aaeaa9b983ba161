#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "core/devices/devices.hpp"
#include "core/sync/sync_state.hpp"
#include "core/timeline/rows.hpp"

// The data export's document: one pretty-printed JSON file holding the account, its devices, its servers and the
// history of every joined room this device could read. Its objects are generic JSON values; the writer puts every
// object's members in ascending byte order of their keys, whatever order they were added in.
namespace zirk::core::exports {

inline constexpr std::string_view format_tag = "zirk-export-v1";
inline constexpr std::string_view export_note =
    "Messages are end-to-end encrypted: this file holds what this device could decrypt. Attached files are listed by "
    "name; open them in Zirk to save them.";

// The message object of a message row; none for day dividers, the read marker, the timeline start and state notices.
std::optional<boost::json::object> export_message(const timeline::TimelineRow& row);
// The content object of a message: its text and type, or only its type; an attachment by name, MIME type and size.
boost::json::object export_message_content(const timeline::MessageKind& kind);
// The message objects of the rows, in order.
boost::json::array export_messages(const timeline::TimelineRows& rows);

// One device object (device_id, name, this_device, trusted) per device, in order; the last-seen time stays out.
boost::json::array export_devices(const std::vector<devices::DeviceInfo>& devices);

// One server object (name, room_id) per summary that is a space, in order.
boost::json::array export_servers(const std::vector<sync::RoomSummary>& summaries);

// The room object of a summary that is not a space, with its history (message objects, or one history error object).
boost::json::object export_room(const sync::RoomSummary& summary, boost::json::array messages);

// The one-element `messages` of a room whose history could not be read: {"error": the error with its causes}.
boost::json::array history_error(const Error& error);

// The account object: `display_name` null when none.
boost::json::object export_account(std::string_view user_id, const std::optional<std::string>& display_name,
                                   std::string_view homeserver_url);

// The time of the export in UTC as "YYYY-MM-DDTHH:MM:SS", the fraction of a second with 3, 6 or 9 digits (the
// fewest that hold it exactly; none when it is zero), and "+00:00".
std::string format_exported_at(std::chrono::system_clock::time_point time);

// "zirk-export-<localpart>-<UTC %Y%m%d-%H%M%S>.json". The localpart comes from another person's server, so it is
// made safe as a file name: path separators, NUL and leading dots each become "_".
std::string export_file_name(std::string_view user_id, std::chrono::system_clock::time_point time);

// The file's bytes: two-space indentation, object keys in ascending byte order, texts as UTF-8 with only the
// quotation mark, the reverse solidus and control characters escaped, and no line feed after the closing brace.
std::string write_export(const boost::json::value& document);

}  // namespace zirk::core::exports
