// The zirk program: logging first, then the profile directory, then the window.
#include <cstdio>

#include <fmt/format.h>

#include "app/main/app.hpp"
#include "app/main/profile.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"

int main() {
  zirk::log::install();
  auto profile = zirk::app::resolve_profile_dir(zirk::app::profile_environment());
  if (!profile) {
    fmt::print(stderr, "Error: {}\n", profile.error().chain_text());
    return 1;
  }
  zirk::log::info("zirk", "starting Zirk", {{"profile", zirk::unicode::to_utf8_lossy(profile->string())}});
  zirk::app::set_profile_dir(*profile);
  return zirk::app::run_main_window();
}
