#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/session/session.hpp"
#include "homeserver/homeserver.hpp"
#include "matrix/client/client.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/run_coroutine.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::core::rooms {

using namespace std::chrono_literals;
using matrix::client::Client;

// Syncs a client on a thread of its own until it goes, as the sync loop does beside the dialogs.
class BackgroundSync {
 public:
  explicit BackgroundSync(Client client) : thread_([this, client]() mutable { run(std::move(client)); }) {}
  ~BackgroundSync() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(Client client) {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          while (!stop_) {
            auto synced = co_await client.sync_once({.timeout = 100ms});
            if (!synced) co_await pause(io);
          }
        },
        boost::asio::detached);
    io.run();
  }
  // After a failed sync, so that a server that is down is not asked in a tight loop.
  static boost::asio::awaitable<void> pause(boost::asio::io_context& io) {
    boost::asio::steady_timer timer(io, 50ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A test homeserver with three users, and signed-in clients of them on stores in temporary folders. The operations
// are awaited on an io_context of the test thread, as an interface task awaits them.
class RoomsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    for (const char* name : {"alice", "bob", "carol"})
      ASSERT_TRUE(server.create_user(name, std::string(name) + "-password"));
  }

  Client build(const std::filesystem::path& dir) {
    matrix::client::ClientBuilder builder;
    builder.homeserver_url(server.base_url())
        .store(dir, "a test store passphrase", matrix::store::OpenOptions{.kdf = {.opslimit = 1, .memlimit = 8192}})
        .request_timeout(10s)
        .retry_policy(matrix::http::RetryPolicy{.first_delay = 10ms, .max_delay = 100ms});
    // On the runtime's workers, as the program builds it, so that its requests go on while the test thread waits.
    auto client = builder.build(runtime::executor());
    if (!client) throw std::runtime_error(client.error().chain_text());
    return std::move(*client);
  }

  Client login(const std::string& name) { return login(name, name + "-password"); }
  Client login(const std::string& name, const std::string& password) {
    auto& dir = dirs.emplace_back(std::make_unique<testing::TempDir>("zirk-rooms-" + name));
    Client client = build(dir->path() / "store");
    auto status = run(client.login_password(name, password, "Test PC"));
    if (!status) throw std::runtime_error(status.error().chain_text());
    return client;
  }

  session::Session session_of(Client client) {
    return session::Session{
        .profile_path = dirs.empty() ? std::filesystem::path() : dirs.back()->path(),
        .client = std::move(client),
        .verification_requests =
            runtime::broadcast_channel<verification::VerificationRequestNotice>(session::verification_channel_capacity)
                .first,
        .notifications =
            runtime::broadcast_channel<notify::MessageNotification>(session::notification_channel_capacity).first,
        .first_sync_done = std::make_shared<std::atomic<bool>>(false),
    };
  }

  void sync(Client& client) {
    auto status = run(client.sync_once({}));
    if (!status) throw std::runtime_error(status.error().chain_text());
  }

  // Waits (up to 10 s) until a background sync has brought the room into the client's state as joined.
  static void wait_joined(const Client& client, const std::string& room_id) {
    const auto joined = [&] {
      return client.with_state([&](const matrix::room::AccountState* state) {
        const matrix::room::Room* room = state ? state->room(room_id) : nullptr;
        return room && room->state() == matrix::room::RoomState::joined;
      });
    };
    for (int tries = 0; tries < 400 && !joined(); ++tries)
      std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(joined()) << room_id;
  }

  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return zirk::testing::run_coroutine(io, std::move(operation));
  }

  // A state event's content as the homeserver holds it; null when there is none.
  boost::json::value state(const std::string& room_id, const std::string& type, const std::string& key = {}) {
    auto event = server.state_event(room_id, type, key);
    if (!event) return nullptr;
    if (const auto* object = event->if_object(); object && object->contains("content")) return object->at("content");
    return *event;
  }

  std::string membership(const std::string& room_id, const std::string& user_id) {
    auto content = state(room_id, "m.room.member", user_id);
    return content.is_object() && content.as_object().contains("membership")
               ? std::string(content.at("membership").as_string())
               : std::string();
  }

  static void capture_log() { zirk::testing::capture_log(); }
  static std::string logged() { return zirk::testing::logged(); }

  boost::asio::io_context io;
  homeserver::Homeserver server;
  std::vector<std::unique_ptr<testing::TempDir>> dirs;
};

}  // namespace zirk::core::rooms
