#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace zirk::app {

// The environment values the profile directory is resolved from.
struct ProfileEnvironment {
  std::optional<std::string> zirk_profile_dir;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
};

// The variables of the running process.
ProfileEnvironment profile_environment();

// `ZIRK_PROFILE_DIR` as it is when present (not trimmed, not checked), else "zirk/default" in the user's data folder:
// `XDG_DATA_HOME` when it is an absolute path, else "$HOME/.local/share". Fails with "cannot determine a data
// directory for this platform" when neither is known. Creates nothing.
Result<std::filesystem::path> resolve_profile_dir(const ProfileEnvironment& env);

// Stores the process's profile directory; only the first call counts. Returns whether this call stored it.
bool set_profile_dir(std::filesystem::path path);

// The stored profile directory. Called only after main has stored it; before that it stops the program with
// "profile set in main".
std::filesystem::path profile_dir();

// Where data exports go: the user's Downloads folder itself when both the home folder and the Downloads folder are
// known, else "exports" in the profile directory (which need not exist yet).
std::filesystem::path exports_dir_for(const std::optional<std::filesystem::path>& home,
                                      const std::optional<std::filesystem::path>& downloads,
                                      const std::filesystem::path& profile);
// `exports_dir_for` with the folders the desktop reports and the stored profile directory.
std::filesystem::path exports_dir();

}  // namespace zirk::app
