#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/i18n/language.hpp"

// Every interface text is written in English and passed through these at the moment it is shown. A text is found
// in the Italian table only byte for byte; "{}" marks a place for an argument.
namespace zirk::app::i18n {

struct Translation {
  std::string_view english;
  std::string_view italian;
};

// The table of Italian texts (TRANSLATIONS): no English text twice, and each Italian text has as many "{}" as its
// English text, for the same arguments in the same order.
std::span<const Translation> translations();

// The Italian text stored for exactly `text`, whatever the interface language. Allocates nothing.
std::optional<std::string_view> lookup_translation(std::string_view text);

// `text` in `language`: the Italian text when there is one, else `text` itself. Allocates nothing; the result lives
// as long as `text` or for the whole process.
std::string_view tr_str(Language language, std::string_view text);
std::string_view tr_str(std::string_view text);

// As tr_str, owned.
std::string tr_string(Language language, std::string_view text);
std::string tr_string(std::string_view text);

// `text` translated, with each "{}" replaced by the next argument. A "{}" with no argument left is removed,
// surplus arguments are ignored, and inserted text is never searched for placeholders.
std::string tr(Language language, std::string_view text, std::span<const std::string_view> args);
std::string tr(Language language, std::string_view text, std::initializer_list<std::string_view> args);
std::string tr(std::string_view text, std::span<const std::string_view> args);
std::string tr(std::string_view text, std::initializer_list<std::string_view> args);

}  // namespace zirk::app::i18n
