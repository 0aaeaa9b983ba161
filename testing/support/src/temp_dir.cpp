/*
 * Creates a uniquely named folder and deletes it again with its contents.
 */
#include "test_support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zirk::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // Overwrites the X's in `pattern` with the chosen name, so `path_` is set afterwards.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "creating a temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Collects a failed removal, which would otherwise throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zirk::testing
