#pragma once

#include <optional>
#include <string>
#include <string_view>

// The interface language: English or Italian, chosen once per process from the environment. The operating
// system's display language is deliberately not consulted.
namespace zirk::app::i18n {

enum class Language { En, It };

// "En" or "It".
std::string_view language_name(Language language);

// The values of the variables the choice reads; an absent variable, or one that is not valid UTF-8, is nullopt.
struct LanguageEnv {
  std::optional<std::string> zirk_lang;
  std::optional<std::string> lc_all;
  std::optional<std::string> lc_messages;
  std::optional<std::string> lang;
};

struct LanguageChoice {
  Language language = Language::En;
  // The value the choice was made from, as found (untrimmed); empty when no variable counted.
  std::string system;
};

// `ZIRK_LANG` when non-empty after trimming; else the first non-empty of `LC_ALL`, `LC_MESSAGES`, `LANG` that is
// not exactly "C" or "POSIX". Italian when that value, trimmed and ASCII-lower-cased, begins with "it".
LanguageChoice choose_language(const LanguageEnv& env);

// Reads the process environment, chooses and logs the choice ("UI language", target `zirk::i18n`).
Language detect_language();

// The process's interface language (UI_LANGUAGE): detected on first use, then fixed until the process ends.
Language ui_language();

}  // namespace zirk::app::i18n
