#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zirk::matrix::push {

// Full Unicode case folding of UTF-8 text, as code points, for caseless comparison. Invalid UTF-8 sequences
// become U+FFFD.
std::u32string fold_case(std::string_view utf8);

// Whether a character continues a word: ASCII letters, digits and '_'. Every other character is a word boundary.
bool is_word_char(char32_t c);

// A Matrix glob ('*' matches any run of characters, '?' exactly one), compared case-insensitively against text
// already passed through fold_case.
class Glob {
 public:
  explicit Glob(std::string_view pattern);

  // Text where '*' and '?' stand for themselves (a display name, say).
  static Glob literal(std::string_view text);

  // Whether the pattern matches the whole text.
  bool matches(std::u32string_view folded) const;

  // Whether the pattern matches a non-empty run of the text that starts at the start of the text or after a
  // boundary character, and ends at its end or before a boundary character.
  bool matches_words(std::u32string_view folded) const;

 private:
  Glob() = default;
  bool run_automaton(std::u32string_view folded, bool words) const;

  std::u32string tokens_;  // folded pattern; wildcards use values above the Unicode range
  bool has_wildcards_ = false;
};

}  // namespace zirk::matrix::push
