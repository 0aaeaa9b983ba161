/*
 * Checks the translation table and the functions that read it. Some tests walk the table for rules
 * that hold for each entry, others compare chosen texts. The rest cover exact lookup, which string
 * a returned view points into, and how arguments fill the "{}" places. Texts without an entry are
 * expected to come back in English.
 */
#include "app/i18n/translate.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace zirk::app::i18n {
namespace {

// Moves on by two after each match, so matches never share a character. "{{}}" counts as one
// placeholder, the inner pair.
std::size_t placeholders(std::string_view text) {
  std::size_t count = 0;
  for (auto at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2))
    ++count;
  return count;
}

TEST(TranslationTableTest, KeysAreUniqueAndPlaceholdersMatch) {
  std::set<std::string_view> seen;
  for (const Translation& entry : translations()) {
    SCOPED_TRACE(std::string(entry.english));
    // insert reports false in second when the key is already there, which is how a duplicate shows
    // up.
    EXPECT_TRUE(seen.insert(entry.english).second) << "twice in the table";
    // Arguments are filled in by position, so a differing count would drop an argument or leave an
    // empty place in one of the languages.
    EXPECT_EQ(placeholders(entry.english), placeholders(entry.italian));
    EXPECT_FALSE(entry.italian.empty());
  }
}

// Keys are unique but Italian texts need not be: "Sign out" and "Leave" both become "Esci". Texts
// that are joined on screen are checked as pieces, with " channel." reduced to "." because the
// Italian puts the noun before the name.
TEST(TranslationTableTest, ChosenItalianTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{} and {} other changes", "{} e altre {} modifiche"},
      {"This is the start of the ", "Questo è l'inizio del canale "},
      {" channel.", "."},
      {"1 device", "1 dispositivo"},
      {"{} devices", "{} dispositivi"},
      {"1 member", "1 membro"},
      {"{} members", "{} membri"},
      {"DELETE", "ELIMINA"},
      {"Type DELETE to confirm.", "Scrivi ELIMINA per confermare."},
      {"Connecting…", "Connessione…"},
      {"Joining…", "Connessione…"},
      {"Sign out", "Esci"},
      {"Leave", "Esci"},
      {"Dismiss", "Chiudi"},
      {"Close", "Chiudi"},
      {"Last active {}", "Ultima attività: {}"},
      {"Unsupported {}", "Non supportato: {}"},
      {" {}'s screen", " Schermo di {}"},
      {"{}'s identity changed.", "L'identità di {} è cambiata."},
      {"Numbers: {} · {} · {}", "Numeri: {} · {} · {}"},
      {"inviting {}", "invito di {}"},
      {"{} doesn't exist on this server", "{} non esiste su questo server"},
      {"Yesterday", "Ieri"},
      {"Today at {}", "Oggi alle {}"},
      {"Yesterday at {}", "Ieri alle {}"},
      {"Zirk {} is ready.", "Zirk {} è pronto."},
      {"that's you", "Sei tu"},
      {"Send", "Invia"},
      {"Message #{}", "Scrivi in #{}"},
      {"Ready to verify", "Pronti per la verifica"},
      {"Done", "Fine"},
      {"Muted", "Microfono disattivato"},
      {"Mute", "Disattiva microfono"},
      {"The SAS did not match.", "Le emoji non corrispondevano."},
      {"Upload a file (end-to-end encrypted)", "Carica un file (crittografato end-to-end)"},
      {"Can't reach the server. Check your connection and try again.",
       "Impossibile raggiungere il server. Controlla la connessione e riprova."},
  };
  for (const auto& [english, italian] : cases) {
    // The expected text is wrapped in an optional, so a missing entry fails the comparison instead
    // of being read through an empty result.
    EXPECT_EQ(lookup_translation(english), std::optional(italian)) << english;
  }
}

