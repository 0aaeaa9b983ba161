/*
 * These tests plant faults in the running homeserver, send it malformed bodies and stop it under a
 * waiting request, then check what the client sees. A fault is matched by path prefix and
 * optionally by method, and is spent by the requests it hits, so each test pairs a faulty exchange
 * with a normal one on the same route. Where a missing reply is a legitimate outcome, the tests
 * use HttpClient directly, since the fixture's call() records a transport failure as a test
 * failure.
 */
#include <future>

#include "fixture.hpp"

namespace zirk::homeserver::test {
namespace {

using FaultTest = HomeserverTest;

TEST_F(FaultTest, FailsTheNextRequestsOfARouteThenRecovers) {
  Account alice = register_and_login("alice");
  // With a count of 2, the two loop passes below use the fault up, so the sync after them must get
  // 200.
  server.inject_fault(Fault{.path_prefix = "/_matrix/client/v3/sync",
                            .count = 2,
                            .status = 429,
                            .errcode = "M_LIMIT_EXCEEDED",
                            .retry_after_ms = 1500});
  for (int i = 0; i < 2; ++i) {
    boost::json::value limited = expect(429, "GET", "/_matrix/client/v3/sync", nullptr, alice.access_token);
    EXPECT_EQ(limited.at("errcode"), "M_LIMIT_EXCEEDED");
    EXPECT_EQ(limited.at("retry_after_ms"), 1500);
  }
  // Fails unless the server answers 200, which proves the fault ran out by itself before
  // clear_faults() is reached.
  sync(alice);
  // Other routes and other methods are untouched.
  server.inject_fault(Fault{.path_prefix = "/_matrix/client/v3/account/whoami", .method = "POST", .status = 500});
  expect(200, "GET", "/_matrix/client/v3/account/whoami", nullptr, alice.access_token);
  // The POST fault was never matched by the GET above, so it is still pending and has to be
  // removed explicitly.
  server.clear_faults();
}

TEST_F(FaultTest, DropsCutsAndDelaysResponses) {
  Account alice = register_and_login("alice");
  const std::string path = "/_matrix/client/v3/account/whoami";
  // One row per kind of transport fault; answered says whether a complete response should still
  // reach the client.
  struct Case {
    const char* name;
    Fault fault;
    bool answered;
  };
  std::vector<Case> cases = {
      {"dropped", Fault{.path_prefix = path, .drop = true}, false},
      {"cut mid-body", Fault{.path_prefix = path, .cut_mid_body = true}, false},
      {"delayed", Fault{.path_prefix = path, .delay = std::chrono::milliseconds(20)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.inject_fault(c.fault);
    // A separate client per case means a connection broken by one fault cannot affect the next.
    HttpClient client(server.port());
    auto reply = client.request("GET", path, {}, alice.access_token);
    // A dropped reply and one cut mid-body both surface as an error, because the client needs the
    // full message; the 20 ms delay only slows a normal 200.
    EXPECT_EQ(reply.has_value(), c.answered);
    if (reply) {
      EXPECT_EQ(reply->status, 200);
    }
    // The fault was used up: the next request is served normally.
    expect(200, "GET", path, nullptr, alice.access_token);
  }
}

// Sends every body to every route, 23 routes by 13 bodies or 299 requests, all as Alice. A refusal
// and an acceptance both pass; a lost connection, a status of 500 or a reply that is not a JSON
// object fails. Accepted requests change server state, and that state carries over to later
// requests.
TEST_F(FaultTest, WrongShapedBodiesNeverBreakAHandler) {
  Account alice = register_and_login("alice", "ALICEDEV");
  std::string room = create_room(alice);
  std::string event_id = send_text(alice, room, "x");
  const std::string c = "/_matrix/client/v3";
  // The paths use a real room, event, user and device, so a request can get past the lookup of its
  // target to the handling of the body. Account deactivation comes last, after the other routes
  // have used the token.
  std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", c + "/login"},
      {"POST", c + "/createRoom"},
      {"POST", c + "/rooms/" + room + "/invite"},
      {"POST", c + "/rooms/" + room + "/kick"},
      {"PUT", c + "/rooms/" + room + "/state/m.room.power_levels/"},
      {"PUT", c + "/rooms/" + room + "/send/m.room.message/w"},
      {"PUT", c + "/rooms/" + room + "/redact/" + event_id + "/w"},
      {"POST", c + "/rooms/" + room + "/read_markers"},
      {"POST", c + "/rooms/" + room + "/receipt/m.read/" + event_id},
      {"PUT", c + "/rooms/" + room + "/typing/" + alice.user_id},
      {"PUT", c + "/profile/" + alice.user_id + "/displayname"},
      {"POST", c + "/user/" + alice.user_id + "/filter"},
      {"PUT", c + "/devices/ALICEDEV"},
      {"POST", c + "/delete_devices"},
      {"POST", c + "/keys/upload"},
      {"POST", c + "/keys/query"},
      {"POST", c + "/keys/claim"},
      {"PUT", c + "/sendToDevice/m.test/w"},
      {"POST", c + "/keys/device_signing/upload"},
      {"POST", c + "/keys/signatures/upload"},
      {"POST", c + "/room_keys/version"},
      {"PUT", c + "/room_keys/keys?version=1"},
      {"POST", c + "/account/deactivate"},
  };
  // The list runs from an empty body and broken JSON to valid objects whose nested members have
  // the wrong type, such as a number where an object belongs.
  std::vector<std::string> bodies = {
      "",
      "null",
      "[]",
      "\"text\"",
      "{\"a\":",
      R"({"auth":5})",
      R"({"device_keys":[1]})",
      R"({"one_time_keys":{"x":1},"messages":{"@a:localhost":5},"rooms":{"!r":5}})",
      R"({"users":{"@alice:localhost":1.5},"user_id":7,"typing":true,"timeout":-5})",
      R"({"initial_state":[{"type":"m.x","content":[]}],"invite":[5],"preset":7})",
      R"({"identifier":{"type":"m.id.user","user":5},"type":"m.login.password","password":"p"})",
      R"({"master_key":{"user_id":"@alice:localhost","keys":{"ed25519:K":5}}})",
      R"({"@alice:localhost":{"ALICEDEV":{"signatures":7}}})",
  };
  HttpClient client(server.port());
  for (const auto& [method, path] : routes) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(method + " " + path + " " + body);
      auto reply = client.request(method, path, body, alice.access_token);
      // Stops the test at the first missing reply, since the checks below dereference it.
      ASSERT_TRUE(reply.has_value());
      EXPECT_NE(reply->status, 500) << reply->body;
      // The client stores null for a body that is not JSON, so this also catches empty and
      // plain-text error replies.
      EXPECT_TRUE(reply->json.is_object()) << reply->body;
    }
  }
}

TEST_F(FaultTest, StoppingEndsParkedLongPolls) {
  Account alice = register_and_login("alice");
  std::string since = text(sync(alice).at("next_batch"));
  // Runs on its own thread because request() blocks until the reply arrives. The lambda borrows
  // since and alice by reference, so it must finish before they go out of scope; parked.get()
  // ensures that.
  auto parked = std::async(std::launch::async, [&] {
    HttpClient client(server.port());
    // The timeout is 600000 ms, ten minutes, and since points at the latest batch, so there is no
    // news to answer with at once.
    return client.request("GET", "/_matrix/client/v3/sync?timeout=600000&since=" + since, {}, alice.access_token);
  });
  server.stop();
  // Whether the request was parked, refused or cut, it ends rather than waiting out its timeout.
  auto reply = parked.get();
  // No reply is acceptable here, because stop() races with the connection and the request; a reply
  // that does arrive must be an ordinary sync result.
  if (reply) {
    EXPECT_EQ(reply->status, 200);
  }
}

}  // namespace
}  // namespace zirk::homeserver::test
