/*
 * Checks how the profile directory is picked from three optional environment values, where exports
 * are written, and the directory that is stored once and read back through profile_dir(). The
 * first two are tested through arguments alone. The stored directory is shared by the whole
 * process, so a test that touches it depends on what ran before it there.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/main/profile.hpp"

namespace zirk::app {
namespace {

namespace fs = std::filesystem;

TEST(ProfileDirectory, ResolvedFromTheEnvironment) {
  const std::optional<std::string> none;
  struct Case {
    ProfileEnvironment env;
    std::optional<fs::path> expected;
  } cases[] = {
      {{"/tmp/p", "/data", "/home/a"}, "/tmp/p"},
      {{" rel/dir ", none, none}, " rel/dir "},  // unchanged: not trimmed, not made absolute
      {{"", "/data", "/home/a"}, ""},            // present, so it counts even when empty
      {{"/tmp/\xff\xfe", none, none}, "/tmp/\xff\xfe"},
      {{none, "/data", "/home/a"}, "/data/zirk/default"},
      {{none, "/data/", "/home/a"}, "/data/zirk/default"},
      {{none, "relative", "/home/a"}, "/home/a/.local/share/zirk/default"},
      {{none, "", "/home/a"}, "/home/a/.local/share/zirk/default"},
      {{none, none, "/home/a"}, "/home/a/.local/share/zirk/default"},
      {{none, "/data", none}, "/data/zirk/default"},
      {{none, none, none}, std::nullopt},
      {{none, "", ""}, std::nullopt},
      {{none, "relative", none}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_profile_dir(c.env);
    if (c.expected) {
      ASSERT_TRUE(resolved.has_value()) << *c.expected;
      // Compared in normal form, so another spelling of the same path, such as a doubled
      // separator, does not fail a case.
      EXPECT_EQ(resolved->lexically_normal(), c.expected->lexically_normal());
      EXPECT_EQ(resolved->empty(), c.expected->empty());
    } else {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().chain_text(), "cannot determine a data directory for this platform");
    }
  }
}

TEST(ProfileDirectory, ExportsGoToDownloadsItselfElseIntoTheProfile) {
  const fs::path profile = "/p/zirk/default";
  EXPECT_EQ(exports_dir_for("/home/a", "/home/a/Downloads", profile), "/home/a/Downloads");
  EXPECT_EQ(exports_dir_for("/home/a", std::nullopt, profile), "/p/zirk/default/exports");
  EXPECT_EQ(exports_dir_for(std::nullopt, "/home/a/Downloads", profile), "/p/zirk/default/exports");
}

TEST(ProfileDirectoryDeathTest, ReadBeforeMainStoredItStopsTheProgram) {
  // The threadsafe style starts the test binary anew for the child, which runs just this test, so
  // a directory stored by another test is not there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(profile_dir(), "profile set in main");
}

TEST(ProfileDirectory, StoredOnceAndNeverChanged) {
  EXPECT_TRUE(set_profile_dir("/first"));
  EXPECT_FALSE(set_profile_dir("/second"));
  EXPECT_EQ(profile_dir(), "/first");
  // The result depends on the machine: either a folder outside the profile or the profile's own
  // "exports", so both are accepted.
  const auto exports = exports_dir();
  EXPECT_TRUE(exports == "/first/exports" || exports.parent_path() != "/first") << exports;
}

}  // namespace
}  // namespace zirk::app
