#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <set>
#include <string>

#include "core/session/lifecycle.hpp"
#include "homeserver/homeserver.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/run_coroutine.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::core::session {

// A test homeserver with the users alice and bob, a profile folder, and the real Secret Service. Operations are
// awaited on an io_context of the test thread, as an interface task awaits them.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() { unsetenv("ZIRK_PASSPHRASE_STORE"); }

  void SetUp() override {
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(server_.create_user("alice", alice_password));
    ASSERT_TRUE(server_.create_user("bob", "bob-password"));
  }

  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return zirk::testing::run_coroutine(io_, std::move(operation));
  }
  void run(boost::asio::awaitable<void> operation) {
    zirk::testing::run_coroutine(io_, [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    }(std::move(operation)));
  }

  Result<Session> login_as(const std::string& user, const std::string& password,
                           platform::CredentialStore& store = platform::secret_service()) {
    return run(login(store, profile_, server_.base_url(), user, password, false));
  }
  Session login_alice() {
    auto session = login_as("alice", alice_password);
    if (!session) throw std::runtime_error(session.error().chain_text());
    return std::move(*session);
  }

  // Ends every task of the session and lets go of it, as the end of the process would.
  void close(Session session) {
    auto tasks = session.tasks;
    { Session gone = std::move(session); }
    run(tasks->stop());
  }

  // The names in the profile folder.
  std::set<std::string> profile_files() const {
    std::set<std::string> names;
    if (!std::filesystem::exists(profile_)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(profile_))
      names.insert(entry.path().filename());
    return names;
  }

  static void capture_log() { zirk::testing::capture_log(); }
  static std::string logged() { return zirk::testing::logged(); }

  static constexpr const char* alice_password = "alice-correct-horse";

  boost::asio::io_context io_;
  homeserver::Homeserver server_;
  zirk::testing::TempDir dir_{"zirk-session"};
  std::filesystem::path profile_ = dir_.path() / "profile";
};

}  // namespace zirk::core::session
