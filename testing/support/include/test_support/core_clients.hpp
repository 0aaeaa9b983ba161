#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>

#include "base/log.hpp"
#include "homeserver/homeserver.hpp"
#include "matrix/client/client.hpp"
#include "runtime/runtime.hpp"
#include "test_support/block_on.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

// Clients of the test homeserver as the core uses them: built on the runtime's workers, where the core's drivers and
// forwarders run too, and awaited from the test thread.
namespace zirk::testing {

template <class T>
void check(const Result<T>& result) {
  if (!result) throw std::runtime_error(result.error().chain_text());
}

// alice and bob on a fresh homeserver; each logs in with "<name>-password".
class CoreClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    for (const char* name : {"alice", "bob"})
      ASSERT_TRUE(server.create_user(name, std::string(name) + "-password"));
  }

  matrix::client::Client build(const std::filesystem::path& dir) {
    using namespace std::chrono_literals;
    matrix::client::ClientBuilder builder;
    // The cheapest store key derivation libsodium allows: the tests do not measure it.
    builder.homeserver_url(server.base_url())
        .store(dir, "a test store passphrase", matrix::store::OpenOptions{.kdf = {.opslimit = 1, .memlimit = 8192}})
        .request_timeout(10s)
        .retry_policy(matrix::http::RetryPolicy{.max_attempts = 1})
        .encryption(true);
    auto client = builder.build(runtime::executor());
    check(client);
    return std::move(*client);
  }

  matrix::client::Client login(const std::string& name, const std::filesystem::path& dir) {
    auto client = build(dir);
    check(block_on(client.login_password(name, name + "-password", "Test PC")));
    return client;
  }

  static void sync(matrix::client::Client& client) { check(block_on(client.sync_once({}))); }

  // Syncs every client in turn until `done` holds; false when it never does.
  template <class Done>
  static bool sync_until(std::initializer_list<matrix::client::Client*> clients, Done done) {
    using namespace std::chrono_literals;
    for (int round = 0; round < 40 && !done(); ++round) {
      for (auto* client : clients)
        sync(*client);
      // The drivers and forwarders on the runtime's workers take their turn.
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  boost::json::value call(matrix::client::Client& client, matrix::http::Method method, std::string path,
                          boost::json::object body = {}) {
    matrix::http::MatrixRequest request{.method = method, .path = "/_matrix/client/v3" + path};
    if (method != matrix::http::Method::get) request.body = std::move(body);
    auto answer = block_on(client.http().request(std::move(request)));
    check(answer);
    return std::move(*answer);
  }

  homeserver::Homeserver server;
};

}  // namespace zirk::testing
