/*
 * Runs the application's root component in a headless window and checks what it shows at start:
 * the splash, then the sign-in screen, with or without an error line, depending on the session
 * file in the profile directory. Each of these tests prepares the profile before it creates the
 * window, because the restore begins with it. The title bar test needs no window: it passes
 * presses with made-up times to the handler and records which window controls are called.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "app/workspace/root.hpp"
#include "core/session/session_file.hpp"
#include "platform/credentials.hpp"
#include "reactive/headless_host.hpp"
#include "root_fixture.hpp"
#include "runtime/main_executor.hpp"
#include "test_support/run_coroutine.hpp"

namespace zirk::app::workspace {
namespace {

namespace fs = std::filesystem;
using testing::fresh_profile;
using namespace std::chrono_literals;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The window's root in the headless host; the restore runs on the runtime's workers while `io` is the interface
// thread.
struct Window {
  // The host takes its executor from `io`, so `io` has to stay declared above `host`: members are
  // built in that order and destroyed in reverse.
  Window() : host(io.get_executor(), reactive::component(App, {})) {
    // The test's thread is the interface thread: the stores assert that they are never used from it.
    runtime::set_main_executor(io.get_executor());
    // Started last, because the restore it sets off needs the main executor registered above.
    host.start();
  }
  bool run_until(const std::function<bool()>& done) { return testing::run_until(io, done); }
  boost::asio::io_context io;
  reactive::HeadlessHost host;
};

TEST(App, ShowsTheSplashWhileRestoringThenTheSignInScreenWithoutASavedSession) {
  fresh_profile();
  Window w;
  // `io` has not run since the start, so the splash must already be part of the first drawing.
  const auto logo = w.host.find(".splash img");
  ASSERT_TRUE(logo.has_value()) << "the splash comes first";
  EXPECT_EQ(w.host.attribute(*logo, "class"), "logo big logo-img");
  EXPECT_EQ(w.host.attribute(*logo, "alt"), "Zirk");
  EXPECT_EQ(w.host.attribute(*logo, "draggable"), "false");
  EXPECT_EQ(w.host.attribute(*logo, "src"), logo_data_url());
  EXPECT_TRUE(logo_data_url().starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_TRUE(w.host.find(".splash .spinner").has_value());

  // From here the restore makes progress: the wait runs `io` until the form replaces the splash.
  ASSERT_TRUE(w.run_until([&] { return w.host.find("form.login-card").has_value(); }));
  EXPECT_FALSE(w.host.find(".form-error").has_value());
  EXPECT_FALSE(w.host.find(".splash").has_value());
}

TEST(App, AFailedRestoreShowsWhyAndKeepsTheSessionFile) {
  const auto profile = fresh_profile();
  // Text that cannot be parsed makes the restore fail, which has to be told apart from having no
  // saved session.
  write_file(profile / "session.json", "{ not json");
  Window w;
  ASSERT_TRUE(w.run_until([&] { return w.host.find(".form-error").has_value(); }));
  const std::string line = w.host.text(*w.host.find(".form-error"));
  EXPECT_TRUE(line.starts_with("Could not restore the previous session: ")) << line;
  // The file is kept although it could not be read, unlike that of another server in the next
  // test.
  EXPECT_TRUE(fs::exists(profile / "session.json"));
}

TEST(App, ASessionOfAnotherServerIsDiscardedWithoutANotice) {
  const auto profile = fresh_profile();
  for (const std::string other : {"http://127.0.0.1:8008/path/", "https://elsewhere.example/"}) {
    SCOPED_TRACE(other);
    // Serves just to write the session file; the window below brings its own context.
    boost::asio::io_context io;
    ASSERT_TRUE(zirk::testing::run_coroutine(
        io, core::session::write_session_file(
                platform::secret_service(), profile / "session.json",
                {.stored = {other, "@demo:localhost", "DEVICEID"}, .access_token = "a saved token"})));
    fs::create_directories(profile / "store");
    // Planted so that the removal of the store can be seen, as the window would find none
    // otherwise.
    write_file(profile / "store" / "client.sqlite3", "stale");
    Window w;
    ASSERT_TRUE(w.run_until([&] { return w.host.find("form.login-card").has_value(); }));
    const auto error = w.host.find(".form-error");
    // The streamed text is evaluated just when the check fails, so the empty optional is not
    // dereferenced when it holds.
    EXPECT_FALSE(error.has_value()) << w.host.text(*error);
    EXPECT_FALSE(fs::exists(profile / "session.json"));
    EXPECT_FALSE(fs::exists(profile / "store"));
  }
}

// Records the window actions for as long as it lives. The controls are global and their callbacks
// hold `this`, so the destructor has to clear them before the object is gone.
struct Presses {
  Presses() {
    set_window_controls({.begin_move = [this] { actions.push_back("move"); },
                         .toggle_maximized = [this] { actions.push_back("maximise"); }});
  }
  ~Presses() { set_window_controls({}); }
  std::vector<std::string> actions;
};

reactive::Event press(std::optional<int> button) {
  reactive::Event e;
  e.name = "mousedown";
  e.button = button;
  return e;
}

TEST(TitlebarMousedown, APressMovesAndAQuickSecondOneTogglesMaximised) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::optional<int>, std::chrono::milliseconds>> presses;
    std::vector<std::string> actions;
  };
  // Times are offsets from the case's start. A second press toggles below 350 ms, so 349 does and
  // 350 does not. A toggle also uses up the press before it: at 0, 100 and 200 ms the third one
  // moves again. Going from 1000 back to 500 counts as a gap of 0, hence the toggle.
  const std::vector<Case> cases = {
      {"secondary button", {{2, 0ms}}, {}},
      {"no button reported", {{std::nullopt, 0ms}}, {}},
      {"349 ms apart", {{0, 0ms}, {0, 349ms}}, {"move", "maximise"}},
      {"350 ms apart", {{0, 0ms}, {0, 350ms}}, {"move", "move"}},
      {"a third quick press moves again", {{0, 0ms}, {0, 100ms}, {0, 200ms}}, {"move", "maximise", "move"}},
      {"a clock that went back counts as no time", {{0, 1000ms}, {0, 500ms}}, {"move", "maximise"}},
  };
  // Far apart from each case's presses, so that no case sees the one before it.
  auto start = std::chrono::steady_clock::now() + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Presses p;
    for (const auto& [button, at] : c.presses)
      titlebar_press(press(button), start + at);
    EXPECT_EQ(p.actions, c.actions);
    // The handler remembers the last press from one call to the next, so without this step a case
    // could pair its first press with the previous one's last.
    start += 1h;
  }
}

}  // namespace
}  // namespace zirk::app::workspace
