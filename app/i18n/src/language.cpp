/*
 * Chooses Italian or English from environment variables. The choice itself works only on values
 * passed to it, so it can be made without touching the process environment; a wrapper reads the
 * variables, logs the outcome and returns it. The first request for the interface language stores
 * that result, and later changes to the environment have no effect.
 */
#include "app/i18n/language.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "base/unicode.hpp"

namespace zirk::app::i18n {

namespace {

std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !unicode::validate_utf8(value)) return std::nullopt;
  // Copied, because the pointer from getenv may become invalid when the environment changes.
  return std::string(value);
}

// Trims Unicode white space; the input is already known to be valid UTF-8, so trimming cannot fail.
std::string trimmed(const std::string& text) {
  auto result = unicode::trim(text);
  return result ? std::move(result).value() : text;
}

}  // namespace

std::string_view language_name(Language language) {
  return language == Language::It ? "It" : "En";
}

LanguageChoice choose_language(const LanguageEnv& env) {
  LanguageChoice choice;
  if (env.zirk_lang && !trimmed(*env.zirk_lang).empty()) {
    choice.system = *env.zirk_lang;
  } else {
    for (const auto* value : {&env.lc_all, &env.lc_messages, &env.lang}) {
      // The comparison is exact: "C.UTF-8" counts as a value, ends the search and yields English
      // even if LANG is Italian.
      if (*value && !(*value)->empty() && **value != "C" && **value != "POSIX") {
        choice.system = **value;
        break;
      }
    }
  }
  std::string normalised = trimmed(choice.system);
  for (char& c : normalised) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only the prefix matters, so "it_IT.UTF-8" and "IT" both give Italian. With no value found the
  // string is empty and English results.
  choice.language = normalised.starts_with("it") ? Language::It : Language::En;
  return choice;
}

Language detect_language() {
  LanguageChoice choice = choose_language(LanguageEnv{
      .zirk_lang = read_env("ZIRK_LANG"),
      .lc_all = read_env("LC_ALL"),
      .lc_messages = read_env("LC_MESSAGES"),
      .lang = read_env("LANG"),
  });
  log::info("zirk::i18n", "UI language", {{"system", choice.system}, {"lang", language_name(choice.language)}});
  return choice.language;
}

Language ui_language() {
  // A local static is initialised once, even if several threads make the first call together.
  static const Language language = detect_language();
  return language;
}

}  // namespace zirk::app::i18n
