#include <future>

#include "fixture.hpp"

namespace zirk::homeserver::test {
namespace {

using FaultTest = HomeserverTest;

TEST_F(FaultTest, FailsTheNextRequestsOfARouteThenRecovers) {
  Account alice = register_and_login("alice");
  server.inject_fault(Fault{.path_prefix = "/_matrix/client/v3/sync",
                            .count = 2,
                            .status = 429,
                            .errcode = "M_LIMIT_EXCEEDED",
                            .retry_after_ms = 1500});
  for (int i = 0; i < 2; ++i) {
    json::value limited = expect(429, "GET", "/_matrix/client/v3/sync", nullptr, alice.access_token);
    EXPECT_EQ(limited.at("errcode"), "M_LIMIT_EXCEEDED");
    EXPECT_EQ(limited.at("retry_after_ms"), 1500);
  }
  sync(alice);
  // Other routes and other methods are untouched.
  server.inject_fault(Fault{.path_prefix = "/_matrix/client/v3/account/whoami", .method = "POST", .status = 500});
  expect(200, "GET", "/_matrix/client/v3/account/whoami", nullptr, alice.access_token);
  server.clear_faults();
}

TEST_F(FaultTest, DropsCutsAndDelaysResponses) {
  Account alice = register_and_login("alice");
  const std::string path = "/_matrix/client/v3/account/whoami";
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
    HttpClient client(server.port());
    auto reply = client.request("GET", path, {}, alice.access_token);
    EXPECT_EQ(reply.has_value(), c.answered);
    if (reply) {
      EXPECT_EQ(reply->status, 200);
    }
    // The fault was used up: the next request is served normally.
    expect(200, "GET", path, nullptr, alice.access_token);
  }
}

TEST_F(FaultTest, StoppingEndsParkedLongPolls) {
  Account alice = register_and_login("alice");
  std::string since = text(sync(alice).at("next_batch"));
  auto parked = std::async(std::launch::async, [&] {
    HttpClient client(server.port());
    return client.request("GET", "/_matrix/client/v3/sync?timeout=600000&since=" + since, {}, alice.access_token);
  });
  server.stop();
  // Whether the request was parked, refused or cut, it ends rather than waiting out its timeout.
  auto reply = parked.get();
  if (reply) {
    EXPECT_EQ(reply->status, 200);
  }
}

}  // namespace
}  // namespace zirk::homeserver::test
