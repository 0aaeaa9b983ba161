/*
 * Checks what remains of a session after three endings: the server rejects its token, the user
 * signs out with the server stopped, or an update fails to install. Each test logs in to a local
 * homeserver first, then drives the task under test on the fixture's own io_context until the
 * expected state appears. The first two expect the session file and stores to be gone; the last
 * expects the session to carry on.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/workspace/expiry.hpp"
#include "app/workspace/login.hpp"
#include "app/workspace/services.hpp"
#include "app/workspace/update.hpp"
#include "homeserver/homeserver.hpp"
#include "root_fixture.hpp"
#include "runtime/main_executor.hpp"
#include "test_support/run_coroutine.hpp"

namespace zirk::app::workspace {
namespace {

namespace fs = std::filesystem;
using testing::fresh_profile;
using testing::run_until;

// A signed-in session of the test homeserver, and what the session's end reported.
class SessionEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's thread is the interface thread: the stores assert that they are never used from it.
    runtime::set_main_executor(io.get_executor());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.create_user("demo", "password"));
    profile = fresh_profile();
    // signing_in starts as true because the wait below ends when it turns false; starting at false
    // could end it before the login had run.
    LoginSignals signals{reactive::Signal<bool>(true), reactive::Signal<std::optional<std::string>>(std::nullopt)};
    boost::asio::co_spawn(io,
                          login_task(server.base_url(), "demo", "password", signals,
                                     [this](core::session::Session s) { session = std::move(s); }),
                          boost::asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return !signals.signing_in.peek(); }));
    // The end of signing_in doesn't tell success from failure, so the session is checked
    // separately and the form's error is printed if it is missing.
    ASSERT_TRUE(session.has_value()) << signals.form_error.peek().value_or("");
    shown = session;
  }

  // As the window does, the session is let go of once its end has been reported.
  SignedOut record() {
    return [this](std::optional<std::string> notice) {
      notices.push_back(std::move(notice));
      shown.reset();
    };
  }

  // The stores close with the window's last copy of the session, and go then.
  bool stores_removed() {
    // Polls instead of checking once, since the stores may disappear some time after the notice. A
    // test must also drop its own session copy, or they stay open.
    return run_until(io, [&] { return !fs::exists(profile / "store"); });
  }

  // Members are destroyed in reverse order, so the session copies go before io, and the server
  // outlives both.
  homeserver::Homeserver server;
  fs::path profile;
  boost::asio::io_context io;
  std::optional<core::session::Session> session;
  // The window's copy of the session.
  std::optional<core::session::Session> shown;
  // One entry per reported end; nullopt stands for an end without a message.
  std::vector<std::optional<std::string>> notices;
};

TEST_F(SessionEnd, ARejectedSessionSignsOutLocallyWithTheNotice) {
  // Starts as Online so that seeing Connecting proves the task wrote it, and the later Online is a
  // real connection.
  reactive::Signal<core::sync::SyncState> sync_state(core::sync::SyncState{.status = core::sync::Online{}});
  // Taken now because the session is moved into the task on the next line.
  const std::string token = session->client.session()->access_token;
  boost::asio::co_spawn(io, session_watch_task(*std::move(session), sync_state, record()), boost::asio::detached);
  session.reset();
  // An earlier run may have left the context stopped, and poll would then return without running
  // anything.
  io.restart();
  io.poll();
  EXPECT_TRUE(std::holds_alternative<core::sync::Connecting>(sync_state.peek().status))
      << "the first copy is the channel's value at the start";
  ASSERT_TRUE(run_until(io, [&] { return std::holds_alternative<core::sync::Online>(sync_state.peek().status); }));

  server.expire_token(token, true);
  ASSERT_TRUE(run_until(io, [&] { return !notices.empty(); }));
  EXPECT_EQ(notices, (std::vector<std::optional<std::string>>{
                         "Your session has expired or was signed out elsewhere. Please log in again."}));
  EXPECT_TRUE(std::holds_alternative<core::sync::SessionExpired>(sync_state.peek().status));
  EXPECT_FALSE(fs::exists(profile / "session.json"));
  EXPECT_TRUE(stores_removed());
}

TEST_F(SessionEnd, SigningOutWhileTheServerIsUnreachableStillRemovesTheLocalData) {
  server.stop();
  boost::asio::co_spawn(io, logout_task(*std::move(session), record()), boost::asio::detached);
  session.reset();
  ASSERT_TRUE(run_until(io, [&] { return !notices.empty(); }));
  // Comparing the whole list also proves that the end was reported exactly once.
  EXPECT_EQ(notices, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_FALSE(fs::exists(profile / "session.json"));
  EXPECT_TRUE(stores_removed());
}

TEST_F(SessionEnd, AnUpdateThatCannotBeInstalledLeavesTheSessionAndTheWindowRunning) {
  bool quit = false;
  set_quit_main_loop([&] { quit = true; });
  const fs::path package = profile / "no-such-package";
  auto installed = zirk::testing::run_coroutine(
      io, core_services()->install_and_quit(*session, updater::ReadyUpdate{"0.1.3", package, "00"}));
  // Cleared before the assertion, which may return early and leave the global callback holding a
  // reference to the dead local quit.
  set_quit_main_loop({});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().chain().front(), "opening " + package.string());
  EXPECT_FALSE(quit);
  EXPECT_FALSE(session->tasks->stopped());
  EXPECT_FALSE(relaunch_installed_update(nullptr)) << "nothing to start";
}

}  // namespace
}  // namespace zirk::app::workspace
