#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "matrix/format/format.hpp"

namespace zirk::matrix::format {

// No valid Matrix event (at most 65536 bytes) carries a bigger formatted body. The HTML parser's cost grows with the
// square of the nesting depth, so a bigger input is refused rather than parsed.
inline constexpr std::size_t kMaxSanitizedInputBytes = 65536;

// Tags nested deeper than this are unwrapped (their content stays), as the Matrix spec asks of message HTML.
inline constexpr std::size_t kMaxTagNesting = 100;

// Parses a message's formatted body as an HTML fragment and serialises it again, keeping only the tags and
// attributes a message may use, so that the result is safe to insert into the page as inner HTML. No link target is
// ever kept. Returns nothing when the result is empty or only white space, or when the input is larger than
// kMaxSanitizedInputBytes.
std::optional<std::string> sanitize_html(std::string_view fragment);

}  // namespace zirk::matrix::format
