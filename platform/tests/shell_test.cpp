/*
 * Checks three things about reaching the desktop: which web addresses pass the filter, how paths
 * become file URIs, and how a reveal request arrives at the file manager. The first two are plain
 * calls compared with tables of expected results. The reveal tests share a fixture that resets the
 * fake bus before each test and turns the GLib main loop until the callback has delivered its
 * outcome.
 */
#include "platform/shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "fake_desktop_bus.hpp"

namespace zirk::platform {
namespace {

TEST(WebAddress, OnlyHttpAndHttpsWithAHostAreOpened) {
  const struct {
    std::string_view address;
    const char* opened;  // null: refused
  } cases[] = {
      {"https://zirk.example/privacy", "https://zirk.example/privacy"},
      {"http://zirk.example/privacy?lang=it#top", "http://zirk.example/privacy?lang=it#top"},
      {"HTTPS://Zirk.Example", "https://zirk.example/"},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"smb://host/share", nullptr},
      {"x-scheme-handler://run", nullptr},
      {"mailto:someone@zirk.example", nullptr},
      {"https://", nullptr},
      {"zirk.example/privacy", nullptr},
      {"https://zirk.example/a b", nullptr},
      {"https://zirk.example/\" & calc", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto checked = web_address(c.address);
    if (c.opened == nullptr) {
      EXPECT_FALSE(checked) << c.address;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds an address.
      ASSERT_TRUE(checked) << c.address << ": " << checked.error().chain_text();
      EXPECT_EQ(*checked, c.opened);
    }
  }
}

TEST(OpenUri, RefusedAddressIsAnErrorWithoutLaunching) {
  const Status opened = open_uri("file:///bin/sh");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().chain_text().find("opening a web address"), std::string::npos);
}

TEST(FileUri, PercentEncodesWhatAUriCannotHoldAndResolvesRelativePaths) {
  const struct {
    std::string path;
    std::string uri;
  } cases[] = {
      {"/home/anna/Downloads/report.pdf", "file:///home/anna/Downloads/report.pdf"},
      {"/home/anna/My Files/a b.txt", "file:///home/anna/My%20Files/a%20b.txt"},
      {"/tmp/caff\xC3\xA8 \xF0\x9F\x8E\x89.png", "file:///tmp/caff%C3%A8%20%F0%9F%8E%89.png"},
      {"/tmp/100%#?.txt", "file:///tmp/100%25%23%3F.txt"},
      {"/tmp/bad\xFF.bin", "file:///tmp/bad%FF.bin"},
      {"/tmp/x/../y/./z", "file:///tmp/y/z"},
  };
  // Paths are encoded byte by byte: C3 A8 becomes %C3%A8, and a lone FF, which is not valid UTF-8,
  // becomes %FF instead of an error. A literal % turns into %25, so it cannot be mistaken for an
  // escape.
  for (const auto& c : cases) {
    const auto uri = file_uri(c.path);
    ASSERT_TRUE(uri) << c.path;
    EXPECT_EQ(*uri, c.uri);
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const auto relative = file_uri("saved.json");
  ASSERT_TRUE(relative);
  // The working directory differs between runs, so the expected URI is built from it here.
  EXPECT_EQ(*relative, *file_uri(std::filesystem::path(cwd) / "saved.json"));
}

// The file manager here is a fake on a private bus: no desktop runs in the tests.
class RevealOnFakeFileManager : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = fake::fake_desktop_bus();
    // GTEST_SKIP returns from SetUp, so a null bus is not dereferenced below and the test body
    // does not run.
    if (bus == nullptr) GTEST_SKIP() << "dbus-daemon is not installed; the fake file manager cannot run";
    bus->reset();
  }
  // Runs the main loop until the outcome arrives; it does not arrive before reveal_file returns.
  Status reveal(const std::filesystem::path& path) {
    std::optional<Status> outcome;
    reveal_file(path, [&](Status s) { outcome = std::move(s); });
    EXPECT_FALSE(outcome.has_value()) << "reveal_file returns before the outcome";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!outcome && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, TRUE);
    return outcome.value_or(Error("no outcome within 20 s"));
  }
  fake::FakeDesktopBus* bus = nullptr;
};

TEST_F(RevealOnFakeFileManager, AsksForTheFileUriOfThePath) {
  ASSERT_TRUE(reveal("/home/anna/My Files/caff\xC3\xA8.txt"));
  const auto calls = bus->show_items_calls();
  // Fatal on purpose: calls[0] below needs the element to exist.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"file:///home/anna/My%20Files/caff%C3%A8.txt"});
}

TEST_F(RevealOnFakeFileManager, FileManagerFailureIsAnError) {
  bus->fail = true;
  EXPECT_FALSE(reveal("/tmp/report.pdf"));
}

}  // namespace
}  // namespace zirk::platform
