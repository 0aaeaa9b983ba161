/*
 * Checks js_string_literal against one table of inputs in two ways: by the exact text of each
 * literal, and by what Node sees when it evaluates them. The second test writes the literals into
 * a script in a temporary directory, runs it through a pipe and parses the JSON it prints. Results
 * are matched to their rows by index, so both the script and the comparison must walk the table in
 * the same order.
 */
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "app/chat/menu.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::app::chat {
namespace {

struct Case {
  const char* name;
  // The input bytes, which need not be valid UTF-8. Rows with a NUL pass an explicit length, or
  // the string would end there.
  std::string text;
  // The expected output byte for byte, surrounding double quotes included.
  std::string literal;
  // What a script engine reads back, as UTF-16 code units.
  std::vector<unsigned> units;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"plain with apostrophe and space", "it's ok", "\"it's ok\"", {'i', 't', '\'', 's', ' ', 'o', 'k'}},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", {'a', '"', 'b', '\\', 'c'}},
      {"line feed, return, tab", "a\nb\rc\td", "\"a\\nb\\rc\\td\"", {'a', 10, 'b', 13, 'c', 9, 'd'}},
      {"NUL at the end", std::string("a\0", 2), "\"a\\0\"", {'a', 0}},
      // "\01" would be read as an octal escape.
      {"NUL before a digit",
       std::string("\0"
                   "1",
                   2),
       "\"\\u{0}1\"",
       {0, '1'}},
      {"other control character", "\x01\x7f", "\"\\u{1}\\u{7f}\"", {1, 0x7f}},
      {"no-break space", "a\u00a0b", "\"a\\u{a0}b\"", {'a', 0xa0, 'b'}},
      {"line separator", "a\u2028b", "\"a\\u{2028}b\"", {'a', 0x2028, 'b'}},
      {"paragraph separator", "\u2029", "\"\\u{2029}\"", {0x2029}},
      {"format character (zero-width joiner)", "\u200d", "\"\\u{200d}\"", {0x200d}},
      {"combining mark", "e\u0301", "\"e\\u{301}\"", {'e', 0x301}},
      {"private use", "\ue000", "\"\\u{e000}\"", {0xe000}},
      {"unassigned", "\U000e0080", "\"\\u{e0080}\"", {0xdb40, 0xdc80}},
      {"emoji stays", "\U0001F600", "\"\U0001F600\"", {0xd83d, 0xde00}},
      {"lone high surrogate (three-byte form)", "\xed\xa0\x80", "\"\\u{d800}\"", {0xd800}},
      {"lone low surrogate (three-byte form)", "x\xed\xbf\xbf", "\"x\\u{dfff}\"", {'x', 0xdfff}},
      {"byte that is not UTF-8", "a\xff", "\"a\\u{fffd}\"", {'a', 0xfffd}},
      {"script end tag stays text", "</script>", "\"</script>\"", {'<', '/', 's', 'c', 'r', 'i', 'p', 't', '>'}},
  };
  return all;
}

TEST(ScriptLiteral, EscapesEveryClass) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(js_string_literal(c.text), c.literal);
  }
}

// The literals read back in a real script engine (Node's V8) as exactly the text, code unit for code unit.
TEST(ScriptLiteral, ScriptEngineReadsBackTheText) {
  zirk::testing::TempDir dir("zirk-literal");
  const auto script = dir.path() / "literals.js";
  {
    // The inner scope closes the stream, so the whole script is on disk before Node opens it.
    std::ofstream out(script);
    out << "const all = [";
    // The comma after the last literal adds no element to a JavaScript array, so the count still
    // equals the number of rows.
    for (const auto& c : cases())
      out << js_string_literal(c.text) << ",\n";
    // Prints code units as numbers, so that lone surrogates survive the trip through the pipe. The
    // emoji row comes back as [55357,56832], which is 0xd83d, 0xde00.
    out << "];\nconsole.log(JSON.stringify(all.map((s) => Array.from({length: s.length}, (_, i) => "
           "s.charCodeAt(i)))));\n";
  }
  const std::string command = std::string(ZIRK_NODE_PATH) + " " + script.string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    output.append(buffer, n);
  // Output is drained before pclose waits for Node. A literal that breaks the script's syntax
  // gives a non-zero exit status and fails here.
  ASSERT_EQ(pclose(pipe), 0) << output;
  const auto read = boost::json::parse(output).as_array();
  // Must hold before the loop, which indexes cases() by the engine's count.
  ASSERT_EQ(read.size(), cases().size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(cases()[i].name);
    std::vector<unsigned> units;
    for (const auto& unit : read[i].as_array())
      units.push_back(static_cast<unsigned>(unit.to_number<double>()));
    EXPECT_EQ(units, cases()[i].units);
  }
}

}  // namespace
}  // namespace zirk::app::chat
