/*
 * Checks, repairs, trims, lower-cases and cuts UTF-8 text with ICU. The scan in valid_utf8_prefix
 * is the base for validation, and check puts a size limit in front of it; trimming, lower-casing
 * and grapheme work pass through check before ICU sees the text. Past that point lengths fit
 * int32_t and sequences are well formed, which the later casts and unchecked macros depend on.
 * Both grapheme functions share one boundary walk and differ in the visitor they hand it. No state
 * is kept between calls.
 */
#include "base/unicode.hpp"
#include "base/try.hpp"

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace zirk::unicode {
namespace {

// ICU indexes UTF-8 with int32_t; longer texts are refused rather than silently cut.
Status check_length(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return Error("text too long for Unicode processing");
  }
  return {};
}

// The cheap size test runs first, so an oversized text is refused without being scanned.
Status check(std::string_view text) {
  if (auto status = check_length(text); !status) return status;
  return validate_utf8(text);
}

// Visits the grapheme cluster boundaries after the start of `text`, stopping when `visit` returns false.
template <class Visit>
Status for_each_grapheme_end(std::string_view text, Visit visit) {
  if (auto status = check(text); !status) return std::move(status).context("splitting into graphemes");
  UErrorCode code = U_ZERO_ERROR;
  // ICU calls return at once when the code passed in already holds a failure, so opening the text
  // and the iterator can share one check below. The iterator is declared second and therefore
  // closed first, while the text it reads is still open.
  std::unique_ptr<UText, decltype(&utext_close)> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &code), &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &code),
                                                                &ubrk_close);
  if (U_SUCCESS(code)) ubrk_setUText(breaks.get(), utext.get(), &code);
  if (U_FAILURE(code)) return Error(fmt::format("grapheme breaking failed: {}", u_errorName(code)));
  // Moves to offset 0, so the first ubrk_next yields the end of the first cluster. Empty text has
  // no such end and the visitor is not called. Offsets count UTF-8 bytes, since that is the native
  // index of this UText.
  ubrk_first(breaks.get());
  for (std::int32_t end = ubrk_next(breaks.get()); end != UBRK_DONE; end = ubrk_next(breaks.get())) {
    if (!visit(static_cast<std::size_t>(end))) break;
  }
  return {};
}

}  // namespace

// Returns the offset of the first ill-formed sequence, or the full size when there is none. A
// sequence cut off at the end counts as ill-formed: "a\xe2\x82" gives 1.
std::size_t valid_utf8_prefix(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t offset = 0;
  while (offset < text.size()) {
    // U8_NEXT indexes with int32_t; a window of one sequence's length keeps any size in range.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - offset, U8_MAX_LENGTH));
    std::int32_t length = 0;
    UChar32 c;
    U8_NEXT(bytes + offset, length, window, c);
    if (c < 0) return offset;
    offset += static_cast<std::size_t>(length);
  }
  return offset;
}

std::string to_utf8_lossy(std::string_view text) {
  static constexpr std::string_view replacement = "\xef\xbf\xbd";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::string out;
  // Just a first estimate: a bad byte becomes three bytes, so "a\xff" grows from two bytes to
  // four.
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - offset, U8_MAX_LENGTH));
    std::int32_t length = 0;
    UChar32 c;
    // On an ill-formed sequence ICU moves past its maximal subpart, which becomes one replacement character.
    U8_NEXT(bytes + offset, length, window, c);
    if (c < 0) {
      out += replacement;
    } else {
      out.append(text.substr(offset, static_cast<std::size_t>(length)));
    }
    // U8_NEXT consumes at least one byte even on an error, so the loop ends for any input.
    offset += static_cast<std::size_t>(length);
  }
  return out;
}

Status validate_utf8(std::string_view text) {
  const std::size_t valid = valid_utf8_prefix(text);
  if (valid != text.size()) return Error(fmt::format("invalid UTF-8 at byte {}", valid));
  return {};
}

Result<std::string> trim(std::string_view text) {
  ZIRK_TRY(check(text));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    // The unsafe macros do no bounds or validity checks; they rely on the check above having
    // passed.
    U8_NEXT_UNSAFE(bytes, next, c);
    if (!u_isUWhiteSpace(c)) break;
    begin = next;
  }
  // Stops at begin, so text made up wholly of white space yields an empty string. For a space,
  // U+00A0, "hi" and a space, begin is 3 and end is 5.
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV_UNSAFE(bytes, previous, c);
    if (!u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

Result<std::string> to_lower(std::string_view text) {
  ZIRK_TRY_CONTEXT("lower-casing text", check(text));
  UErrorCode code = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &code),
                                                           &ucasemap_close);
  if (U_FAILURE(code)) return Error(fmt::format("lower-casing failed: {}", u_errorName(code)));
  // Lower-casing rarely grows text; the first pass usually fits and a second pass gets the exact size otherwise.
  std::string lower(text.size(), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The overflow left by a first pass must be cleared, or ICU would return without doing
    // anything.
    code = U_ZERO_ERROR;
    const std::int32_t needed = ucasemap_utf8ToLower(map.get(), lower.data(), static_cast<std::int32_t>(lower.size()),
                                                     text.data(), static_cast<std::int32_t>(text.size()), &code);
    // On overflow ICU still reports the full length. U+023A takes two bytes but its lower case
    // U+2C65 takes three, so the first pass asks for 3 and the second fits.
    if (code == U_BUFFER_OVERFLOW_ERROR) {
      lower.resize(static_cast<std::size_t>(needed));
      continue;
    }
    if (U_FAILURE(code)) return Error(fmt::format("lower-casing failed: {}", u_errorName(code)));
    // Cuts off unused bytes when the result is shorter than the input.
    lower.resize(static_cast<std::size_t>(needed));
    return lower;
  }
  return Error("lower-casing failed: the result kept growing");
}

Result<std::size_t> grapheme_count(std::string_view text) {
  std::size_t count = 0;
  auto status = for_each_grapheme_end(text, [&](std::size_t) {
    ++count;
    return true;
  });
  if (!status) return std::move(status).error();
  return count;
}

// Returns the whole text if it has fewer clusters than asked for, and an empty string for a count
// of 0. The entire text is validated, so a bad byte beyond the cut still gives an error. For "e",
// U+0301, "x" and a count of 1 the cut is at byte 3, keeping the accent with its letter.
Result<std::string> first_graphemes(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  std::size_t cut = 0;
  auto status = for_each_grapheme_end(text, [&](std::size_t end) {
    if (seen == count) return false;
    ++seen;
    cut = end;
    return true;
  });
  if (!status) return std::move(status).error();
  return std::string(text.substr(0, cut));
}

}  // namespace zirk::unicode
