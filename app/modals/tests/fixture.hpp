/*
 * Gives the dialog tests a signed-in client and a window without a display, both driven by one
 * io_context that advances only when a test pumps it. SetUp starts the homeserver, creates two
 * accounts and signs in; a test then mounts a root node, sends events to elements found by
 * selector, and pumps with settle or run_until before it reads the tree again. The lookup and
 * event helpers go through the host pointer, so mount has to run before them. TearDown drops the
 * window before the sync loop and then pumps once more.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "app/modals/host.hpp"
#include "core/session/session.hpp"
#include "core/sync/sync.hpp"
#include "homeserver/homeserver.hpp"
#include "matrix/client/client.hpp"
#include "reactive/headless_host.hpp"
#include "runtime/broadcast.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/run_coroutine.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::app::modals::testing {

using namespace std::chrono_literals;

// Signs `user` in on the test homeserver with a real client on real stores in `profile`.
inline Session sign_in(boost::asio::io_context& io, homeserver::Homeserver& server,
                       const std::filesystem::path& profile, const std::string& user, const std::string& password) {
  matrix::client::ClientBuilder builder;
  builder.homeserver_url(server.base_url())
      .store(profile / "store", "a test store passphrase", {.kdf = {.opslimit = 1, .memlimit = 8192}})
      .encryption(true)
      .request_timeout(10s);
  auto client = zirk::testing::run_coroutine(io, builder.login_password(io.get_executor(), user, password, "Test PC"));
  if (!client) throw std::runtime_error(client.error().chain_text());
  // Only the senders move into the Session. The receivers end with this function, so nothing in
  // the fixture listens to either channel.
  auto [verification_sender, verification_receiver] =
      runtime::broadcast_channel<core::verification::VerificationRequestNotice>(16);
  auto [notification_sender, notification_receiver] = runtime::broadcast_channel<core::notify::MessageNotification>(64);
  return Session{
      .profile_path = profile,
      .client = std::move(*client),
      .verification_requests = std::move(verification_sender),
      .notifications = std::move(notification_sender),
      .first_sync_done = std::make_shared<std::atomic<bool>>(false),
  };
}

// A headless window on the test homeserver, signed in as alice.
class ModalTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp at once and gtest skips the test body, but TearDown still runs,
  // so it has to cope with an empty host and session.
  void SetUp() override {
    zirk::testing::install_test_log("warn");
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.create_user("alice", "alice-password"));
    ASSERT_TRUE(server.create_user("bob", "bob-password"));
    session.emplace(sign_in(io, server, profile.path(), "alice", "alice-password"));
  }

  // The window goes first and its aborted tasks finish unwinding, so that none outlives what it holds.
  void TearDown() override {
    host.reset();
    syncing.reset();
    settle();
  }

  // Runs what is ready and returns without waiting for timers or network replies; those need
  // run_until. The restart is needed because an io_context that has run out of work stays stopped
  // and would run nothing more.
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
  template <class Done>
  bool run_until(Done done, std::chrono::seconds limit = 20s) {
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    // A pass waits at most 20 ms for a handler, so the condition is looked at again even when
    // nothing arrives. It is asked once more after the loop, so `done` must bear repeated calls.
    while (!done() && std::chrono::steady_clock::now() < deadline)
      io.run_one_for(20ms);
    return done();
  }
  void mount(reactive::Node root) {
    // The new host is built before the assignment destroys an old one. A test that mounts twice
    // resets `host` first to avoid having both alive.
    host = std::make_unique<reactive::HeadlessHost>(io.get_executor(), std::move(root));
    host->start();
    settle();
  }
  reactive::HeadlessHost::NodeId find(std::string_view selector) {
    auto id = host->find(selector);
    EXPECT_TRUE(id.has_value()) << selector;
    // A missing element fails the test without ending it; falling back to the root keeps the
    // caller from dereferencing an empty id.
    return id.value_or(reactive::HeadlessHost::root);
  }
  bool has(std::string_view selector) { return host->find(selector).has_value(); }
  std::string text_of(std::string_view selector) { return host->text(find(selector)); }
  std::string class_of(std::string_view selector) { return host->attribute(find(selector), "class").value_or(""); }
  std::vector<std::string> texts(std::string_view selector) {
    std::vector<std::string> out;
    for (auto id : host->find_all(selector))
      out.push_back(host->text(id));
    return out;
  }
  // Unlike click, this does not settle, so several fields can be filled before the loop runs.
  void type(std::string_view selector, std::string value) { host->input(find(selector), std::move(value)); }
  void click(std::string_view selector) {
    host->click(find(selector));
    settle();
  }

  // Keeps the sync loop running, as the workspace does, for the operations that wait for a sync.
  void start_syncing() { syncing.emplace(core::sync::start_sync(session->client, session->first_sync_done)); }

  // Members are destroyed in reverse order, so the io_context, declared first, outlives the
  // server, the session and the host that run on it.
  boost::asio::io_context io;
  zirk::testing::TempDir profile{"zirk-modals-test"};
  homeserver::Homeserver server;
  std::optional<Session> session;
  std::optional<core::sync::SyncHandle> syncing;
  std::unique_ptr<reactive::HeadlessHost> host;
};

}  // namespace zirk::app::modals::testing

namespace zirk::app::modals::testing {

// Puts a component inside a known element, so that a test can see that it drew nothing.
struct WrappedProps {
  reactive::Node node;
  bool operator==(const WrappedProps&) const = default;
};
inline reactive::Node Wrapped(reactive::Scope&, const WrappedProps& props) {
  return reactive::el("div").attr("id", "wrap").child(props.node);
}

}  // namespace zirk::app::modals::testing
