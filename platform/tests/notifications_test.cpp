#include "platform/notifications.hpp"

#include <gtest/gtest.h>

#include "fake_desktop_bus.hpp"

namespace zirk::platform {
namespace {

TEST(NotificationText, RemoteTextNeverBecomesMarkup) {
  const struct {
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"", ""},
      {"plain text, nothing to do", "plain text, nothing to do"},
      {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"&amp; already escaped", "&amp;amp; already escaped"},
      {R"(<a href="https://evil.example">click</a>)", "&lt;a href=&quot;https://evil.example&quot;&gt;click&lt;/a&gt;"},
      {"<img src='x' onerror='alert(1)'>", "&lt;img src=&#39;x&#39; onerror=&#39;alert(1)&#39;&gt;"},
      {"<![CDATA[x]]>", "&lt;![CDATA[x]]&gt;"},
      {"unclosed <i", "unclosed &lt;i"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\x89", "caf\xC3\xA9 \xF0\x9F\x8E\x89"},
      {"line one\nline two", "line one\nline two"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"<\xC0\xBC>", "&lt;\xEF\xBF\xBD\xEF\xBF\xBD&gt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notification_text(c.text), c.shown) << c.text;
  }
}

// The notification server here is a fake on a private bus: no desktop runs in the tests.
class NotificationsOnFakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = fake::fake_desktop_bus();
    if (bus == nullptr) GTEST_SKIP() << "dbus-daemon is not installed; the fake notification server cannot run";
    bus->reset();
  }
  fake::FakeDesktopBus* bus = nullptr;
};

TEST_F(NotificationsOnFakeServer, SendsEscapedTitleAndBodyOnlyWithNameAndSilence) {
  ASSERT_TRUE(show_notification("Zirk", "<b>Alice</b> & Bob", "<a href=\"x\">hi</a>"));
  const auto calls = bus->notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "Zirk");
  EXPECT_EQ(calls[0].summary, "&lt;b&gt;Alice&lt;/b&gt; &amp; Bob");
  EXPECT_EQ(calls[0].body, "&lt;a href=&quot;x&quot;&gt;hi&lt;/a&gt;");
  EXPECT_EQ(calls[0].icon, "");
  EXPECT_TRUE(calls[0].actions.empty());
  EXPECT_EQ(calls[0].expire_timeout, -1);
  EXPECT_TRUE(calls[0].suppress_sound);
  for (const auto& hint : calls[0].hint_names) {
    EXPECT_NE(hint, "urgency");
    EXPECT_NE(hint, "image-data");
    EXPECT_NE(hint, "sound-file");
  }
}

TEST_F(NotificationsOnFakeServer, EmptyBodyShowsTitleAlone) {
  ASSERT_TRUE(show_notification("Zirk", "Alice", ""));
  const auto calls = bus->notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Alice");
  EXPECT_EQ(calls[0].body, "");
}

TEST_F(NotificationsOnFakeServer, RefusalIsAnErrorAndNotRetried) {
  bus->fail = true;
  const Status shown = show_notification("Zirk", "Alice", "hello");
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().chain_text().find("showing a notification"), std::string::npos);
  bus->fail = false;
  EXPECT_TRUE(bus->notify_calls().empty());
}

}  // namespace
}  // namespace zirk::platform
