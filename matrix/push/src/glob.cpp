#include "matrix/push/glob.hpp"

#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace zirk::matrix::push {
namespace {

// Token values outside the Unicode range, so folded text can never be mistaken for a wildcard.
constexpr char32_t kAnyRun = 0x110000;
constexpr char32_t kAnyOne = 0x110001;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::u32string fold_case(std::string_view utf8) {
  // Event types, IDs and most message text are ASCII; they need no trip through ICU.
  if (is_ascii(utf8)) {
    std::u32string out(utf8.size(), U'\0');
    std::transform(utf8.begin(), utf8.end(), out.begin(),
                   [](char c) { return static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
  }
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.foldCase(U_FOLD_CASE_DEFAULT);
  std::u32string out;
  out.reserve(static_cast<std::size_t>(text.length()));
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

bool is_word_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
}

Glob::Glob(std::string_view pattern) : tokens_(fold_case(pattern)) {
  for (char32_t& c : tokens_) {
    if (c == U'*') {
      c = kAnyRun;
      has_wildcards_ = true;
    } else if (c == U'?') {
      c = kAnyOne;
      has_wildcards_ = true;
    }
  }
}

Glob Glob::literal(std::string_view text) {
  Glob glob;
  glob.tokens_ = fold_case(text);
  return glob;
}

bool Glob::matches(std::u32string_view folded) const {
  if (!has_wildcards_) return folded == std::u32string_view(tokens_);
  return run_automaton(folded, false);
}

bool Glob::matches_words(std::u32string_view folded) const {
  if (tokens_.empty()) return false;
  if (!has_wildcards_) {
    const std::u32string_view needle(tokens_);
    for (auto at = folded.find(needle); at != std::u32string_view::npos; at = folded.find(needle, at + 1)) {
      const auto end = at + needle.size();
      if ((at == 0 || !is_word_char(folded[at - 1])) && (end == folded.size() || !is_word_char(folded[end]))) {
        return true;
      }
    }
    return false;
  }
  return run_automaton(folded, true);
}

// Runs the pattern as an automaton over the text in one pass, so a long body against a pattern with many stars
// costs text length times pattern length and never backtracks. State k means the first k tokens are matched. In
// word mode a fresh attempt starts at the start and after every boundary character, and acceptance is tested only
// right after a character was consumed, so an empty run never matches.
bool Glob::run_automaton(std::u32string_view folded, bool words) const {
  const std::size_t m = tokens_.size();
  const std::size_t n = folded.size();
  std::vector<char> current(m + 1, 0);
  std::vector<char> next(m + 1, 0);
  const auto start_attempt = [&] {
    current[0] = 1;
    for (std::size_t k = 0; k < m && tokens_[k] == kAnyRun; ++k)
      current[k + 1] = 1;
  };

  start_attempt();
  for (std::size_t pos = 0; pos < n; ++pos) {
    const char32_t c = folded[pos];
    std::fill(next.begin(), next.end(), 0);
    bool alive = false;
    for (std::size_t k = 0; k < m; ++k) {
      if (!current[k]) continue;
      const char32_t token = tokens_[k];
      if (token == kAnyRun) {
        next[k] = 1;
      } else if (token == kAnyOne || token == c) {
        next[k + 1] = 1;
      } else {
        continue;
      }
      alive = true;
    }
    std::swap(current, next);
    for (std::size_t k = 0; k < m; ++k) {
      if (current[k] && tokens_[k] == kAnyRun) current[k + 1] = 1;
    }
    if (words) {
      if (current[m] && (pos + 1 == n || !is_word_char(folded[pos + 1]))) return true;
      if (!is_word_char(c)) start_attempt();
    } else if (!alive) {
      return false;
    }
  }
  return !words && current[m];
}

}  // namespace zirk::matrix::push
