/*
 * Turns rows, room summaries, devices and account data into generic JSON values, and turns the
 * finished value into text. The builders are independent functions without shared state; a caller
 * puts their results into one document and passes it to write_export. There write_value walks the
 * tree recursively and sorts the members of every object, so the order in which a builder adds
 * them has no effect on the file. The file name and the exported_at text take their calendar
 * fields from the same UTC conversion.
 */
#include "core/export/export_file.hpp"

#include <algorithm>
#include <ctime>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "base/json.hpp"

namespace zirk::core::exports {
namespace {

void indent(std::size_t depth, std::string& out) {
  out.append(depth * 2, ' ');
}

// Appends the value at the current end of the text. The caller has already written the indentation
// or the key in front of it, so this indents only the lines that follow; depth is the nesting
// level of the value itself.
void write_value(const boost::json::value& value, std::size_t depth, std::string& out) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(value.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(value.get_uint64());
      break;
    case boost::json::kind::double_:
      out += boost::json::serialize(value);
      break;
    case boost::json::kind::string:
      json::append_quoted(out, value.get_string());
      break;
    case boost::json::kind::array: {
      const auto& array = value.get_array();
      // Without this case an empty array would spread over two lines, as the opening bracket
      // brings its own line feed.
      if (array.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      for (std::size_t i = 0; i < array.size(); ++i) {
        indent(depth + 1, out);
        write_value(array[i], depth + 1, out);
        // The comma goes between elements: with three of them, i = 0 and i = 1 end in a comma and
        // i = 2 does not. Writing i + 1 avoids size() - 1, which wraps around for an unsigned
        // zero.
        out += i + 1 < array.size() ? ",\n" : "\n";
      }
      indent(depth, out);
      out += "]";
      break;
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      if (object.empty()) {
        out += "{}";
        break;
      }
      // Pointers are sorted instead of members, so the document stays unchanged and no subtree is
      // copied. They hold as long as the object is not modified, which is the case throughout this
      // call.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object)
        members.push_back(&member);
      // std::string_view compares as unsigned char: ascending byte order.
      std::ranges::sort(members, {}, [](const boost::json::key_value_pair* member) { return member->key(); });
      out += "{\n";
      for (std::size_t i = 0; i < members.size(); ++i) {
        indent(depth + 1, out);
        json::append_quoted(out, members[i]->key());
        out += ": ";
        write_value(members[i]->value(), depth + 1, out);
        out += i + 1 < members.size() ? ",\n" : "\n";
      }
      indent(depth, out);
      out += "}";
      break;
    }
  }
}

// Rounds down to the whole second before converting, so the fields never run ahead of the time.
// gmtime_r fills the caller's own struct, unlike gmtime with its shared buffer, so concurrent
// calls do not disturb each other.
std::tm utc_fields(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  return fields;
}

// The text after the sigil up to the first ":", with what a file name must not hold replaced.
std::string file_name_localpart(std::string_view user_id) {
  // The first character is dropped whatever it is. The empty check is needed because substr(1)
  // throws on an empty view.
  std::string_view rest = user_id.empty() ? user_id : user_id.substr(1);
  // Without a ":" find returns npos, and substr then takes the whole rest.
  std::string localpart(rest.substr(0, rest.find(':')));
  for (char& c : localpart)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  // Runs after the separators are replaced and stops at the first character that is not a dot.
  // "../../etc/passwd" is ".._.._etc_passwd" by now and becomes "___.._etc_passwd"; later dots
  // stay, as in "a.b".
  for (char& c : localpart) {
    if (c != '.') break;
    c = '_';
  }
  return localpart;
}

// Joins several lambdas into one callable for std::visit. The using declaration brings all their
// call operators into one overload set.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the lambda types be deduced from the braces at the call.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An empty optional becomes an explicit null, so the key stays in the object.
boost::json::value optional_value(const auto& value) {
  return value ? boost::json::value(*value) : boost::json::value(nullptr);
}

}  // namespace

// Each kind of message has its own lambda and there is no catch-all, so a new alternative in
// MessageKind fails to compile here until it is handled.
boost::json::object export_message_content(const timeline::MessageKind& kind) {
  return std::visit(Overloaded{
                        [](const timeline::TextMessage& m) {
                          return boost::json::object{{"text", m.body}, {"type", "text"}};
                        },
                        [](const timeline::EmoteMessage& m) {
                          return boost::json::object{{"text", m.body}, {"type", "emote"}};
                        },
                        [](const timeline::NoticeMessage& m) {
                          return boost::json::object{{"text", m.body}, {"type", "notice"}};
                        },
                        [](const timeline::MediaInfo& m) {
                          return boost::json::object{{"mimetype", optional_value(m.mimetype)},
                                                     {"name", m.name},
                                                     {"size", optional_value(m.size)},
                                                     {"type", "file"}};
                        },
                        [](const timeline::RedactedMessage&) {
                          return boost::json::object{{"type", "deleted"}};
                        },
                        [](const timeline::UndecryptableMessage&) {
                          return boost::json::object{{"type", "unreadable-on-this-device"}};
                        },
                        [](const timeline::UnsupportedMessage& m) {
                          // The type is taken from the message itself, so readers of the file can
                          // meet values beyond the fixed ones above.
                          return boost::json::object{{"type", m.type}};
                        },
                    },
                    kind);
}

// An empty result means the row is not a message; export_messages leaves such rows out, so the
// array can be shorter than the rows.
std::optional<boost::json::object> export_message(const timeline::TimelineRow& row) {
  const auto* message = std::get_if<timeline::MessageRow>(&row);
  if (!message) return std::nullopt;
  return boost::json::object{{"content", export_message_content(message->kind)},
                             {"edited", message->edited},
                             {"encrypted", message->encrypted},
                             {"sender", message->sender},
                             {"sender_name", message->sender_name},
                             {"timestamp_ms", message->timestamp_ms}};
}

boost::json::array export_messages(const timeline::TimelineRows& rows) {
  boost::json::array messages;
  for (const auto& row : rows)
    if (auto message = export_message(row)) messages.push_back(std::move(*message));
  return messages;
}

boost::json::array export_devices(const std::vector<devices::DeviceInfo>& devices) {
  boost::json::array array;
  for (const auto& device : devices)
    array.push_back(boost::json::object{{"device_id", device.device_id},
                                        {"name", optional_value(device.display_name)},
                                        {"this_device", device.this_device},
                                        {"trusted", device.trusted}});
  return array;
}

// Takes the summaries that read_rooms skips, so a space is listed here and a room there.
boost::json::array export_servers(const std::vector<sync::RoomSummary>& summaries) {
  boost::json::array servers;
  for (const auto& summary : summaries)
    if (summary.is_space) servers.push_back(boost::json::object{{"name", summary.name}, {"room_id", summary.room_id}});
  return servers;
}

// Does not look at is_space; the caller has to filter spaces out first.
boost::json::object export_room(const sync::RoomSummary& summary, boost::json::array messages) {
  return {{"direct_message", summary.is_direct},
          {"end_to_end_encrypted", summary.is_encrypted},
          {"joined_members", summary.joined_members},
          {"messages", std::move(messages)},
          {"name", summary.name},
          {"room_id", summary.room_id}};
}

boost::json::array history_error(const Error& error) {
  return {boost::json::object{{"error", error.chain_text()}}};
}

boost::json::object export_account(std::string_view user_id, const std::optional<std::string>& display_name,
                                   std::string_view homeserver_url) {
  return {{"display_name", optional_value(display_name)}, {"homeserver", homeserver_url}, {"user_id", user_id}};
}

// The fraction is the distance from the second below, so it is never negative, even before 1970.
std::string format_exported_at(std::chrono::system_clock::time_point time) {
  const std::tm fields = utc_fields(time);
  const auto since_second = time - std::chrono::floor<std::chrono::seconds>(time);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_second).count();
  std::string fraction;
  // Tries the coarsest unit first: 120,000,000 ns divides by a million and gives ".120",
  // 123,456,000 ns gives ".123456", and 234,567,800 ns needs ".234567800". The zero padding
  // matters, since 1 ms must read ".001". Zero passes all three tests and leaves the fraction
  // empty.
  if (nanoseconds % 1'000'000 == 0 && nanoseconds != 0)
    fraction = fmt::format(".{:03}", nanoseconds / 1'000'000);
  else if (nanoseconds % 1'000 == 0 && nanoseconds != 0)
    fraction = fmt::format(".{:06}", nanoseconds / 1'000);
  else if (nanoseconds != 0)
    fraction = fmt::format(".{:09}", nanoseconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", fields.tm_year + 1900, fields.tm_mon + 1,
                     fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, fraction);
}

// Has a resolution of one second: two exports of the same localpart within one second get the same
// name.
std::string export_file_name(std::string_view user_id, std::chrono::system_clock::time_point time) {
  const std::tm fields = utc_fields(time);
  return fmt::format("zirk-export-{}-{:04}{:02}{:02}-{:02}{:02}{:02}.json", file_name_localpart(user_id),
                     fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                     fields.tm_sec);
}

std::string write_export(const boost::json::value& document) {
  std::string out;
  write_value(document, 0, out);
  return out;
}

}  // namespace zirk::core::exports
