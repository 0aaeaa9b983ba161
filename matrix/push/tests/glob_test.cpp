/*
 * Checks the glob matcher, the case folding it relies on and the splitting of condition keys into
 * paths. Patterns are folded when a Glob is built, but the matching methods expect text that is
 * already folded, so values pass through fold_case first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/push/conditions.hpp"
#include "matrix/push/glob.hpp"

namespace zirk::matrix::push {
namespace {

// One pattern against one value, with the expected answer for the entire value and for a run
// bounded by non-word characters.
struct GlobCase {
  const char* pattern;
  const char* value;
  bool whole;
  bool words;
};

TEST(GlobTest, MatchesWholeValuesAndWordRuns) {
  // "ex*ple" is found in "An exciting triple-whammy" because the star covers "citing tri" and a
  // hyphen follows, but not in "An examples event", where an "s" follows. An empty pattern equals
  // an empty value yet never counts as a word.
  const GlobCase cases[] = {
      {"lunc?*", "Lunch plans", true, true},
      {"lunc?*", "LUNCH", true, true},
      {"lunc?*", " lunch", false, true},
      {"lunc?*", "lunc", false, false},
      {"", "", true, false},
      {"", "a", false, false},
      {"*", "", true, false},
      {"*", "anything at all", true, true},
      {"a*b*c", "aXXbYYc", true, true},
      {"a*b*c", "aXXbYY", false, false},
      {"a?c", "abc", true, true},
      {"a?c", "ac", false, false},
      {"m.room.*", "m.room.message", true, true},
      {"m.room.*", "m_room_message", false, false},
      {"[a]", "[a]", true, true},
      {"[a]", "a", false, false},
      {"a+b", "a+b", true, true},
      {"ex*ple", "exple", true, true},
      {"ex*ple", "An example event.", false, true},
      {"ex*ple", "An exciting triple-whammy", false, true},
      {"ex*ple", "An examples event", false, false},
      {"cake", "I like cake!", false, true},
      {"cake", "pancake", false, false},
      {"cake", "cakes", false, false},
      {"cake", "cake_lover", false, false},
      {"cake", "café-cake", false, true},
      {"CAKE", "cake", true, true},
      {"@room", "hello @room", false, true},
      {"@room", "a@room", false, false},
      {"@room", "@roomy", false, false},
      {"c?ke", "pancake cake", false, true},
      {"*ake", "pancake", true, true},
      // Only ASCII letters, digits and '_' continue a word, so an accented letter ends one.
      {"jos", "José", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.value);
    const Glob glob(c.pattern);
    EXPECT_EQ(glob.matches(fold_case(c.value)), c.whole);
    EXPECT_EQ(glob.matches_words(fold_case(c.value)), c.words);
  }
}

TEST(GlobTest, ComparesUnicodeCaselessly) {
  EXPECT_TRUE(Glob("ÉCOLE").matches(fold_case("école")));
  // Folding can change the length: "ß" becomes "ss", so six characters match seven.
  EXPECT_TRUE(Glob("STRASSE").matches(fold_case("Straße")));
  EXPECT_TRUE(Glob("ΟΔΟΣ").matches(fold_case("οδος")));
  EXPECT_TRUE(Glob("Ärger").matches_words(fold_case("so viel ÄRGER heute")));
  // '?' stands for one character, whatever its UTF-8 length.
  EXPECT_TRUE(Glob("caf?").matches(fold_case("café")));
  EXPECT_TRUE(Glob("?").matches(fold_case("🎂")));
  EXPECT_FALSE(Glob("??").matches(fold_case("🎂")));
  // Broken UTF-8 from a careless producer folds to replacement characters rather than failing.
  EXPECT_EQ(fold_case("Ä\xff\xfe"
                      "B"),
            U"ä\uFFFD\uFFFDb");
  // The stray byte becomes one character for '?', and the star matches nothing.
  EXPECT_TRUE(
      Glob("ä?*b").matches(fold_case("Ä\xff"
                                     "B")));
}

TEST(GlobTest, LiteralTreatsWildcardsAsText) {
  const Glob name = Glob::literal("St*r?");
  EXPECT_TRUE(name.matches_words(fold_case("hi st*r? how are you")));
  EXPECT_FALSE(name.matches_words(fold_case("hi stars how are you")));
}

TEST(GlobTest, ManyStarsOverLongTextStayLinear) {
  // A backtracking matcher takes exponential time here; the automaton answers in one pass.
  const std::string text(20000, 'a');
  EXPECT_FALSE(Glob("*a*a*a*a*a*a*a*a*b").matches(fold_case(text)));
  // The text is a single unbroken word, so no second attempt starts inside it.
  EXPECT_FALSE(Glob("a*a*a*a*a*a*a*a*b").matches_words(fold_case(text)));
  EXPECT_TRUE(Glob("a*a*a*a*a*a*a*a*a").matches_words(fold_case(text)));
}

TEST(KeyPathTest, SplitsOnUnescapedDots) {
  // A backslash escapes a dot or another backslash and is otherwise kept, even at the end of the
  // key. In content.a\\.b the pair yields one backslash, which leaves the dot free to split. Empty
  // parts are kept, so an empty key gives one empty part.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"content.body", {"content", "body"}},
      {R"(content.m\.mentions.user_ids)", {"content", "m.mentions", "user_ids"}},
      {R"(content.m\\foo)", {"content", R"(m\foo)"}},
      {R"(content.a\\.b)", {"content", R"(a\)", "b"}},
      {R"(content.a\x)", {"content", R"(a\x)"}},
      {R"(type\)", {R"(type\)"}},
      {"a..b", {"a", "", "b"}},
      {"", {""}},
  };
  for (const auto& [key, path] : cases) {
    EXPECT_EQ(split_key_path(key), path) << key;
  }
}

}  // namespace
}  // namespace zirk::matrix::push
