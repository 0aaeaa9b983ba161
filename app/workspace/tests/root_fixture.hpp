#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "app/main/profile.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::app::workspace::testing {

// The process's one profile directory, emptied for each test. The previous test's session may still be closing its
// stores on a worker, so the removal is tried again until nothing is left.
inline std::filesystem::path fresh_profile() {
  static zirk::testing::TempDir dir("zirk-root-test");
  set_profile_dir(dir.path() / "profile");
  std::error_code failed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::remove_all(profile_dir(), failed);
    if (!failed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::filesystem::create_directories(profile_dir());
  return profile_dir();
}

// Runs the interface thread's tasks (on `io`) until `done`, while the runtime's workers do their part; false after
// 60 s without it.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_for(10ms);
  }
  return true;
}

}  // namespace zirk::app::workspace::testing
