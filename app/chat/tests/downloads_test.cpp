/*
 * Checks how a download gets its file name and how it is written to a folder. The name tests call
 * the pure functions; the SaveNewFile tests fill a temporary folder with files or links, save into
 * it and read back both the new file and the ones that must stay as they were.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/downloads.hpp"
#include "base/file.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::app::chat {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the content is on file before the
// next step.
void touch(const fs::path& path, const std::string& content = "old") {
  std::ofstream(path) << content;
}

std::string read(const fs::path& path) {
  auto bytes = file::read_file(path);
  // The marker makes a failed read differ from an empty file when contents are compared.
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<unreadable>";
}

TEST(DownloadNames, CleanedNames) {
  struct Case {
    std::string name;
    const char* expected;
  };
  // Separators turn into underscores before leading dots are dropped: "../../etc/passwd" becomes
  // ".._.._etc_passwd" and then "_.._etc_passwd". A name with nothing left becomes "download". The
  // NUL case gives its length, 8, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"a/b:c\\d.txt", "a_b_c_d.txt"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"..hidden.txt", "hidden.txt"},
      {".env", "env"},
      {"", "download"},
      {"...", "download"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"what?*.txt", "what?*.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(download_file_name(c.name), c.expected);
  }
  // The number goes before the last dot only, or at the end when there is no dot.
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 1), "archive.tar (1).gz");
  EXPECT_EQ(numbered_file_name("README", 1), "README (1)");
}

TEST(SaveNewFile, TakesTheFirstFreeNumberAndNeverOverwrites) {
  zirk::testing::TempDir dir("zirk-downloads");
  touch(dir.path() / "report.pdf");
  touch(dir.path() / "report (1).pdf");
  const std::string content = "new bytes";
  auto saved = save_new_file(dir.path(), "report.pdf", as_bytes(content));
  ASSERT_TRUE(saved) << saved.error().chain_text();
  EXPECT_EQ(saved->filename(), "report (2).pdf");
  EXPECT_EQ(read(*saved), content);
  EXPECT_EQ(read(dir.path() / "report.pdf"), "old");
  EXPECT_EQ(read(dir.path() / "report (1).pdf"), "old");
}

TEST(SaveNewFile, NamesWithSeparatorsStayInTheFolder) {
  zirk::testing::TempDir dir("zirk-downloads");
  fs::create_directory(dir.path() / "sub");
  auto saved = save_new_file(dir.path(), "../sub/evil.sh", as_bytes(std::string("x")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->parent_path(), dir.path());
  EXPECT_EQ(saved->filename(), "_sub_evil.sh");
  EXPECT_TRUE(fs::is_empty(dir.path() / "sub"));
}

TEST(SaveNewFile, APlantedLinkIsNotFollowed) {
  zirk::testing::TempDir dir("zirk-downloads");
  const auto target = dir.path() / "elsewhere";
  touch(target, "precious");
  fs::create_symlink(target, dir.path() / "file.txt");
  // This link leads nowhere, so a check that follows links would call the name free and writing
  // would create "missing". Both links must count as taken, which leaves number 2.
  fs::create_symlink(dir.path() / "missing", dir.path() / "file (1).txt");
  auto saved = save_new_file(dir.path(), "file.txt", as_bytes(std::string("download")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->filename(), "file (2).txt");
  EXPECT_EQ(read(target), "precious");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(SaveNewFile, AnUnwritableFolderGivesTheSystemError) {
  auto saved = save_new_file("/nonexistent-folder-for-zirk", "a.txt", as_bytes(std::string("x")));
  ASSERT_FALSE(saved);
  // The text is the system's own for a missing path, without the context that chain_text adds.
  EXPECT_EQ(saved.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace zirk::app::chat
