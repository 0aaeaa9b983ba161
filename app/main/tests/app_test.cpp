/*
 * Pins the values of the main window's configuration, so a changed size, colour or head has to be
 * changed here too.
 */
#include <gtest/gtest.h>

#include "app/main/app.hpp"
#include "app/main/head.hpp"

namespace zirk::app {
namespace {

TEST(MainWindow, ConfigurationOfTheOneWindow) {
  const auto config = main_window_config();
  EXPECT_EQ(config.title, "Zirk");
  EXPECT_EQ(config.width, 960);
  EXPECT_EQ(config.height, 640);
  EXPECT_EQ(config.min_width, 640);
  EXPECT_EQ(config.min_height, 420);
  EXPECT_EQ(config.background.r, 9);
  EXPECT_EQ(config.background.g, 9);
  EXPECT_EQ(config.background.b, 11);
  EXPECT_EQ(config.background.a, 255);
  EXPECT_EQ(config.custom_head, custom_head());
  // Automation has to be asked for: the default leaves it off.
  EXPECT_FALSE(config.automation);
  EXPECT_TRUE(main_window_config(true).automation);
}

}  // namespace
}  // namespace zirk::app
