#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

// Text helpers on ICU. Every function takes UTF-8 from anywhere (servers, peers, the user) and answers ill-formed
// input with an Error naming the byte offset.
namespace zirk::unicode {

// Succeeds when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
Status validate_utf8(std::string_view text);

// The length in bytes of the longest well-formed UTF-8 prefix of `text`: the offset of the first bad byte, or the
// whole size.
std::size_t valid_utf8_prefix(std::string_view text);

// `text` with every ill-formed part replaced by U+FFFD, one per maximal ill-formed subpart, as Unicode recommends:
// for text that must be shown or used whatever bytes it came as.
std::string to_utf8_lossy(std::string_view text);

// `text` without the characters of the Unicode White_Space property at either end.
Result<std::string> trim(std::string_view text);

// Full lower-casing in the root locale (one character may become several, as U+0130 does).
Result<std::string> to_lower(std::string_view text);

// The number of extended grapheme clusters: what a reader counts as characters.
Result<std::size_t> grapheme_count(std::string_view text);

// The first `count` extended grapheme clusters of `text` (all of it when it has no more), never splitting one.
Result<std::string> first_graphemes(std::string_view text, std::size_t count);

}  // namespace zirk::unicode
