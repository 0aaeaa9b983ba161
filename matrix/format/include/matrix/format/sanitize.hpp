#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/sanitized_html.hpp"
#include "matrix/format/format.hpp"

namespace zirk::matrix::format {

// No valid Matrix event (at most 65536 bytes) carries a bigger formatted body. The HTML parser's cost grows with the
// square of the nesting depth, so a bigger input is refused rather than parsed.
inline constexpr std::size_t max_sanitized_input_bytes = 65536;

// Tags nested deeper than this are unwrapped (their content stays), as the Matrix spec asks of message HTML.
inline constexpr std::size_t max_tag_nesting = 100;

// The parser can make many elements out of few tags (it reopens formatting elements that a block closed). Past
// either bound the remaining elements are unwrapped, so no text is lost: at most this many elements, and at most
// this many bytes of tags and attributes per input byte, plus a small allowance for the table parts that short
// input implies.
inline constexpr std::size_t max_sanitized_elements = 10000;
inline constexpr std::size_t max_sanitized_markup_growth = 3;
inline constexpr std::size_t sanitized_markup_allowance = 256;

// Parses a message's formatted body as an HTML fragment and serialises it again, keeping only the tags and
// attributes a message may use, so that the result is safe to insert into the page as inner HTML. No link target is
// ever kept. The result is a fixed point: parsing it again gives the same tree, and sanitising it again gives it
// back. Returns nothing when the result is empty or only white space, or when the input or the result is larger
// than max_sanitized_input_bytes (the message's plain body shows then).
std::optional<html::SanitizedHtml> sanitize_html(std::string_view fragment);

}  // namespace zirk::matrix::format
