/*
 * Checks the document builders, the JSON writer and the two time formats on fixed values, without
 * a client or a server. Expected texts are spelled out in full, so a change in spacing, key order
 * or escaping shows up as a failure. The time cases share one constant instant and add offsets to
 * it.
 */
#include "core/export/export_file.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/json.hpp>

namespace zirk::core::exports {
namespace {

using namespace std::chrono;

// 2026-12-18T03:04:05 UTC.
const system_clock::time_point second = sys_days{year{2026} / December / 18} + hours{3} + minutes{4} + seconds{5};

// The members are added out of order on purpose. "Zed" comes first because upper-case letters have
// lower byte values, "sender" precedes "sender_name" as its prefix, and the key starting with byte
// 0xC3 comes last. The slash, the emoji and 0x7F must pass through unescaped. The number is the
// largest 64-bit unsigned value, which a signed conversion would spoil.
TEST(WriteExport, IndentsSortsKeysByByteAndEscapesOnlyWhatJsonNeeds) {
  boost::json::object document{
      {"type", "text"},
      {"text", "say \"hi\"\\\n\t\r\b\f\x01\x1f/ é 😀 \x7f"},
      {"Zed", nullptr},
      {"empty_object", boost::json::object{}},
      {"empty_array", boost::json::array{}},
      {"list", boost::json::array{1, false, boost::json::object{{"b", 2}, {"a", true}}, boost::json::array{}}},
      {"sender_name", "x"},
      {"sender", "y"},
      {"\xc3\xa9", "non-ASCII keys sort after ASCII ones"},
      {"n", 18446744073709551615ull},
  };
  EXPECT_EQ(write_export(document),
            "{\n"
            "  \"Zed\": null,\n"
            "  \"empty_array\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    false,\n"
            "    {\n"
            "      \"a\": true,\n"
            "      \"b\": 2\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"n\": 18446744073709551615,\n"
            "  \"sender\": \"y\",\n"
            "  \"sender_name\": \"x\",\n"
            "  \"text\": \"say \\\"hi\\\"\\\\\\n\\t\\r\\b\\f\\u0001\\u001f/ é 😀 \x7f\",\n"
            "  \"type\": \"text\",\n"
            "  \"\xc3\xa9\": \"non-ASCII keys sort after ASCII ones\"\n"
            "}");
  // An empty object at the top level takes the short form too.
  EXPECT_EQ(write_export(boost::json::object{}), "{}");
}

// Covers no fraction and 3, 6 and 9 digits, with leading zeros for 1 ms and trailing zeros for
// 234,567,800 ns.
TEST(FormatExportedAt, WritesTheFewestFractionDigitsThatHoldTheTime) {
  struct Case {
    nanoseconds after;
    const char* text;
  };
  for (const Case& c : {
           Case{0ns, "2026-12-18T03:04:05+00:00"},
           Case{120ms, "2026-12-18T03:04:05.120+00:00"},
           Case{1ms, "2026-12-18T03:04:05.001+00:00"},
           Case{123456us, "2026-12-18T03:04:05.123456+00:00"},
           Case{1234567800ns - 1s, "2026-12-18T03:04:05.234567800+00:00"},
           Case{999999999ns, "2026-12-18T03:04:05.999999999+00:00"},
       }) {
    SCOPED_TRACE(c.text);
    // The cast lets the sum keep the clock's own duration type. The nine-digit cases need a clock
    // that ticks in nanoseconds; a coarser one would cut their last digits.
    EXPECT_EQ(format_exported_at(second + duration_cast<system_clock::duration>(c.after)), c.text);
  }
}

// The cases cover a missing ":", a second ":", path separators and leading dots.
TEST(ExportFileName, UsesTheLocalpartMadeSafeAndTheUtcSecond) {
  struct Case {
    const char* user_id;
    const char* name;
  };
  for (const Case& c : {
           Case{"@alice:example.org", "zirk-export-alice-20261218-030405.json"},
           Case{"@alice", "zirk-export-alice-20261218-030405.json"},
           Case{"@a.b:x:y", "zirk-export-a.b-20261218-030405.json"},
           Case{"@../../etc/passwd:evil", "zirk-export-___.._etc_passwd-20261218-030405.json"},
           Case{"@..:evil", "zirk-export-__-20261218-030405.json"},
           Case{"@a\\b:evil", "zirk-export-a_b-20261218-030405.json"},
       }) {
    SCOPED_TRACE(c.user_id);
    // The added 999 ms must not move the name to the next second.
    EXPECT_EQ(export_file_name(c.user_id, second + 999ms), c.name);
  }
  // The length is given explicitly because a plain C string would end at the NUL; the six
  // characters are "@", "a", NUL, "b", ":" and "x".
  EXPECT_EQ(export_file_name(std::string("@a\0b:x", 6), second), "zirk-export-a_b-20261218-030405.json");
}

TEST(ExportBuilders, ListSpacesAsServersAndRoomsWithTheirFlags) {
  sync::RoomSummary space{.room_id = "!s:x", .name = "Server", .joined_members = 3, .is_space = true};
  sync::RoomSummary room{
      .room_id = "!r:x", .name = "Room", .joined_members = 2, .is_encrypted = true, .is_direct = true};
  // Two ordinary rooms surround the space, and neither may appear among the servers.
  EXPECT_EQ(export_servers({room, space, room}), (boost::json::array{{{"name", "Server"}, {"room_id", "!s:x"}}}));
  // The error text puts the added context before the original cause.
  EXPECT_EQ(write_export(export_room(room, history_error(Error("timeline gone").context("opening timeline")))),
            "{\n"
            "  \"direct_message\": true,\n"
            "  \"end_to_end_encrypted\": true,\n"
            "  \"joined_members\": 2,\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"error\": \"opening timeline: timeline gone\"\n"
            "    }\n"
            "  ],\n"
            "  \"name\": \"Room\",\n"
            "  \"room_id\": \"!r:x\"\n"
            "}");
  EXPECT_EQ(export_account("@a:x", std::nullopt, "https://x/"),
            (boost::json::object{{"display_name", nullptr}, {"homeserver", "https://x/"}, {"user_id", "@a:x"}}));
}

}  // namespace
}  // namespace zirk::core::exports
