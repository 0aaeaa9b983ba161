/*
 * Runs a call service and a homeserver side by side and tests over HTTP how an OpenID token is
 * exchanged for a call token. The fixture starts both servers, tells each where the other is and
 * logs alice in. The tests then ask the homeserver for an OpenID token, post it to the call
 * service and look at the status, the error code or the returned token. Altered copies of a real
 * OpenID token show which requests are turned down.
 */
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "access_token.hpp"
#include "homeserver/homeserver.hpp"
#include "http_client.hpp"
#include "sfu/test_sfu.hpp"

namespace zirk::sfu {
namespace {

using homeserver::test::HttpClient;
using homeserver::test::HttpResponse;

// A value that isn't a string becomes empty text, so that an expectation fails with a readable
// comparison instead of an exception from `as_string`.
std::string text(const boost::json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : std::string();
}

// The call token exchange against the test homeserver: real OpenID tokens, checked over real HTTP.
class TokenServiceTest : public ::testing::Test {
 protected:
  // The order matters: the homeserver's URL is passed to the call service when that is built, and
  // the call service's own URL goes back to the homeserver once it runs, for the well-known
  // document. The login needs the user to exist.
  void SetUp() override {
    ASSERT_TRUE(homeserver_.start());
    SfuOptions options;
    options.homeserver_url = homeserver_.base_url();
    options.homeserver_name = homeserver_.server_name();
    sfu_.emplace(options);
    ASSERT_TRUE(sfu_->start());
    homeserver_.set_rtc_service_url(sfu_->http_url());
    ASSERT_TRUE(homeserver_.create_user("alice", "pw"));
    auto token = homeserver_.login("@alice:localhost", "ALICEDEV");
    ASSERT_TRUE(token);
    access_token_ = *token;
  }

  // Stops the call service first, while the homeserver it is configured with still runs.
  void TearDown() override {
    sfu_->stop();
    homeserver_.stop();
  }

  // Sends one request with a client of its own. If no response arrives, the test is marked as
  // failed but goes on with a default `HttpResponse`.
  HttpResponse call(std::uint16_t port, const std::string& method, const std::string& path,
                    const std::string& body = {}, const std::string& token = {}) {
    HttpClient client(port);
    auto response = client.request(method, path, body, token);
    EXPECT_TRUE(response) << (response ? "" : response.error().chain_text());
    return response ? *response : HttpResponse{};
  }

  // Asks in alice's name, with the client access token from `SetUp`. Each call makes a new request
  // to the homeserver.
  boost::json::object openid_token() {
    auto reply = call(homeserver_.port(), "POST", "/_matrix/client/v3/user/@alice:localhost/openid/request_token", "{}",
                      access_token_);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json.as_object();
  }

  // Copies the fields from the homeserver's reply, so a test can alter one of them beforehand and
  // keep the rest valid. `at` throws if a field is absent. An empty `device_id` is still sent as a
  // key with an empty value.
  static std::string token_request(const boost::json::object& openid, const std::string& device_id = "ALICEDEV") {
    return boost::json::serialize(boost::json::object{{"room", "!call:localhost"},
                                                      {"openid_token",
                                                       {{"access_token", openid.at("access_token")},
                                                        {"token_type", "Bearer"},
                                                        {"matrix_server_name", openid.at("matrix_server_name")},
                                                        {"expires_in", openid.at("expires_in")}}},
                                                      {"device_id", device_id}});
  }

  homeserver::Homeserver homeserver_;
  // Optional because its options include the homeserver's URL, which `SetUp` reads after starting
  // that server.
  std::optional<TestSfu> sfu_;
  std::string access_token_;
};

TEST_F(TokenServiceTest, WellKnownAdvertisesTheServiceAndARealOpenIdTokenBuysAJoinToken) {
  auto well_known = call(homeserver_.port(), "GET", "/.well-known/matrix/client");
  ASSERT_EQ(well_known.status, 200);
  const auto& foci = well_known.json.at("org.matrix.msc4143.rtc_foci").as_array();
  ASSERT_EQ(foci.size(), 1u);
  EXPECT_EQ(text(foci[0].at("type")), "livekit");
  EXPECT_EQ(text(foci[0].at("livekit_service_url")), sfu_->http_url());

  auto reply = call(sfu_->port(), "POST", "/sfu/get", token_request(openid_token()));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(text(reply.json.at("url")), sfu_->ws_url());
  const std::string jwt(reply.json.at("jwt").as_string());
  // `SetUp` leaves the API key and secret at their defaults, so a default `SfuOptions` holds the
  // pair the service signs with. The token comes from a running service, so it is checked against
  // the current time.
  auto grant = verify_access_token(
      jwt, SfuOptions{}.api_key, SfuOptions{}.api_secret,
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  ASSERT_TRUE(grant) << grant.error().chain_text();
  // The identity is the user ID and the device ID joined by a colon.
  EXPECT_EQ(grant->identity, "@alice:localhost:ALICEDEV");
  EXPECT_EQ(grant->room, "!call:localhost");

  // A JWT consists of base64url text and dots, so it can go into the query without escaping.
  auto validate = call(sfu_->port(), "GET", "/rtc/validate?access_token=" + jwt);
  EXPECT_EQ(validate.status, 200) << validate.body;
}

TEST_F(TokenServiceTest, UserinfoAnswersOnlyForIssuedTokens) {
  const auto openid = openid_token();
  auto known =
      call(homeserver_.port(), "GET",
           "/_matrix/federation/v1/openid/userinfo?access_token=" + std::string(openid.at("access_token").as_string()));
  ASSERT_EQ(known.status, 200);
  EXPECT_EQ(text(known.json.at("sub")), "@alice:localhost");
  // The client access token is not an OpenID token.
  auto other = call(homeserver_.port(), "GET", "/_matrix/federation/v1/openid/userinfo?access_token=" + access_token_);
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(text(other.json.at("errcode")), "M_UNKNOWN_TOKEN");
}

TEST_F(TokenServiceTest, ForgedAndMalformedRequestsAreRefused) {
  // One real token serves the whole table; the two copies below each differ from it in a single
  // field.
  auto openid = openid_token();
  boost::json::object forged = openid;
  forged["access_token"] = "forged-token";
  boost::json::object other_server = openid;
  other_server["matrix_server_name"] = "evil.example";
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    int status;
    const char* errcode;
  };
  const std::vector<Case> cases = {
      {"forged OpenID token", "POST", token_request(forged), 401, "M_UNAUTHORIZED"},
      {"another homeserver", "POST", token_request(other_server), 403, "M_FORBIDDEN"},
      {"no device", "POST", token_request(openid, ""), 400, "M_BAD_JSON"},
      {"not JSON", "POST", "{", 400, "M_BAD_JSON"},
      {"duplicate key", "POST", R"({"room":"!a:localhost","room":"!b:localhost"})", 400, "M_BAD_JSON"},
      {"no openid_token", "POST", R"({"room":"!a:localhost","device_id":"D"})", 400, "M_BAD_JSON"},
      {"GET", "GET", "", 405, nullptr},
  };
  for (const auto& c : cases) {
    auto reply = call(sfu_->port(), c.method, "/sfu/get", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    // The GET row has no error code to compare, so only its status is checked.
    if (c.errcode) {
      EXPECT_EQ(text(reply.json.at("errcode")), c.errcode) << c.name;
    }
    // `as_object` throws on other kinds of value, so the kind is tested first; a reply that isn't
    // an object holds no token either.
    EXPECT_FALSE(reply.json.is_object() && reply.json.as_object().contains("jwt")) << c.name;
  }
}

}  // namespace
}  // namespace zirk::sfu
