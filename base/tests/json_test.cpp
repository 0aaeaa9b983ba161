/*
 * Checks the JSON layer in three stages: parsing text under optional strict rules, reading typed
 * fields from the parsed value, and writing canonical JSON. Failures are compared by their whole
 * error chain, so the wording, byte offsets and field paths are all part of what is pinned. The
 * field tests parse a document first and then descend through object and array references, which
 * carry the path used in messages. The canonical tests mostly parse and write back, except where a
 * value must be one the parser would refuse.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>

#include "base/json.hpp"

namespace zirk::json {
namespace {

// The error chain of a result, or "" for a value.
template <class T>
std::string error_text(const Result<T>& result) {
  // Lets a table hold the outcome of calls with different result types as plain strings.
  return result ? std::string() : result.error().chain_text();
}

struct MalformedCase {
  std::string text;
  ReadOptions options;
  std::string chain;  // the whole error chain expected
};

TEST(JsonParseTest, MalformedInputGivesAnErrorNamingTheProblem) {
  // Requires numbers to be integers from -(2^53-1) to 2^53-1, the range a double holds without
  // gaps.
  const ReadOptions canonical{.canonical_numbers = true};
  const ReadOptions no_duplicates{.reject_duplicate_keys = true};
  const MalformedCase cases[] = {
      {"", {}, "malformed JSON: incomplete JSON at byte 0"},
      {"{\"a\":1", {}, "malformed JSON: incomplete JSON at byte 6"},
      {"{\"a\" 1}", {}, "malformed JSON: syntax error at byte 5"},
      {"[1,]", {}, "malformed JSON: syntax error at byte 3"},
      {"{} {}", {}, "malformed JSON: unexpected text after the value at byte 3"},
      {"{\"a\":\"\xff\"}", {}, "malformed JSON: invalid UTF-8 at byte 6"},
      {"{\"a\":\"\xed\xa0\x80\"}", {}, "malformed JSON: invalid UTF-8 at byte 6"},
      {"[\"\xc0\xaf\"]", {}, "malformed JSON: invalid UTF-8 at byte 2"},
      {"[1 x\xf0\x9f\x98\x80]", {}, "malformed JSON: syntax error at byte 3"},
      {"\"\\ud800\"", {}, "malformed JSON: syntax error at byte 7"},
      {"[1e400]", {}, "malformed JSON: number 1e400 out of range at byte 6"},
      {"[-1e400]", {}, "malformed JSON: number -1e400 out of range at byte 7"},
      {"[[[1]]]", {.max_depth = 2}, "malformed JSON: too deep at byte 2"},
      {"{\"n\":9007199254740992}", canonical,
       "malformed JSON: integer 9007199254740992 outside the range +-(2^53-1) at byte 21"},
      {"{\"n\":-9007199254740992}", canonical,
       "malformed JSON: integer -9007199254740992 outside the range +-(2^53-1) at byte 22"},
      {"[18446744073709551615]", canonical,
       "malformed JSON: integer 18446744073709551615 outside the range +-(2^53-1) at byte 21"},
      {"[1.5]", canonical, "malformed JSON: number 1.5 is not an integer within +-(2^53-1) at byte 4"},
      {"[1e3]", canonical, "malformed JSON: number 1e3 is not an integer within +-(2^53-1) at byte 4"},
      {"{\"a\":1,\"b\":{\"a\":2,\"a\":3}}", no_duplicates, "malformed JSON: duplicate key \"a\" at byte 20"},
  };
  for (const auto& c : cases) {
    auto result = parse(c.text, c.options);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().chain_text(), c.chain) << c.text;
  }
}

TEST(JsonParseTest, AcceptsWhatTheStrictOptionsAllow) {
  const ReadOptions canonical{.canonical_numbers = true, .reject_duplicate_keys = true};
  // Both bounds are included, space around the value is accepted, and the same key at different
  // depths isn't a duplicate.
  auto in_range = parse(" {\"max\":9007199254740991,\"min\":-9007199254740991,\"a\":{\"a\":1}} ", canonical);
  ASSERT_TRUE(in_range) << in_range.error().chain_text();
  EXPECT_EQ(in_range->at("max").as_int64(), 9007199254740991);

  // Without the strict options duplicates keep the last value and big numbers are kept as Boost reads them.
  auto lenient = parse(R"({"a":1,"a":2,"big":18446744073709551615,"f":1.5})");
  ASSERT_TRUE(lenient) << lenient.error().chain_text();
  EXPECT_EQ(lenient->at("a").as_int64(), 2);
  // This is 2^64-1, too large for a signed integer, so it is read back as unsigned.
  EXPECT_EQ(lenient->at("big").as_uint64(), 18446744073709551615u);

  // Three levels pass with a limit of 3; the same text is refused with a limit of 2.
  auto deep_enough = parse("[[[1]]]", {.max_depth = 3});
  EXPECT_TRUE(deep_enough);
}

TEST(JsonFieldTest, ReadsTypedFieldsAlongTheirPath) {
  auto value = parse(R"({"type":"m.room.message","origin_server_ts":1700000000000,"content":{"body":"hi",
      "m.mentions":{"room":true},"info":null,"items":[{"n":1},"x"]}})");
  ASSERT_TRUE(value);
  const ObjectRef event(value->as_object());
  EXPECT_EQ(*get_string(event, "type"), "m.room.message");
  EXPECT_EQ(*get_int64(event, "origin_server_ts"), 1700000000000);
  auto content = get_object(event, "content");
  ASSERT_TRUE(content);
  // The path starts at the top object and grows with each step down.
  EXPECT_EQ(content->path(), "content");
  EXPECT_EQ(*get_string(*content, "body"), "hi");
  auto mentions = get_object(*content, "m.mentions");
  ASSERT_TRUE(mentions);
  EXPECT_EQ(*get_bool(*mentions, "room"), true);
  // An absent optional field is a success without a value, not an error.
  EXPECT_EQ(*get_optional_string(*content, "format"), std::nullopt);
  // An explicit null counts as absent here.
  EXPECT_FALSE(get_optional_object(*content, "info")->has_value());
  auto items = get_array(*content, "items");
  ASSERT_TRUE(items);
  // Elements are converted one by one, with path_of supplying the indexed path for error messages.
  auto first = as_object(items->array()[0], items->path_of(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(*get_optional_int64(*first, "n"), 1);
}

TEST(JsonFieldTest, WrongTypesAndMissingFieldsNameTheFieldPath) {
  auto value = parse(R"({"content":{"body":5,"ts":1.5,"big":9007199254740992,"list":[1,"two"],"flag":"yes"}})");
  ASSERT_TRUE(value);
  const ObjectRef top(value->as_object());
  const ObjectRef content = *get_object(top, "content");
  const ArrayRef list = *get_array(content, "list");

  // Optional getters forgive a missing field but not one of the wrong type, so "body" holding 5
  // fails either way. An integer outside the range gets a different message from a number such as
  // 1.5 that is no integer at all. An array element is named by its index, as in
  // `content.list[1]`, and added context goes in front of the field path.
  const std::pair<std::string, std::string> cases[] = {
      {error_text(get_string(content, "body").context("reading event")),
       "reading event: field `content.body`: expected a string"},
      {error_text(get_string(content, "missing")), "field `content.missing`: missing"},
      {error_text(get_optional_string(content, "body")), "field `content.body`: expected a string"},
      {error_text(get_int64(content, "ts")), "field `content.ts`: expected an integer"},
      {error_text(get_int64(content, "big")),
       "field `content.big`: integer 9007199254740992 outside the range +-(2^53-1)"},
      {error_text(get_optional_bool(content, "flag")), "field `content.flag`: expected a boolean"},
      {error_text(get_object(top, "nothing")), "field `nothing`: missing"},
      {error_text(get_array(content, "body")), "field `content.body`: expected an array"},
      {error_text(as_int64(list.array()[1], list.path_of(1))), "field `content.list[1]`: expected an integer"},
      {error_text(as_array(*value, "")), "expected an array"},
  };
  for (const auto& [actual, expected] : cases)
    EXPECT_EQ(actual, expected);
}

TEST(CanonicalJsonTest, MatchesTheMatrixSpecExamples) {
  // The examples of the canonical JSON appendix of the Matrix protocol.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "{}"},
      {R"({
          "one": 1,
          "two": "Two"
      })",
       R"({"one":1,"two":"Two"})"},
      {R"({
          "b": "2",
          "a": "1"
      })",
       R"({"a":"1","b":"2"})"},
      {R"({"b":"2","a":"1"})", R"({"a":"1","b":"2"})"},
      {R"({
          "auth": {
              "success": true,
              "mxid": "@john.doe:example.com",
              "profile": {
                  "display_name": "John Doe",
                  "three_pids": [
                      {
                          "medium": "email",
                          "address": "john.doe@example.org"
                      },
                      {
                          "medium": "msisdn",
                          "address": "123456789"
                      }
                  ]
              }
          }
      })",
       R"({"auth":{"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe","three_pids":[{"address":"john.doe@example.org","medium":"email"},{"address":"123456789","medium":"msisdn"}]},"success":true}})"},
      {R"({
          "a": "日本語"
      })",
       R"({"a":"日本語"})"},
      {R"({
          "本": 2,
          "日": 1
      })",
       R"({"日":1,"本":2})"},
      {R"({
          "a": "\u65E5"
      })",
       R"({"a":"日"})"},
      {R"({
          "a": null
      })",
       R"({"a":null})"},
      {R"({
          "a": -0,
          "b": 1e10
      })",
       R"({"a":0,"b":10000000000})"},
  };
  for (const auto& [input, expected] : cases) {
    // Parsed without strict options, so "1e10" is let in as a floating-point number; the writer
    // then prints it as the integer 10000000000. Keys are sorted at each depth while arrays keep
    // their order, and U+65E5 sorts before U+672C.
    auto value = parse(input);
    ASSERT_TRUE(value) << input;
    auto written = canonical(*value);
    ASSERT_TRUE(written) << written.error().chain_text();
    EXPECT_EQ(*written, expected);
  }
}

TEST(CanonicalJsonTest, EscapesOnlyWhatTheGrammarRequires) {
  // The raw string leaves the escapes for the JSON parser to decode, so the writer starts from the
  // real characters.
  auto value =
      parse(R"(["\u0000\u0007\b\t\n\u000b\f\r\u000e\u001f", "\" \\ / \u007f \u2028 😀", {"\u00e9":1,"z":2,"~":3}])");
  ASSERT_TRUE(value);
  auto written = canonical(*value);
  ASSERT_TRUE(written);
  // Control characters below 0x20 use the short escape where one exists and lower-case hex
  // otherwise. The slash, 0x7f, U+2028 and the emoji come out as plain UTF-8. The keys show the
  // sort order: "z" is 0x7a, "~" is 0x7e and "é" begins with 0xc3.
  EXPECT_EQ(
      *written,
      "[\"\\u0000\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u001f\",\"\\\" \\\\ / \x7f \xe2\x80\xa8 \xf0\x9f\x98\x80\","
      "{\"z\":2,\"~\":3,\"\xc3\xa9\":1}]");
}

TEST(CanonicalJsonTest, RefusesWhatCanonicalJsonCannotHold) {
  // Built directly instead of parsed, since the parser would already refuse the invalid UTF-8. The
  // path is given for nested values and left out for a top-level one. A bad key can't be quoted in
  // a message, so the error says that it lies in an object key.
  const std::pair<boost::json::value, std::string> cases[] = {
      {boost::json::object{{"a", 1.5}},
       "writing canonical JSON: at `a`: number 1.5 is not an integer within +-(2^53-1)"},
      {boost::json::array{1, 9007199254740992},
       "writing canonical JSON: at `[1]`: integer 9007199254740992 outside the range +-(2^53-1)"},
      {boost::json::value(std::uint64_t{18446744073709551615u}),
       "writing canonical JSON: integer 18446744073709551615 outside the range +-(2^53-1)"},
      {boost::json::value(1e300), "writing canonical JSON: number 1e+300 is not an integer within +-(2^53-1)"},
      {boost::json::object{{"c", {{"d", "\xff"}}}}, "writing canonical JSON: at `c.d`: invalid UTF-8 at byte 0"},
      {boost::json::object{{"\xc3", 1}}, "writing canonical JSON: in an object key: invalid UTF-8 at byte 0"},
  };
  for (const auto& [value, chain] : cases) {
    auto written = canonical(value);
    // Uses Boost's serialiser for the failure text because the canonical writer may have refused
    // this value.
    ASSERT_FALSE(written) << boost::json::serialize(value);
    EXPECT_EQ(written.error().chain_text(), chain);
  }
}

}  // namespace
}  // namespace zirk::json
