/*
 * Starts a homeserver for each test and turns the common client actions into one-line calls. The
 * helpers build on each other: register_and_login(), create_room(), send_text() and sync() go
 * through expect(), which checks the status of what call() got from a new HttpClient. An Account
 * returned by register_and_login() supplies the token for the later calls.
 */
#pragma once

// A started homeserver and helpers to call it over HTTP as a logged-in user.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "homeserver/homeserver.hpp"
#include "http_client.hpp"

namespace zirk::homeserver::test {

// A JSON value as text, empty when it is not a string, so tests compare it with std::string.
inline std::string text(const boost::json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : std::string();
}

struct Account {
  std::string user_id;
  std::string access_token;
  std::string device_id;
};

class HomeserverTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(server.start().has_value()); }
  // A test may already have stopped the server itself, in which case this is a second stop().
  void TearDown() override { server.stop(); }

  // Sends a request and returns the response; a transport failure fails the test and gives status 0.
  HttpResponse call(const std::string& method, const std::string& path, const boost::json::value& body = nullptr,
                    const std::string& token = {}) {
    HttpClient client(server.port());
    // A null body is sent as no body at all, so the JSON literal null cannot be sent through this
    // helper.
    auto response = client.request(method, path, body.is_null() ? std::string() : boost::json::serialize(body), token);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().chain_text());
    return response ? *response : HttpResponse{};
  }

  // Calls and expects `status`, returning the JSON body.
  boost::json::value expect(int status, const std::string& method, const std::string& path,
                            const boost::json::value& body = nullptr, const std::string& token = {}) {
    HttpResponse response = call(method, path, body, token);
    // A mismatch does not end the test: the body is still returned, and a later at() on a missing
    // member throws, which GoogleTest also reports as a failure.
    EXPECT_EQ(response.status, status) << method << " " << path << ": " << response.body;
    return response.json;
  }

  Account register_and_login(const std::string& localpart, const std::string& device_id = {}) {
    // The password is derived from the name, so "alice" gets "pw-alice"; tests that authenticate
    // again depend on this pattern.
    auto user_id = server.create_user(localpart, "pw-" + localpart);
    EXPECT_TRUE(user_id.has_value());
    boost::json::object body{{"type", "m.login.password"},
                             {"identifier", {{"type", "m.id.user"}, {"user", localpart}}},
                             {"password", "pw-" + localpart}};
    // When no device id is given the member is left out, and the Account takes the id from the
    // login reply.
    if (!device_id.empty()) body["device_id"] = device_id;
    boost::json::value reply = expect(200, "POST", "/_matrix/client/v3/login", body);
    return Account{std::string(reply.at("user_id").as_string()), std::string(reply.at("access_token").as_string()),
                   std::string(reply.at("device_id").as_string())};
  }

  std::string create_room(const Account& who, const boost::json::object& body = {}) {
    boost::json::value reply = expect(200, "POST", "/_matrix/client/v3/createRoom", body, who.access_token);
    return std::string(reply.at("room_id").as_string());
  }

  std::string send_text(const Account& who, const std::string& room_id, const std::string& text) {
    // Shared by all tests in the process, so each call uses a new transaction id: t1, then t2, and
    // so on. A repeated id could be taken as a retry of the earlier send.
    static int txn = 0;
    boost::json::value reply =
        expect(200, "PUT", "/_matrix/client/v3/rooms/" + room_id + "/send/m.room.message/t" + std::to_string(++txn),
               boost::json::object{{"msgtype", "m.text"}, {"body", text}}, who.access_token);
    return std::string(reply.at("event_id").as_string());
  }

  boost::json::value sync(const Account& who, const std::string& query = {}) {
    // The query comes without its question mark: "since=abc" becomes "/sync?since=abc".
    return expect(200, "GET", "/_matrix/client/v3/sync" + (query.empty() ? "" : "?" + query), nullptr,
                  who.access_token);
  }

  Homeserver server;
};

}  // namespace zirk::homeserver::test
