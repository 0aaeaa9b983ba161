/*
 * Finds Italian texts by their exact English text and fills in "{}" places. The variants all lead
 * to tr_str, which hands back its own argument when the language is English or the table has no
 * match. Lookups use a hash map built from the table on first use; it holds views, not copies, so
 * the table's characters must stay in place until the process ends.
 */
#include "app/i18n/translate.hpp"

#include <unordered_map>

namespace zirk::app::i18n {

namespace {

using TranslationMap = std::unordered_map<std::string_view, std::string_view>;

const TranslationMap& translation_map() {
  static const TranslationMap map = [] {
    TranslationMap built;
    built.reserve(translations().size());
    // emplace keeps the first entry if an English text is repeated.
    for (const Translation& entry : translations())
      built.emplace(entry.english, entry.italian);
    return built;
  }();
  return map;
}

}  // namespace

std::optional<std::string_view> lookup_translation(std::string_view text) {
  const TranslationMap& map = translation_map();
  auto found = map.find(text);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

std::string_view tr_str(Language language, std::string_view text) {
  if (language != Language::It) return text;
  return lookup_translation(text).value_or(text);
}

std::string_view tr_str(std::string_view text) {
  return tr_str(ui_language(), text);
}

std::string tr_string(Language language, std::string_view text) {
  return std::string(tr_str(language, text));
}

std::string tr_string(std::string_view text) {
  return tr_string(ui_language(), text);
}

std::string tr(Language language, std::string_view text, std::span<const std::string_view> args) {
  std::string_view rest = tr_str(language, text);
  std::string out;
  out.reserve(rest.size() + 16);
  auto next_arg = args.begin();
  // Only the unread remainder is searched, and arguments go straight to the output, so a "{}"
  // inside an argument stays as text. "{} and {}" with the single argument "Alice" gives "Alice
  // and ".
  for (auto at = rest.find("{}"); at != std::string_view::npos; at = rest.find("{}")) {
    out.append(rest.substr(0, at));
    if (next_arg != args.end()) out.append(*next_arg++);
    rest.remove_prefix(at + 2);
  }
  out.append(rest);
  return out;
}

std::string tr(Language language, std::string_view text, std::initializer_list<std::string_view> args) {
  // The list's array lives until the caller's full expression ends, so the span stays valid
  // throughout this call.
  return tr(language, text, std::span(args.begin(), args.size()));
}

std::string tr(std::string_view text, std::span<const std::string_view> args) {
  return tr(ui_language(), text, args);
}

std::string tr(std::string_view text, std::initializer_list<std::string_view> args) {
  return tr(ui_language(), text, std::span(args.begin(), args.size()));
}

}  // namespace zirk::app::i18n
