/*
 * Pins the string functions that turn request paths, queries and uploaded names into keys, page
 * sequence numbers and file names. The tests feed them fixed inputs and compare exact results, so
 * malformed input has a defined answer instead of an error. The tests share no state, and the
 * table loops print the input that failed.
 */
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/call_ui/paths.hpp"
#include "app/call_ui/upload.hpp"
#include "app/call_ui/video.hpp"

namespace zirk::app::call_ui {
namespace {

// A percent sign that starts no valid escape is kept alone and decoding resumes at the next
// character, so "%%41" gives "%A". Stray bytes such as FF become U+FFFD, while the valid pair C3
// A9 stays.
TEST(Paths, PercentDecodingKeepsMalformedEscapesAndPlus) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc%2D1", "abc-1"},
      {"%40avatar", "@avatar"},
      {"a%2fb%2F", "a/b/"},
      {"a+b%20c", "a+b c"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"caf%C3%A9", "caf\xc3\xa9"},
      {"%FF%C3", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& [raw, decoded] : cases)
    EXPECT_EQ(percent_decode_segment(raw), decoded) << raw;
}

TEST(Paths, KeyDropsEveryLeadingPrefixAndTheQuery) {
  EXPECT_EQ(path_key("/zirk-media/abc?x=1", "/zirk-media/"), "abc");
  // Removing one prefix leaves "/zirk-media/abc", which matches again. In the next case the first
  // removal takes the slash a second match needs, so "zirk-media/abc" stays.
  EXPECT_EQ(path_key("/zirk-media//zirk-media/abc", "/zirk-media/"), "abc");
  EXPECT_EQ(path_key("/zirk-media/zirk-media/abc", "/zirk-media/"), "zirk-media/abc");
  EXPECT_EQ(path_key("/zirk-media/", "/zirk-media/"), "");
  EXPECT_EQ(path_key("?s=1", "/zirk-video/"), "/");
  EXPECT_EQ(uri_path(""), "/");
  EXPECT_EQ(uri_query("/a"), std::nullopt);
  EXPECT_EQ(uri_query("/a?"), "");
}

// Overflow gives 0 and does not wrap: 99999999999999999999 modulo 2^64 would be
// 7766279631452241920.
TEST(Paths, PageSequenceNumberIsTheWholeRestOfTheQuery) {
  const std::pair<std::optional<std::string_view>, std::uint64_t> cases[] = {
      {std::nullopt, 0},
      {"s=17", 17},
      {"s=+17", 17},
      {"s=", 0},
      {"s=+", 0},
      {"s=abc", 0},
      {"s=-1", 0},
      {"s=5&x=1", 0},
      {"x=1&s=3", 0},
      {"S=3", 0},
      {"s=18446744073709551615", UINT64_MAX},
      {"s=18446744073709551616", 0},
      {"s=99999999999999999999", 0},
  };
  for (const auto& [query, seq] : cases)
    EXPECT_EQ(page_seq(query), seq) << query.value_or("<none>");
}

TEST(Paths, UploadFileNameIsTheFinalComponentOfAWindowsPath) {
  // The last entry passes its length, 10, because a view built from the bare literal would end at
  // the NUL and test only "a.png".
  const std::pair<std::string_view, std::string_view> names[] = {
      {"me.png", "me.png"},
      {"../../x.png", "x.png"},
      {"a\\b\\c.txt", "c.txt"},
      {"dir/", "dir"},
      {"dir/.", "dir"},
      {"C:\\photos\\cat.jpg", "cat.jpg"},
      {"C:cat.jpg", "cat.jpg"},
      {"C:", "file"},
      {"C:\\", "file"},
      {"/", "file"},
      {"..", "file"},
      {"a/..", "file"},
      {".", "file"},
      {"", "file"},
      {".hidden", ".hidden"},
      {std::string_view("a.png\0.txt", 10), "file"},
  };
  for (const auto& [name, expected] : names)
    EXPECT_EQ(upload_file_name(name), expected) << name;

  // The value is decoded before its final component is taken: "..%2F..%2Fx.png" becomes
  // "../../x.png", then "x.png".
  const std::pair<std::optional<std::string_view>, std::string_view> queries[] = {
      {std::nullopt, "file"},
      {"", "file"},
      {"name=me.png", "me.png"},
      {"a=1&name=..%2F..%2Fx.png", "x.png"},
      {"name=..", "file"},
      {"name=", "file"},
      {"NAME=x.png", "file"},
      {"xname=x.png&name=y.png", "y.png"},
      {"name=a+b%20c.png", "a+b c.png"},
      {"name=first.png&name=second.png", "first.png"},
  };
  for (const auto& [query, expected] : queries) {
    EXPECT_EQ(upload_name_from_query(query), expected) << query.value_or("<none>");
  }
}

}  // namespace
}  // namespace zirk::app::call_ui
