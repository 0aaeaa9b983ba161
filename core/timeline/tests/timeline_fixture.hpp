/*
 * Provides a running test homeserver, two logged-in clients and helpers that let plain test code
 * drive coroutines. Everything shares one io_context that advances only while run or wait_for is
 * executing, so background work such as queued sends stands still between those calls. Helpers
 * that return a value report failure by throwing, since fatal test assertions work only in
 * functions returning void. The free functions at the end pick message rows out of a published
 * list.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/timeline/rows.hpp"
#include "homeserver/homeserver.hpp"
#include "matrix/client/client.hpp"
#include "matrix/http/matrix_http.hpp"
#include "runtime/watch.hpp"
#include "test_support/run_coroutine.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::core::timeline::testing {

using namespace std::chrono_literals;

// Alice and Bob on the test homeserver, each with a client of their own on the test's io_context.
class TwoUsers : public ::testing::Test {
 protected:
  // The server must be up before users are created and clients log in to its address. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(server.start());
    for (const char* name : {"alice", "bob"})
      ASSERT_TRUE(server.create_user(name, std::string(name) + "-password"));
    alice.emplace(login("alice", alice_dir.path()));
    bob.emplace(login("bob", bob_dir.path()));
  }

  matrix::client::Client login(const std::string& name, const std::filesystem::path& dir) {
    matrix::client::ClientBuilder builder;
    // The low key-derivation cost keeps opening a store quick. With one attempt for requests and
    // for queued sends, an injected fault shows up as a failure instead of being hidden by a
    // retry.
    builder.homeserver_url(server.base_url())
        .store(dir, "a test store passphrase", matrix::store::OpenOptions{.kdf = {.opslimit = 1, .memlimit = 8192}})
        .request_timeout(10s)
        .retry_policy({.max_attempts = 1})
        .send_queue_options({.max_attempts = 1, .first_delay = 10ms, .max_delay = 10ms});
    auto built = builder.build(io.get_executor());
    if (!built) throw std::runtime_error(built.error().chain_text());
    auto status = run(built->login_password(name, name + "-password", "Test PC"));
    if (!status) throw std::runtime_error(status.error().chain_text());
    return std::move(*built);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return zirk::testing::run_coroutine(io, std::move(task));
  }

  void run_void(boost::asio::awaitable<void> task) {
    // The task is a parameter, not a capture, so it lives in the coroutine's own frame and does
    // not depend on the lambda object. The bool gives run a value to return.
    auto wrapped = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    run(wrapped(std::move(task)));
  }

  // The path starts after the "/_matrix/client/v3" prefix, with its slash. Without a body argument
  // an empty JSON object is sent.
  boost::json::value call(matrix::client::Client& client, matrix::http::Method method, const std::string& path,
                          boost::json::object body = {}) {
    matrix::http::MatrixRequest request{.method = method, .path = "/_matrix/client/v3" + path, .body = std::move(body)};
    auto answer = run(client.http().request(std::move(request)));
    if (!answer) throw std::runtime_error(answer.error().chain_text());
    return std::move(*answer);
  }

  // Alice's room, which Bob has joined.
  std::string shared_room(boost::json::object options = {{"preset", "public_chat"}, {"name", "Lounge"}}) {
    auto created = call(*alice, matrix::http::Method::post, "/createRoom", std::move(options));
    std::string room_id(created.at("room_id").as_string());
    // Bob needs no invitation because the default preset is public; options that close the room
    // would make this call throw.
    call(*bob, matrix::http::Method::post, "/join/" + matrix::http::path_segment(room_id));
    return room_id;
  }

  // Each call takes a new transaction ID, since a homeserver treats a repeated one as the same
  // request and would add no second event.
  std::string send(matrix::client::Client& client, const std::string& room_id, boost::json::object content) {
    auto answer =
        call(client, matrix::http::Method::put,
             "/rooms/" + matrix::http::path_segment(room_id) + "/send/m.room.message/t" + std::to_string(++txn_),
             std::move(content));
    return std::string(answer.at("event_id").as_string());
  }

  std::string send_text(matrix::client::Client& client, const std::string& room_id, const std::string& body) {
    return send(client, room_id, {{"msgtype", "m.text"}, {"body", body}});
  }

  // The filter is JSON text; a small timeline limit in it leaves older events to be fetched by
  // paging.
  void sync(matrix::client::Client& client, std::optional<std::string> filter = std::nullopt) {
    auto changes = run(client.sync_once({.filter = std::move(filter)}));
    if (!changes) throw std::runtime_error(changes.error().chain_text());
  }

  // Runs the io_context until the published rows satisfy `done`; false after ten seconds.
  bool wait_for(runtime::WatchReceiver<TimelineRows>& rows, const std::function<bool(const TimelineRows&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The condition is tested before anything runs, so rows that already satisfy it return at
      // once.
      if (done(*rows.borrow())) return true;
      // An io_context that ran out of work stays stopped, and run_for would return immediately
      // without this restart.
      io.restart();
      io.run_for(5ms);
    }
    return false;
  }

  // Members are destroyed in reverse order, so the clients go before their store directories, the
  // server and the io_context they run on.
  boost::asio::io_context io;
  homeserver::Homeserver server;
  zirk::testing::TempDir alice_dir, bob_dir;
  std::optional<matrix::client::Client> alice, bob;
  int txn_ = 0;
};

// The pointers lead into the rows of the list and are valid only as long as those rows are alive.
inline std::vector<const MessageRow*> messages(const TimelineRows& rows) {
  std::vector<const MessageRow*> out;
  for (const auto& row : rows)
    if (const auto* message = std::get_if<MessageRow>(&*row)) out.push_back(message);
  return out;
}

inline std::string body_of(const MessageRow& row) {
  if (const auto* text = std::get_if<TextMessage>(&row.kind)) return text->body;
  return {};
}

// Messages of other kinds, and texts with an empty body, are left out.
inline std::vector<std::string> bodies(const TimelineRows& rows) {
  std::vector<std::string> out;
  for (const auto* row : messages(rows))
    if (auto body = body_of(*row); !body.empty()) out.push_back(body);
  return out;
}

// Returns the first match, or null when there is none. An empty body would match the first message
// that is not a text, since body_of gives an empty string for those.
inline const MessageRow* find_body(const TimelineRows& rows, const std::string& body) {
  for (const auto* row : messages(rows))
    if (body_of(*row) == body) return row;
  return nullptr;
}

}  // namespace zirk::core::timeline::testing
