#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "app/main/app.hpp"
#include "app/main/head.hpp"
#include "reactive/headless_host.hpp"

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
  EXPECT_FALSE(config.automation);
}

TEST(MainWindow, RootShowsTheSplash) {
  boost::asio::io_context io;
  reactive::HeadlessHost host(io.get_executor(), reactive::component(App, {}));
  host.start();
  io.poll();
  auto splash = host.find(".splash");
  ASSERT_TRUE(splash.has_value());
  EXPECT_TRUE(host.find(".splash .logo").has_value());
  EXPECT_TRUE(host.find(".splash .spinner").has_value());
}

}  // namespace
}  // namespace zirk::app
