#include "app/notify.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "fake_desktop_bus.hpp"

namespace zirk::app {
namespace {

// The notification server here is a fake on a private bus: no desktop runs in the tests.
class ShowNotificationOnFakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = platform::fake::fake_desktop_bus();
    if (bus == nullptr) GTEST_SKIP() << "dbus-daemon is not installed; the fake notification server cannot run";
    bus->reset();
    // The warnings are read from standard output, whatever filter the environment sets.
    static const bool installed = (setenv("ZIRK_LOG", "zirk=info", 1), log::install(), true);
    (void)installed;
  }
  // Runs the task to its end, as the program's main loop would.
  static void show(std::string title, std::string body) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, show_notification(std::move(title), std::move(body)), boost::asio::detached);
    io.run();
  }
  platform::fake::FakeDesktopBus* bus = nullptr;
};

TEST_F(ShowNotificationOnFakeServer, ShownUnderTheProgramNameWithTitleAndBodyAsWritten) {
  ::testing::internal::CaptureStdout();
  show("Anna <3 (R&D's)", "see <b>this</b> & don't");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const auto calls = bus->notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "Zirk");
  EXPECT_EQ(calls[0].summary, "Anna <3 (R&D's)");
  // This server reads markup in bodies.
  EXPECT_EQ(calls[0].body, "see &lt;b&gt;this&lt;/b&gt; &amp; don't");
}

TEST_F(ShowNotificationOnFakeServer, FailureIsOneWarningAndNoRetry) {
  bus->fail = true;
  ::testing::internal::CaptureStdout();
  show("Anna", "hello");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("zirk::notify::imp"), std::string::npos) << out;
  EXPECT_NE(out.find("showing a notification failed"), std::string::npos) << out;
  EXPECT_NE(out.find("error="), std::string::npos) << out;
  bus->fail = false;
  EXPECT_TRUE(bus->notify_calls().empty());
}

}  // namespace
}  // namespace zirk::app
