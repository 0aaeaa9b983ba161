#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "test_support/log_capture.hpp"
#include "test_support/run_coroutine.hpp"

namespace zirk::core::secrets {

// Runs the operations on an io_context of the test thread, as an interface task would await them, and collects
// every record they log at trace level.
class SecretsTest : public ::testing::Test {
 protected:
  SecretsTest() { unsetenv("ZIRK_PASSPHRASE_STORE"); }
  ~SecretsTest() override { unsetenv("ZIRK_PASSPHRASE_STORE"); }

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

  static void capture_log() { zirk::testing::capture_log(); }
  static std::string logged() { return zirk::testing::logged(); }

  boost::asio::io_context io_;
};

}  // namespace zirk::core::secrets
