/*
 * Checks notification_text on its own with a table, and show_notification end to end against the
 * fake server. The fixture resets that shared server before each test, since its records and flags
 * would otherwise carry over. The end-to-end tests look at the strings as the server received them
 * and at the Status the caller got.
 */
#include "platform/notifications.hpp"

#include <gtest/gtest.h>

#include "fake_desktop_bus.hpp"

namespace zirk::platform {
namespace {

// Each row gives an input with its plain and its markup form. Quotes stay as they are in both, and
// an entity already present in the input is escaped again, so that it shows as written.
TEST(NotificationText, PlainForEveryServerEscapedOnlyForMarkupReaders) {
  const struct {
    std::string_view text;
    std::string_view plain;
    std::string_view markup;
  } cases[] = {
      {"", "", ""},
      {"plain text, nothing to do", "plain text, nothing to do", "plain text, nothing to do"},
      {"R&D", "R&D", "R&amp;D"},
      {"don't \"quote\" me", "don't \"quote\" me", "don't \"quote\" me"},
      {"<b>bold</b>", "<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
      {"&amp; already escaped", "&amp; already escaped", "&amp;amp; already escaped"},
      {R"(<a href="https://evil.example">click</a>)", R"(<a href="https://evil.example">click</a>)",
       R"(&lt;a href="https://evil.example"&gt;click&lt;/a&gt;)"},
      {"<img src='x' onerror='alert(1)'>", "<img src='x' onerror='alert(1)'>",
       "&lt;img src='x' onerror='alert(1)'&gt;"},
      {"<![CDATA[x]]>", "<![CDATA[x]]>", "&lt;![CDATA[x]]&gt;"},
      {"unclosed <i", "unclosed <i", "unclosed &lt;i"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\x89", "caf\xC3\xA9 \xF0\x9F\x8E\x89", "caf\xC3\xA9 \xF0\x9F\x8E\x89"},
      {"line one\nline two", "line one\nline two", "line one\nline two"},
      // D-Bus carries only well-formed UTF-8, whatever the server reads.
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"<\xC0\xBC>", "<\xEF\xBF\xBD\xEF\xBF\xBD>", "&lt;\xEF\xBF\xBD\xEF\xBF\xBD&gt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notification_text(c.text, false), c.plain) << c.text;
    EXPECT_EQ(notification_text(c.text, true), c.markup) << c.text;
  }
}

// The notification server here is a fake on a private bus: no desktop runs in the tests.
class NotificationsOnFakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = fake::fake_desktop_bus();
    // Skipping in SetUp keeps the test body from running, so the tests use `bus` without a null
    // check.
    if (bus == nullptr) GTEST_SKIP() << "dbus-daemon is not installed; the fake notification server cannot run";
    bus->reset();
  }
  fake::FakeDesktopBus* bus = nullptr;
};

TEST_F(NotificationsOnFakeServer, PlainTitleBodyEscapedForAMarkupServerOnlyNameAndSilence) {
  ASSERT_TRUE(show_notification("Zirk", "R&D <team> don't", "<a href=\"x\">Tom & Jerry's</a>"));
  const auto calls = bus->notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "Zirk");
  EXPECT_EQ(calls[0].summary, "R&D <team> don't");
  EXPECT_EQ(calls[0].body, "&lt;a href=\"x\"&gt;Tom &amp; Jerry's&lt;/a&gt;");
  EXPECT_EQ(calls[0].icon, "");
  EXPECT_TRUE(calls[0].actions.empty());
  // No time-out was set, which reaches the server as -1.
  EXPECT_EQ(calls[0].expire_timeout, -1);
  EXPECT_TRUE(calls[0].suppress_sound);
  // Rules out particular hints instead of comparing the whole list, so hints that libnotify adds
  // by itself do not fail the test.
  for (const auto& hint : calls[0].hint_names) {
    EXPECT_NE(hint, "urgency");
    EXPECT_NE(hint, "image-data");
    EXPECT_NE(hint, "sound-file");
  }
}

TEST_F(NotificationsOnFakeServer, ServerWithoutBodyMarkupGetsPlainTextAndIsAskedEachTime) {
  // Switching the capability between two otherwise equal calls shows that the answer is not
  // cached: the first body arrives as written, the second with its ampersand and angle brackets as
  // entities. The summary is the same both times.
  bus->body_markup = false;
  ASSERT_TRUE(show_notification("Zirk", "R&D", "Tom & Jerry's <b>"));
  bus->body_markup = true;
  ASSERT_TRUE(show_notification("Zirk", "R&D", "Tom & Jerry's <b>"));
  const auto calls = bus->notify_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary, "R&D");
  EXPECT_EQ(calls[0].body, "Tom & Jerry's <b>");
  EXPECT_EQ(calls[1].summary, "R&D");
  EXPECT_EQ(calls[1].body, "Tom &amp; Jerry's &lt;b&gt;");
}

TEST_F(NotificationsOnFakeServer, EmptyBodyShowsTitleAlone) {
  ASSERT_TRUE(show_notification("Zirk", "Alice", ""));
  const auto calls = bus->notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Alice");
  // show_notification passes libnotify a null body here, and the server receives it as an empty
  // string.
  EXPECT_EQ(calls[0].body, "");
}

TEST_F(NotificationsOnFakeServer, RefusalIsAnErrorAndNotRetried) {
  bus->fail = true;
  const Status shown = show_notification("Zirk", "Alice", "hello");
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().chain_text().find("showing a notification"), std::string::npos);
  // Cleared only after the call has returned, so that a late second attempt would be recorded and
  // break the expectation below.
  bus->fail = false;
  EXPECT_TRUE(bus->notify_calls().empty());
}

}  // namespace
}  // namespace zirk::platform
