#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/workspace/services.hpp"
#include "fake_services.hpp"
#include "homeserver/homeserver.hpp"
#include "matrix/client/client.hpp"
#include "reactive/headless_host.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "test_support/run_coroutine.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::app::workspace::testing {

using namespace std::chrono_literals;

// A signed-in session of alice on the test homeserver, with a real client on real stores, in a headless window; the
// core operations the workspace awaits are stand-ins the test scripts, which is why the suites built on it say so.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.create_user("alice", "alice-password"));
    matrix::client::ClientBuilder builder;
    builder.homeserver_url(server.base_url())
        .store(profile.path() / "store", "a test store passphrase", {.kdf = {.opslimit = 1, .memlimit = 8192}})
        .request_timeout(10s);
    auto client = zirk::testing::run_coroutine(
        io, builder.login_password(io.get_executor(), "alice", "alice-password", "Test PC"));
    if (!client) throw std::runtime_error(client.error().chain_text());
    auto [verification_sender, verification_receiver] =
        runtime::broadcast_channel<core::verification::VerificationRequestNotice>(16);
    auto [notification_sender, notification_receiver] =
        runtime::broadcast_channel<core::notify::MessageNotification>(64);
    session.emplace(Session{
        .profile_path = profile.path(),
        .client = std::move(*client),
        .verification_requests = std::move(verification_sender),
        .notifications = std::move(notification_sender),
        .first_sync_done = std::make_shared<std::atomic<bool>>(false),
    });
  }

  // The window goes first and its aborted tasks finish unwinding, so that none outlives what it holds.
  void TearDown() override {
    host.reset();
    settle();
  }

  // Runs every ready handler, frames included, until nothing is left to do now.
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
  template <class Done>
  bool run_until(Done done) {
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      io.run_one_for(20ms);
    return done();
  }
  reactive::HeadlessHost& mount(reactive::Node root) {
    host = std::make_unique<reactive::HeadlessHost>(io.get_executor(), std::move(root));
    host->start();
    settle();
    return *host;
  }
  reactive::HeadlessHost::NodeId find(std::string_view selector) {
    auto id = host->find(selector);
    EXPECT_TRUE(id.has_value()) << selector;
    return id.value_or(reactive::HeadlessHost::root);
  }
  std::string text_of(std::string_view selector) { return host->text(find(selector)); }
  std::string class_of(std::string_view selector) { return host->attribute(find(selector), "class").value_or(""); }

  boost::asio::io_context io;
  zirk::testing::TempDir profile{"zirk-workspace-test"};
  homeserver::Homeserver server;
  std::optional<Session> session;
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::unique_ptr<reactive::HeadlessHost> host;
};

}  // namespace zirk::app::workspace::testing

namespace zirk::app::workspace::testing {

// Offers the session and the services to what it holds, as the workspace does.
struct ProvidedProps {
  Session session;
  std::shared_ptr<Services> services;
  reactive::Node children;
  bool operator==(const ProvidedProps&) const = default;
};
inline reactive::Node Provided(reactive::Scope& scope, const ProvidedProps& props) {
  scope.provide_context(props.session);
  scope.provide_context(props.services);
  return props.children;
}

}  // namespace zirk::app::workspace::testing
