#include "app/native.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/log.hpp"
#include "fake_desktop_bus.hpp"

namespace zirk::app {
namespace {

void install_logging_once() {
  // The warnings are read from standard output, whatever filter the environment sets.
  static const bool installed = (setenv("ZIRK_LOG", "zirk=info", 1), log::install(), true);
  (void)installed;
}

TEST(OpenLink, RefusedAddressIsOneWarningAndNothingElse) {
  install_logging_once();
  ::testing::internal::CaptureStdout();
  open_link("file:///etc/passwd");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("zirk::native::imp"), std::string::npos) << out;
  EXPECT_NE(out.find("opening a link failed"), std::string::npos) << out;
  EXPECT_NE(out.find("error="), std::string::npos) << out;
}

// Runs the main loop until the file manager's answer arrives.
std::optional<bool> reveal(const std::filesystem::path& path) {
  std::optional<bool> taken;
  reveal_in_explorer(path, [&](bool t) { taken = t; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!taken && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  return taken;
}

// The file manager here is a fake on a private bus: no desktop runs in the tests.
TEST(RevealInExplorerOnFakeFileManager, TellsWhetherTheFileManagerTookItAndLogsNothing) {
  auto* bus = platform::fake::fake_desktop_bus();
  if (bus == nullptr) GTEST_SKIP() << "dbus-daemon is not installed; the fake file manager cannot run";
  bus->reset();
  install_logging_once();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(reveal("/home/anna/Saved exports/zirk export.json"), true);
  bus->fail = true;
  EXPECT_EQ(reveal("/home/anna/Saved exports/zirk export.json"), false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(bus->show_items_calls(),
            std::vector<std::vector<std::string>>{{"file:///home/anna/Saved%20exports/zirk%20export.json"}});
}

}  // namespace
}  // namespace zirk::app