// Only the interface texts have Italian forms; these are shown in English in both languages.
TEST(TranslationTableTest, TextsWithoutAnItalianForm) {
  // An exact count, so adding or removing a table entry means changing this number as well.
  EXPECT_EQ(translations().size(), 264u);
  const std::string_view untranslated[] = {
      "OK",
      "Empty Room",
      "the camera isn't supported on this platform yet",
      "screen capture isn't available (check the Screen Recording permission)",
      "screen capture stopped",
      "publishing the camera: {}",
      "publishing the screen: {}",
  };
  for (const std::string_view text : untranslated) {
    EXPECT_EQ(lookup_translation(text), std::nullopt) << text;
    // With no entry, tr_str falls back to the text it was given.
    EXPECT_EQ(tr_str(Language::It, text), text);
  }
}

// Near misses of "Welcome back!": without the mark, with a small first letter, with a trailing
// space. None may match, and the empty string has no entry either.
TEST(TranslateTest, LookupIsExact) {
  EXPECT_EQ(lookup_translation("Welcome back"), std::nullopt);
  EXPECT_EQ(lookup_translation("welcome back!"), std::nullopt);
  EXPECT_EQ(lookup_translation("Welcome back! "), std::nullopt);
  EXPECT_EQ(lookup_translation(""), std::nullopt);
}

// Compares addresses as well as contents, because the lifetime of the result depends on them. A
// translated view points at the table's own text, while an English or unknown one points into the
// argument and is valid only as long as that string is.
TEST(TranslateTest, TrStrBorrowsTheTableOrTheInput) {
  const std::string english = "Welcome back!";
  std::string_view in_italian = tr_str(Language::It, english);
  EXPECT_EQ(in_italian, "Bentornato!");
  EXPECT_EQ(in_italian.data(), lookup_translation(english)->data());

  std::string_view in_english = tr_str(Language::En, english);
  EXPECT_EQ(in_english.data(), english.data());

  const std::string unknown = "Welcome back";
  EXPECT_EQ(tr_str(Language::It, unknown).data(), unknown.data());
  EXPECT_EQ(tr_string(Language::It, unknown), unknown);
  EXPECT_EQ(tr_string(Language::It, "Send"), "Invia");
  EXPECT_EQ(tr_string(Language::En, "Send"), "Send");
}

// The text and arguments are views that own nothing, which works here because the rows are built
// from string literals.
struct FillCase {
  std::string_view text;
  std::vector<std::string_view> args;
  std::string english;
  std::string italian;
};

TEST(TranslateTest, FillsPlaceholdersInOrder) {
  // In "a {x} {{}} { } }{ {}" there are two places to fill: the pair inside "{{}}", which turns
  // into "{1}", and the last one, which takes "2". The pieces "{x}", "{ }" and "}{" stay
  // untouched.
  const FillCase cases[] = {
      {"{} and {} other changes", {"Ann", "3"}, "Ann and 3 other changes", "Ann e altre 3 modifiche"},
      // A missing argument leaves an empty place.
      {"{} and {} other changes", {"Ann"}, "Ann and  other changes", "Ann e altre  modifiche"},
      {"{} and {} other changes", {}, " and  other changes", " e altre  modifiche"},
      // Surplus arguments are dropped.
      {"Welcome back!", {"extra"}, "Welcome back!", "Bentornato!"},
      {"You: {}", {"hi", "there"}, "You: hi", "Tu: hi"},
      // Inserted text is never searched again.
      {"You: {}", {"{}"}, "You: {}", "Tu: {}"},
      {"{} · device {}", {"{}", "X"}, "{} · device X", "{} · dispositivo X"},
      // Only "{}" is special.
      {"a {x} {{}} { } }{ {}", {"1", "2"}, "a {x} {1} { } }{ 2", "a {x} {1} { } }{ 2"},
      {"{}{}", {"a", "b"}, "ab", "ab"},
      {"", {"a"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(tr(Language::En, c.text, c.args), c.english);
    EXPECT_EQ(tr(Language::It, c.text, c.args), c.italian);
  }
  // Passes the arguments as a braced list straight in the call, where the table passes a vector.
  EXPECT_EQ(tr(Language::It, "Numbers: {} · {} · {}", {"1", "2", "3"}), "Numeri: 1 · 2 · 3");
}

}  // namespace
}  // namespace zirk::app::i18n
