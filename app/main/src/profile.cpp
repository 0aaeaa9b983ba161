/*
 * Works out where the program keeps its data and where exports go. Resolving takes the environment
 * as a struct and stores nothing. The chosen path is then stored once in an atomic pointer, which
 * profile_dir and exports_dir read later.
 */
#include "app/main/profile.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <glib.h>

namespace zirk::app {
namespace {

namespace fs = std::filesystem;

// Keeps an unset variable (nullopt) apart from one that is set but empty.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Written once, then only read, from any thread; never freed while the process lives.
std::atomic<const fs::path*> stored_profile{nullptr};

}  // namespace

ProfileEnvironment profile_environment() {
  return {variable("ZIRK_PROFILE_DIR"), variable("XDG_DATA_HOME"), variable("HOME")};
}

Result<fs::path> resolve_profile_dir(const ProfileEnvironment& env) {
  if (env.zirk_profile_dir) return fs::path(*env.zirk_profile_dir);
  fs::path data;
  // Relative values are to be ignored, as the XDG base directory rules say.
  if (env.xdg_data_home && fs::path(*env.xdg_data_home).is_absolute()) {
    data = *env.xdg_data_home;
  } else if (env.home && !env.home->empty()) {
    // With HOME set to /home/u, the result is /home/u/.local/share/zirk/default.
    data = fs::path(*env.home) / ".local" / "share";
  } else {
    return Error("cannot determine a data directory for this platform");
  }
  return data / "zirk" / "default";
}

bool set_profile_dir(fs::path path) {
  auto* candidate = new fs::path(std::move(path));
  const fs::path* expected = nullptr;
  // Succeeds only while the pointer is still null. A losing candidate was never visible to other
  // threads, so it can be deleted at once.
  if (stored_profile.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) return true;
  delete candidate;
  return false;
}

fs::path profile_dir() {
  // Acquire pairs with the release in set_profile_dir, so a reader that sees the pointer also sees
  // the finished path.
  const auto* path = stored_profile.load(std::memory_order_acquire);
  if (!path) {
    std::fputs("profile set in main\n", stderr);
    std::abort();
  }
  return *path;
}

fs::path exports_dir_for(const std::optional<fs::path>& home, const std::optional<fs::path>& downloads,
                         const fs::path& profile) {
  if (home && downloads) return *downloads;
  return profile / "exports";
}

fs::path exports_dir() {
  std::optional<fs::path> home;
  // An empty string from GLib counts as unknown, like null.
  if (const char* dir = g_get_home_dir(); dir && *dir) home = dir;
  std::optional<fs::path> downloads;
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) downloads = dir;
  return exports_dir_for(home, downloads, profile_dir());
}

}  // namespace zirk::app
