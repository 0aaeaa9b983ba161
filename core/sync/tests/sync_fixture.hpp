/*
 * Starts a test homeserver with two accounts for each test and offers blocking helpers that act on
 * it as one of its clients. login() and reopen() configure their clients through builder(), while
 * the room, profile and account data helpers assemble a path and a JSON body and pass them to
 * call(), which sends one request. The client API is asynchronous, so block_on holds the test
 * until each answer is there. A failed result is thrown as std::runtime_error, which gtest reports
 * as a failure of the running test.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/json/object.hpp>

#include "homeserver/homeserver.hpp"
#include "matrix/client/client.hpp"
#include "matrix/http/matrix_http.hpp"
#include "runtime/runtime.hpp"
#include "test_support/block_on.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::core::sync::testing {

using namespace std::chrono_literals;
using zirk::testing::block_on;

// The test homeserver with alice and bob, and what their clients do at it.
class SyncFixture : public ::testing::Test {
 protected:
  // The server has to run before accounts can be created on it. A fatal assertion here makes gtest
  // skip the test body.
  void SetUp() override {
    ASSERT_TRUE(server.start());
    // The password is the name plus "-password", and login() builds the same string, so the two
    // must change together.
    for (const char* name : {"alice", "bob"})
      ASSERT_TRUE(server.create_user(name, std::string(name) + "-password"));
  }

  // Every store gets the same passphrase, which is what lets reopen() open a store that login()
  // created. The low KDF limits keep deriving the store's key cheap.
  matrix::client::ClientBuilder builder(const std::filesystem::path& dir) {
    matrix::client::ClientBuilder builder;
    builder.homeserver_url(server.base_url())
        .store(dir, "a test store passphrase", matrix::store::OpenOptions{.kdf = {.opslimit = 1, .memlimit = 8192}})
        .request_timeout(10s)
        // One attempt per request, so that each injected fault fails one sync.
        .retry_policy(matrix::http::RetryPolicy{.max_attempts = 1});
    return builder;
  }

  // With `encryption`, the client decrypts room events with libolm and encrypts what it sends to encrypted rooms.
  matrix::client::Client login(const std::string& name, const std::filesystem::path& dir, bool encryption = false) {
    auto client = block_on(
        builder(dir).encryption(encryption).login_password(runtime::executor(), name, name + "-password", "Test PC"));
    if (!client) throw std::runtime_error(client.error().chain_text());
    return std::move(*client);
  }

  // The same account again on its store, as a restart finds it.
  matrix::client::Client reopen(const std::filesystem::path& dir, matrix::client::Session session) {
    // Both steps run on the blocking pool while this thread waits in block_on, so what the lambdas
    // capture by reference outlives them. The client is built on the store first, then given the
    // session.
    auto client = block_on(runtime::spawn_blocking([&] { return builder(dir).build(runtime::executor()); }));
    if (!client) throw std::runtime_error(client.error().chain_text());
    auto restored = block_on(runtime::spawn_blocking([&] { return client->restore_session(session); }));
    if (!restored) throw std::runtime_error(restored.error().chain_text());
    return std::move(*client);
  }

  // `path` is relative to /_matrix/client/v3. Without a `body` argument an empty JSON object is
  // sent, except for GET, which goes out with no body at all.
  boost::json::value call(matrix::client::Client& client, matrix::http::Method method, std::string path,
                          boost::json::object body = {}) {
    // The concatenation copies `path`, which the error message below still needs.
    matrix::http::MatrixRequest request{.method = method, .path = "/_matrix/client/v3" + path, .body = std::move(body)};
    if (method == matrix::http::Method::get) request.body.reset();
    auto answer = block_on(client.http().request(std::move(request)));
    if (!answer) throw std::runtime_error(path + ": " + answer.error().chain_text());
    return std::move(*answer);
  }

  std::string create_room(matrix::client::Client& client, boost::json::object body) {
    // The string is copied out within this expression, because the answer it points into is a
    // temporary.
    return std::string(
        call(client, matrix::http::Method::post, "/createRoom", std::move(body)).at("room_id").as_string());
  }

  std::string room_path(const std::string& room_id) { return "/rooms/" + matrix::http::path_segment(room_id); }

  void join(matrix::client::Client& client, const std::string& room_id) {
    call(client, matrix::http::Method::post, "/join/" + matrix::http::path_segment(room_id));
  }
  void leave(matrix::client::Client& client, const std::string& room_id) {
    call(client, matrix::http::Method::post, room_path(room_id) + "/leave");
  }
  void invite(matrix::client::Client& client, const std::string& room_id, const std::string& user_id) {
    call(client, matrix::http::Method::post, room_path(room_id) + "/invite", {{"user_id", user_id}});
  }
  // The transaction id comes from one counter for all clients: the first send ends in /t1, the
  // next in /t2. A Matrix server takes a repeated id from the same device as a resend and creates
  // no second event, so ids must not repeat.
  std::string send(matrix::client::Client& client, const std::string& room_id, const std::string& type,
                   boost::json::object content) {
    return std::string(call(client, matrix::http::Method::put,
                            room_path(room_id) + "/send/" + type + "/t" + std::to_string(++txn_), std::move(content))
                           .at("event_id")
                           .as_string());
  }
  std::string say(matrix::client::Client& client, const std::string& room_id, const std::string& body) {
    return send(client, room_id, "m.room.message", {{"msgtype", "m.text"}, {"body", body}});
  }
  // `type` goes into the path as it is; `state_key` passes through path_segment, since it can be a
  // user id.
  void put_state(matrix::client::Client& client, const std::string& room_id, const std::string& type,
                 const std::string& state_key, boost::json::object content) {
    call(client, matrix::http::Method::put,
         room_path(room_id) + "/state/" + type + "/" + matrix::http::path_segment(state_key), std::move(content));
  }
  // `field` has to be "displayname" or "avatar_url": the path uses it unchanged, but the body's
  // key becomes "avatar_url" for anything other than "displayname".
  void set_profile(matrix::client::Client& client, const std::string& user_id, const std::string& field,
                   const std::string& value) {
    call(client, matrix::http::Method::put, "/profile/" + matrix::http::path_segment(user_id) + "/" + field,
         {{field == "displayname" ? "displayname" : "avatar_url", value}});
  }
  void set_account_data(matrix::client::Client& client, const std::string& user_id, const std::string& type,
                        boost::json::object content) {
    call(client, matrix::http::Method::put, "/user/" + matrix::http::path_segment(user_id) + "/account_data/" + type,
         std::move(content));
  }
  // Runs a single sync. With one attempt per request, an injected fault surfaces here as an
  // exception instead of being retried.
  void sync(matrix::client::Client& client) {
    auto synced = block_on(client.sync_once({}));
    if (!synced) throw std::runtime_error(synced.error().chain_text());
  }

  // Declared first and so destroyed last. Clients held by a derived fixture go before both the
  // server and the store directories.
  homeserver::Homeserver server;
  zirk::testing::TempDir alice_dir{"zirk-sync-alice"}, bob_dir{"zirk-sync-bob"};
  // Number of the last event sent through send(), by whichever client.
  int txn_ = 0;
};

}  // namespace zirk::core::sync::testing
