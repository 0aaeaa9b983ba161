// The zirk program: logging first, then the profile directory and the interface language, then the window.
#include <cstdio>

#include <fmt/format.h>

#include "app/i18n/language.hpp"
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
  // Chosen now rather than when the first text is translated, so the choice is in the log from the start.
  zirk::app::i18n::ui_language();
  return zirk::app::run_main_window();
}
