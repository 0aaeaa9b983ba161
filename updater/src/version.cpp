/*
 * Parses version text such as 1.4.0-rc.2+build.7 and puts versions in order. Parsing cuts off the
 * build metadata, then the pre-release, checks the identifiers of both and reads the three
 * numbers. The comparison splits the stored texts again and relies on those checks. Unlike
 * precedence in Semantic Versioning, the order also takes in build metadata, so versions that
 * differ only there are not equal.
 */
#include "updater/version.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace zirk::updater {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

Result<std::uint64_t> parse_number(std::string_view text, std::string_view name) {
  if (!is_digits(text)) return Error(fmt::format("{} number \"{}\" is not a number", name, text));
  if (text.size() > 1 && text.front() == '0')
    return Error(fmt::format("{} number \"{}\" has a leading zero", name, text));
  std::uint64_t value = 0;
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. With value 1844674407370955161, a digit 5 still
    // fits and gives the 64-bit maximum; for a digit 6 the limit drops to 1844674407370955160 and
    // the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return Error(fmt::format("{} number \"{}\" is too large", name, text));
    }
    value = value * 10 + digit;
  }
  return value;
}

// Checks the dot-separated identifiers of a pre-release (numeric ones without leading zeros) or of build metadata.
Status check_identifiers(std::string_view text, std::string_view name, bool numeric_without_leading_zero) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view identifier = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Also catches empty text and a dot at the end, so "1.0.0-" and "1.0.0-rc." are both errors.
    if (identifier.empty()) return Error(fmt::format("empty {} identifier", name));
    if (!std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) {
      return Error(fmt::format("invalid character in {} identifier \"{}\"", name, identifier));
    }
    if (numeric_without_leading_zero && is_digits(identifier) && identifier.size() > 1 && identifier.front() == '0') {
      return Error(fmt::format("{} identifier \"{}\" has a leading zero", name, identifier));
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// Numeric identifiers compare by value (by length first: any leading zeros are allowed only in build metadata,
// where equal values then fall back to the text), and below alphanumeric ones, which compare as ASCII.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Strips leading zeros but keeps the last digit: "007" becomes "7", and "000", where the
    // search finds nothing, becomes "0". Comparing lengths and then text avoids a conversion, so
    // no number is too long: "10" ranks above "9" by length.
    const std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size() - 1));
    const std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size() - 1));
    if (auto order = a_value.size() <=> b_value.size(); order != 0) return order;
    if (auto order = a_value <=> b_value; order != 0) return order;
    return a <=> b;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

// Identifiers one by one; when all shared ones are equal, more identifiers rank higher.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  for (;;) {
    const std::size_t a_dot = a.find('.');
    const std::size_t b_dot = b.find('.');
    if (auto order = compare_identifier(a.substr(0, a_dot), b.substr(0, b_dot)); order != 0) return order;
    if (a_dot == std::string_view::npos || b_dot == std::string_view::npos) {
      // At least one side has run out here. For "rc.1" against "rc", the first identifiers are
      // equal and only the left has a dot, so the left is greater.
      return (a_dot != std::string_view::npos) <=> (b_dot != std::string_view::npos);
    }
    a.remove_prefix(a_dot + 1);
    b.remove_prefix(b_dot + 1);
  }
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A pre-release ranks below its release: 1.0.0-rc.1 comes before 1.0.0.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (!a.pre_release.empty()) {
    if (auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0) return order;
  }
  // A version without build metadata ranks below the same one with it; two without it are equal.
  if (a.build.empty() || b.build.empty()) return !a.build.empty() <=> !b.build.empty();
  return compare_identifiers(a.build, b.build);
}

Result<Version> parse_version(std::string_view text) {
  Version version;
  std::string_view core = text;
  // The plus must be looked for before the hyphen, since build metadata may itself contain
  // hyphens: 1.0.0+a-b has no pre-release. A second plus stays in the metadata and fails the
  // character check.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (auto checked = check_identifiers(version.build, "build metadata", false); !checked) {
      return std::move(checked).error();
    }
  }
  // Later hyphens belong to the pre-release, so 1.0.0-x-y yields "x-y".
  if (const std::size_t hyphen = core.find('-'); hyphen != std::string_view::npos) {
    version.pre_release = std::string(core.substr(hyphen + 1));
    core = core.substr(0, hyphen);
    if (auto checked = check_identifiers(version.pre_release, "pre-release", true); !checked) {
      return std::move(checked).error();
    }
  }
  const std::size_t first_dot = core.find('.');
  const std::size_t second_dot = first_dot == std::string_view::npos ? first_dot : core.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) {
    return Error(fmt::format("\"{}\" is not three numbers separated by dots", text));
  }
  auto major = ZIRK_TRY(parse_number(core.substr(0, first_dot), "major"));
  auto minor = ZIRK_TRY(parse_number(core.substr(first_dot + 1, second_dot - first_dot - 1), "minor"));
  auto patch = ZIRK_TRY(parse_number(core.substr(second_dot + 1), "patch"));
  version.major = major;
  version.minor = minor;
  version.patch = patch;
  return version;
}

}  // namespace zirk::updater
