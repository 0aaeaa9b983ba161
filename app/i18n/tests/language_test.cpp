/*
 * Checks how the interface language is picked from environment values. The table test gives
 * choose_language a plain struct, so it needs no real environment. The detection test changes the
 * process's variables instead, under a guard that clears them first and restores them at the end.
 */
#include "app/i18n/language.hpp"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace zirk::app::i18n {
namespace {

// The system field is the raw value that decided the choice, before trimming or lower-casing, and
// is empty when no variable counted.
struct LanguageCase {
  const char* name;
  LanguageEnv env;
  Language language;
  std::string system;
};

TEST(LanguageTest, ChoosesFromTheFirstVariableThatCounts) {
  // The rows fix the order ZIRK_LANG, LC_ALL, LC_MESSAGES, LANG. Skipping is exact: "C" passes the
  // choice on to the next variable, while " C" and "c" count as values and give English.
  const LanguageCase cases[] = {
      {"nothing set", {}, Language::En, ""},
      {"ZIRK_LANG trimmed and lower-cased", {.zirk_lang = " IT \t"}, Language::It, " IT \t"},
      {"ZIRK_LANG wins over LANG", {.zirk_lang = "en", .lang = "it_IT.UTF-8"}, Language::En, "en"},
      {"blank ZIRK_LANG is skipped", {.zirk_lang = "  ", .lang = "it_IT.UTF-8"}, Language::It, "it_IT.UTF-8"},
      {"empty ZIRK_LANG is skipped", {.zirk_lang = "", .lc_messages = "it"}, Language::It, "it"},
      {"C is skipped", {.lc_all = "C", .lang = "it_IT"}, Language::It, "it_IT"},
      {"POSIX is skipped", {.lc_all = "POSIX", .lc_messages = "it_CH"}, Language::It, "it_CH"},
      {"a blank before C counts", {.lc_all = " C", .lang = "it_IT"}, Language::En, " C"},
      {"lower-case c is not C", {.lc_all = "c", .lang = "it_IT"}, Language::En, "c"},
      {"empty LC_ALL is skipped", {.lc_all = "", .lang = "it_IT"}, Language::It, "it_IT"},
      {"LC_ALL before LC_MESSAGES", {.lc_all = "en_GB", .lc_messages = "it_IT"}, Language::En, "en_GB"},
      {"LC_MESSAGES before LANG", {.lc_messages = "it_IT", .lang = "en_US"}, Language::It, "it_IT"},
      {"one letter is not enough", {.lang = "i"}, Language::En, "i"},
      {"any value beginning with it", {.lang = "italiano"}, Language::It, "italiano"},
      {"capitals in LANG", {.lang = "IT_it"}, Language::It, "IT_it"},
      {"blank LANG trims to English", {.lang = "   "}, Language::En, "   "},
      {"prefix only, not contains", {.lang = "en_IT"}, Language::En, "en_IT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LanguageChoice choice = choose_language(c.env);
    EXPECT_EQ(choice.language, c.language);
    EXPECT_EQ(choice.system, c.system);
  }
}

// Sets the variables the choice reads for one test, and puts the old values back.
class ScopedLanguageEnv {
 public:
  ScopedLanguageEnv() {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      // The value is copied because the pointer from getenv may not outlive a later change to the
      // environment. An unset variable is kept as nullopt, apart from one set to an empty string.
      saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  ~ScopedLanguageEnv() {
    for (std::size_t i = 0; i < std::size(names); ++i) {
      if (saved_[i]) {
        // The 1 makes setenv overwrite what the test left behind.
        setenv(names[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(names[i]);
      }
    }
  }

 private:
  // saved_ is filled in this order, so the same index in both belongs to the same variable.
  static constexpr const char* names[] = {"ZIRK_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

// The steps build on each other, since no variable is cleared in between.
TEST(LanguageTest, DetectReadsTheEnvironment) {
  ScopedLanguageEnv scoped;
  EXPECT_EQ(detect_language(), Language::En);
  setenv("LANG", "it_IT.UTF-8", 1);
  EXPECT_EQ(detect_language(), Language::It);
  setenv("LC_MESSAGES", "C", 1);
  EXPECT_EQ(detect_language(), Language::It);
  setenv("ZIRK_LANG", "en", 1);
  EXPECT_EQ(detect_language(), Language::En);
  // A value that is not UTF-8 counts as absent.
  setenv("ZIRK_LANG", "\xff", 1);
  // ZIRK_LANG no longer counts and LC_MESSAGES is still "C", so LANG decides again.
  EXPECT_EQ(detect_language(), Language::It);
  setenv("LC_ALL",
         "\xff"
         "en",
         1);
  EXPECT_EQ(detect_language(), Language::It);
}

TEST(LanguageTest, NamesForTheLog) {
  EXPECT_EQ(language_name(Language::En), "En");
  EXPECT_EQ(language_name(Language::It), "It");
}

}  // namespace
}  // namespace zirk::app::i18n
