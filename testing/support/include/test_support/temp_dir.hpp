#pragma once

#include <filesystem>
#include <string_view>

namespace zirk::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  // `prefix` names the folder, so that one left behind by a crash tells which test made it.
  explicit TempDir(std::string_view prefix = "zirk-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zirk::testing
