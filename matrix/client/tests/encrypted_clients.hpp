/*
 * Gives tests a running homeserver with three accounts and drives real clients against it. Each
 * helper blocks: it runs one coroutine on the shared `io` until it finishes and turns a failed
 * result into an exception, so test bodies read as plain sequences. A test logs clients in, has
 * two of them share a room, then sends and syncs by hand. Nothing here syncs in the background, so
 * a client learns of an event when the test syncs it.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include "homeserver/homeserver.hpp"

#include "matrix/client/client.hpp"
#include "support.hpp"
#include "test_support/run_coroutine.hpp"

namespace zirk::matrix::client::testing {

using namespace std::chrono_literals;
using zirk::testing::run_coroutine;

// alice, bob and carol on the test homeserver, with clients that encrypt, and the steps tests take with them.
class EncryptedClientsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body. The password is the name plus
  // "-password", the same rule that login() uses.
  void SetUp() override {
    ASSERT_TRUE(server.start());
    for (const char* name : {"alice", "bob", "carol"})
      ASSERT_TRUE(server.create_user(name, std::string(name) + "-password"));
  }

  // The client has no session yet. Building over a directory that an earlier client used opens
  // that client's store, which is how tests restart one: build(), then restore_session().
  Client build(const std::filesystem::path& dir, bool encryption) {
    ClientBuilder builder;
    builder.homeserver_url(server.base_url())
        .store(dir, store_passphrase, cheap_store())
        .request_timeout(10s)
        .retry_policy(http::RetryPolicy{.first_delay = 10ms, .max_delay = 100ms})
        .encryption(encryption);
    auto client = builder.build(io.get_executor());
    if (!client) throw std::runtime_error(client.error().chain_text());
    return std::move(*client);
  }

  Client login(const std::string& name, const std::filesystem::path& dir, bool encryption = true) {
    Client client = build(dir, encryption);
    check(run_coroutine(io, client.login_password(name, name + "-password", "Test PC")));
    return client;
  }

  template <class T>
  static void check(const Result<T>& status) {
    if (!status) throw std::runtime_error(status.error().chain_text());
  }

  boost::json::value call(Client& client, http::Method method, std::string path, boost::json::object body = {}) {
    http::MatrixRequest request{.method = method, .path = "/_matrix/client/v3" + path, .body = std::move(body)};
    // A GET must go out without a body, but the default argument is an empty object, which would
    // be sent as "{}".
    if (method == http::Method::get) request.body.reset();
    auto answer = run_coroutine(io, client.http().request(std::move(request)));
    if (!answer) throw std::runtime_error(answer.error().chain_text());
    return std::move(*answer);
  }

  void sync(Client& client) { check(run_coroutine(io, client.sync_once({}))); }

  // Sends a text through the client's encryption, as the send queue does.
  void send_text(Client& client, const std::string& room_id, const std::string& body) {
    send_content(client, room_id, {{"msgtype", "m.text"}, {"body", body}});
  }

  // Sends `content` encrypted, with `clear` added to the encrypted content (where senders keep relations); returns
  // the event's ID.
  std::string send_content(Client& client, const std::string& room_id, boost::json::object content,
                           const boost::json::object& clear = {}) {
    auto event = run_coroutine(io, client.encrypt_room_event(room_id, "m.room.message", std::move(content)));
    if (!event) throw std::runtime_error(event.error().chain_text());
    EXPECT_EQ(event->type, "m.room.encrypted");
    // Added after encryption, so these keys stay readable to the server and replace any key of the
    // same name beside the ciphertext.
    for (const auto& [key, value] : clear)
      event->content[key] = value;
    // The counter gives each send its own transaction ID; a homeserver takes a repeated one for a
    // retry and answers with the first event's ID.
    auto sent = call(client, http::Method::put,
                     "/rooms/" + http::path_segment(room_id) + "/send/" + http::path_segment(event->type) + "/t" +
                         std::to_string(++txn_),
                     std::move(event->content));
    return std::string(sent.at("event_id").as_string());
  }

  // alice's encrypted room (a new Megolm session for every message), joined by bob; both have synced it.
  std::string encrypted_room(Client& alice, Client& bob) {
    auto created = call(
        alice, http::Method::post, "/createRoom",
        {{"invite", boost::json::array{"@bob:localhost"}},
         {"initial_state", boost::json::array{boost::json::object{
                               {"type", "m.room.encryption"},
                               {"state_key", ""},
                               {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_msgs", 1}}}}}}});
    std::string room_id(created.at("room_id").as_string());
    // bob's first sync brings the invitation and his second the joined room. alice syncs last, so
    // that her one sync covers both the new room and bob's join.
    sync(bob);
    call(bob, http::Method::post, "/join/" + http::path_segment(room_id));
    sync(bob);
    sync(alice);
    return room_id;
  }

  // Clients are locals of the test bodies, so they are gone before this context and the server are
  // destroyed.
  boost::asio::io_context io;
  homeserver::Homeserver server;
  int txn_ = 0;
};

}  // namespace zirk::matrix::client::testing
