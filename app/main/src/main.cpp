// The zirk program: logging first, then the profile directory and the interface language, then the window.
//
//   zirk [--automation]      --automation lets WebKitWebDriver drive the window, for the end-to-end tests only
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "app/i18n/language.hpp"
#include "app/main/app.hpp"
#include "app/main/profile.hpp"
#include "app/workspace/update.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    automation = automation || std::string_view(argv[i]) == "--automation";
  zirk::log::install();
  auto profile = zirk::app::resolve_profile_dir(zirk::app::profile_environment());
  if (!profile) {
    fmt::print(stderr, "Error: {}\n", profile.error().chain_text());
    return 1;
  }
  zirk::log::info("zirk", "starting Zirk", {{"profile", zirk::unicode::to_utf8_lossy(profile->string())}});
  zirk::app::set_profile_dir(*profile);
  // Chosen now rather than when the first text is translated, so the choice is in the log from the start.
  zirk::app::i18n::ui_language();
  const int status = zirk::app::run_main_window(automation);
  // The window is closed and the session with it: an installed update now takes this process's place.
  if (zirk::app::workspace::relaunch_installed_update(argv)) return 1;
  return status;
}
