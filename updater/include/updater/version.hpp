#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zirk::updater {

// A version in the syntax of Semantic Versioning 2.0.0: "1.2.3", "1.2.3-rc.1", "1.2.3+build.7".
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-", empty when there is none.
  std::string pre_release;
  // Dot-separated identifiers after "+", empty when there is none.
  std::string build;

  // Precedence as Semantic Versioning orders it (numbers, then pre-release, where a release ranks above its
  // pre-releases), and then build metadata, which Semantic Versioning leaves unordered: none ranks below some, so that
  // a rebuild of the same version is still offered as newer. Two versions are equal only when their texts are.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) = default;
};

// Parses the whole text strictly: no leading "v", no white space, no leading zeros in numbers, no empty identifiers.
Result<Version> parse_version(std::string_view text);

}  // namespace zirk::updater
