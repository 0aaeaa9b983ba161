/*
 * Exercises accounts over the homeserver's HTTP API: login, tokens, profiles, account data,
 * filters, devices and deactivation. The tests build on the HomeserverTest fixture:
 * register_and_login() supplies a user with a token, and expect() sends a request, checks its
 * status and hands back the JSON reply for closer checks. Calls on `server` bypass HTTP, either to
 * set up what a client cannot, such as an expired token, or to look at the result directly. Within
 * a test the order of requests matters, since later ones use tokens, sessions and stored data from
 * earlier ones.
 */
#include "fixture.hpp"

namespace zirk::homeserver::test {
namespace {

using AccountTest = HomeserverTest;

// Versions, discovery and their replies need no token; capabilities are asked for with one.
TEST_F(AccountTest, ServesVersionsAndWellKnown) {
  boost::json::value versions = expect(200, "GET", "/_matrix/client/versions");
  EXPECT_FALSE(versions.at("versions").as_array().empty());
  boost::json::value well_known = expect(200, "GET", "/.well-known/matrix/client");
  EXPECT_EQ(text(well_known.at("m.homeserver").at("base_url")), server.base_url());
  Account alice = register_and_login("alice");
  boost::json::value capabilities = expect(200, "GET", "/_matrix/client/v3/capabilities", nullptr, alice.access_token);
  // Pins the default room version, so a change of default in the server has to be made here too.
  EXPECT_EQ(capabilities.at("capabilities").at("m.room_versions").at("default"), "10");
}

// The localpart, the full id and the older top-level user field must all lead to the same account.
// A wrong password and an unknown user get the same 403 and errcode, so the reply does not reveal
// which accounts exist.
TEST_F(AccountTest, LogsInWithEachIdentifierForm) {
  ASSERT_TRUE(server.create_user("alice", "secret").has_value());
  struct Case {
    const char* name;
    boost::json::object body;
    int status;
    // Left empty for successful logins, where it is not compared.
    const char* errcode;
  };
  // The failing rows separate a field that is absent (M_MISSING_PARAM), one of the wrong type
  // (M_BAD_JSON) and a well-formed value the server does not support (M_UNKNOWN).
  std::vector<Case> cases = {
      {"m.id.user localpart",
       {{"type", "m.login.password"},
        {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
        {"password", "secret"}},
       200,
       ""},
      {"m.id.user full id",
       {{"type", "m.login.password"},
        {"identifier", {{"type", "m.id.user"}, {"user", "@alice:localhost"}}},
        {"password", "secret"}},
       200,
       ""},
      {"legacy user", {{"type", "m.login.password"}, {"user", "alice"}, {"password", "secret"}}, 200, ""},
      {"wrong password", {{"type", "m.login.password"}, {"user", "alice"}, {"password", "nope"}}, 403, "M_FORBIDDEN"},
      {"unknown user", {{"type", "m.login.password"}, {"user", "zed"}, {"password", "secret"}}, 403, "M_FORBIDDEN"},
      {"no password", {{"type", "m.login.password"}, {"user", "alice"}}, 400, "M_MISSING_PARAM"},
      {"no type", {{"user", "alice"}, {"password", "secret"}}, 400, "M_MISSING_PARAM"},
      {"password not a string", {{"type", "m.login.password"}, {"user", "alice"}, {"password", 5}}, 400, "M_BAD_JSON"},
      {"other login type", {{"type", "m.login.token"}, {"token", "x"}}, 400, "M_UNKNOWN"},
      {"other identifier",
       {{"type", "m.login.password"}, {"identifier", {{"type", "m.id.phone"}, {"phone", "1"}}}, {"password", "secret"}},
       400,
       "M_UNKNOWN"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.name);
    boost::json::value reply = expect(c.status, "POST", "/_matrix/client/v3/login", c.body);
    if (c.status == 200) {
      EXPECT_EQ(reply.at("user_id"), "@alice:localhost");
      EXPECT_FALSE(reply.at("access_token").as_string().empty());
    } else {
      EXPECT_EQ(reply.at("errcode"), c.errcode);
    }
  }
}

// A device id chosen by the client must be kept and not replaced by a generated one, and the new
// token must be tied to it.
TEST_F(AccountTest, LoginKeepsDeviceIdAndDisplayName) {
  ASSERT_TRUE(server.create_user("alice", "secret").has_value());
  boost::json::value reply = expect(200, "POST", "/_matrix/client/v3/login",
                                    boost::json::object{{"type", "m.login.password"},
                                                        {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                                                        {"password", "secret"},
                                                        {"device_id", "DESK"},
                                                        {"initial_device_display_name", "Desk"}});
  EXPECT_EQ(reply.at("device_id"), "DESK");
  std::string token(reply.at("access_token").as_string());
  boost::json::value device = expect(200, "GET", "/_matrix/client/v3/devices/DESK", nullptr, token);
  EXPECT_EQ(device.at("display_name"), "Desk");
  // The test client connects over loopback, hence this address.
  EXPECT_EQ(device.at("last_seen_ip"), "127.0.0.1");
  boost::json::value me = expect(200, "GET", "/_matrix/client/v3/account/whoami", nullptr, token);
  EXPECT_EQ(me.at("user_id"), "@alice:localhost");
  EXPECT_EQ(me.at("device_id"), "DESK");
}

TEST_F(AccountTest, RejectsBadRequestsWithMatrixErrors) {
  Account alice = register_and_login("alice");
  // Sends raw text, which the malformed bodies below need: "{nope" cannot be expressed as a JSON
  // value.
  HttpClient client(server.port());
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    std::string token;
    int status;
    const char* errcode;
  };
  // An unknown path gives 404 and a known path with the wrong method 405, both with
  // M_UNRECOGNIZED. The version rows ask for endpoints under a prefix that does not serve them, so
  // routes must match on the version as well as on the name.
  std::vector<Case> cases = {
      {"no token", "GET", "/_matrix/client/v3/account/whoami", "", "", 401, "M_MISSING_TOKEN"},
      {"unknown token", "GET", "/_matrix/client/v3/account/whoami", "", "nope", 401, "M_UNKNOWN_TOKEN"},
      {"not json", "POST", "/_matrix/client/v3/createRoom", "{nope", alice.access_token, 400, "M_NOT_JSON"},
      {"not an object", "POST", "/_matrix/client/v3/createRoom", "[1]", alice.access_token, 400, "M_BAD_JSON"},
      {"wrong field type", "POST", "/_matrix/client/v3/createRoom", R"({"name":7})", alice.access_token, 400,
       "M_BAD_JSON"},
      {"unknown endpoint", "GET", "/_matrix/client/v3/nothing/here", "", alice.access_token, 404, "M_UNRECOGNIZED"},
      {"endpoint under the wrong version", "GET", "/_matrix/client/v1/account/whoami", "", alice.access_token, 404,
       "M_UNRECOGNIZED"},
      {"authenticated media under v3", "GET", "/_matrix/client/v3/media/config", "", alice.access_token, 404,
       "M_UNRECOGNIZED"},
      {"wrong method", "DELETE", "/_matrix/client/v3/account/whoami", "", alice.access_token, 405, "M_UNRECOGNIZED"},
      {"other user's account data", "PUT", "/_matrix/client/v3/user/@bob:localhost/account_data/x", "{}",
       alice.access_token, 403, "M_FORBIDDEN"},
      {"unknown profile", "GET", "/_matrix/client/v3/profile/@zed:localhost", "", "", 404, "M_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = client.request(c.method, c.path, c.body, c.token);
    // Stops the test when no reply came, before the pointer is used below.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status) << reply->body;
    EXPECT_EQ(reply->json.at("errcode"), c.errcode);
    // A token the server does not know is a hard logout; an expired one, tested next, is a soft
    // one.
    if (std::string(c.errcode) == "M_UNKNOWN_TOKEN") {
      EXPECT_EQ(reply->json.at("soft_logout"), false);
    }
  }
}

// Both cases answer 401, and soft_logout tells them apart: true lets the client log in again and
// keep its data, false means that the session is gone.
TEST_F(AccountTest, ExpiredTokenIsASoftLogoutAndLogoutEndsTheSession) {
  Account alice = register_and_login("alice");
  // A second user, so that expiring the first token has no bearing on the logout checked below.
  Account phone = register_and_login("bob");
  server.expire_token(alice.access_token);
  boost::json::value reply = expect(401, "GET", "/_matrix/client/v3/account/whoami", nullptr, alice.access_token);
  EXPECT_EQ(reply.at("errcode"), "M_UNKNOWN_TOKEN");
  EXPECT_EQ(reply.at("soft_logout"), true);

  expect(200, "POST", "/_matrix/client/v3/logout", boost::json::object(), phone.access_token);
  reply = expect(401, "GET", "/_matrix/client/v3/account/whoami", nullptr, phone.access_token);
  EXPECT_EQ(reply.at("soft_logout"), false);
  // Logging out removes the device too, not just its token.
  EXPECT_TRUE(server.devices(phone.user_id).empty());
}

// Follows one session through three token pairs. Refresh is served under v3 by default and under
// v1 once the server reports legacy versions, with a 404 from the other path each time.
TEST_F(AccountTest, RefreshTokensAreSingleUseAndServedWhereTheVersionsSay) {
  ASSERT_TRUE(server.create_user("alice", "pw-alice"));
  auto login = [&] {
    // Refresh tokens are given only on request; the login at the end of the test leaves this field
    // out and must not receive one.
    boost::json::object body{{"type", "m.login.password"},
                             {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                             {"password", "pw-alice"},
                             {"refresh_token", true}};
    return expect(200, "POST", "/_matrix/client/v3/login", body);
  };
  boost::json::value first = login();
  const std::string device = text(first.at("device_id"));
  ASSERT_FALSE(text(first.at("refresh_token")).empty());
  EXPECT_TRUE(first.at("expires_in_ms").is_int64());

  // Expired access tokens are still refreshed; the old pair is dead afterwards.
  server.expire_token(text(first.at("access_token")));
  // Sent three times. The 404 from the v1 path must leave the token unused, the v3 call then
  // spends it, and the repeat after that is refused.
  boost::json::object old_refresh{{"refresh_token", first.at("refresh_token")}};
  expect(404, "POST", "/_matrix/client/v1/refresh", old_refresh);
  boost::json::value second = expect(200, "POST", "/_matrix/client/v3/refresh", old_refresh);
  // The new access token must still belong to the device of the first login.
  EXPECT_EQ(text(expect(200, "GET", "/_matrix/client/v3/account/whoami", nullptr, text(second.at("access_token")))
                     .at("device_id")),
            device);
  EXPECT_EQ(expect(401, "POST", "/_matrix/client/v3/refresh", old_refresh).at("soft_logout"), true);
  expect(401, "GET", "/_matrix/client/v3/account/whoami", nullptr, text(first.at("access_token")));
  // Only the successful refresh counts, not the 404 or the 401.
  EXPECT_EQ(server.token_refreshes(), 1u);

  server.set_legacy_versions(true);
  auto versions = expect(200, "GET", "/_matrix/client/versions").at("versions").as_array();
  // Compares the whole list, so adding or reordering legacy versions breaks this check.
  EXPECT_EQ(versions, (boost::json::array{"r0.6.1", "v1.1", "v1.2"}));
  boost::json::object current_refresh{{"refresh_token", second.at("refresh_token")}};
  expect(404, "POST", "/_matrix/client/v3/refresh", current_refresh);
  boost::json::value third = expect(200, "POST", "/_matrix/client/v1/refresh", current_refresh);
  // Each refresh must hand out a new refresh token along with the access token.
  EXPECT_NE(text(third.at("refresh_token")), text(second.at("refresh_token")));

  // Expiring the refresh token too leaves only a new login.
  server.expire_token(text(third.at("access_token")), true);
  // With both tokens expired, the refresh endpoint refuses as well.
  expect(401, "POST", "/_matrix/client/v1/refresh", boost::json::object{{"refresh_token", third.at("refresh_token")}});
  boost::json::value without = expect(200, "POST", "/_matrix/client/v3/login",
                                      boost::json::object{{"type", "m.login.password"},
                                                          {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                                                          {"password", "pw-alice"}});
  // This login did not ask for a refresh token, unlike the helper at the top.
  EXPECT_FALSE(without.as_object().contains("refresh_token"));
}

// Covers the public profile and both kinds of account data, global and per room.
TEST_F(AccountTest, ProfileAndAccountData) {
  Account alice = register_and_login("alice");
  std::string room = create_room(alice);
  expect(200, "PUT", "/_matrix/client/v3/profile/" + alice.user_id + "/displayname",
         boost::json::object{{"displayname", "Alice A"}}, alice.access_token);
  // Profiles are read without a token.
  EXPECT_EQ(expect(200, "GET", "/_matrix/client/v3/profile/" + alice.user_id).at("displayname"), "Alice A");
  EXPECT_EQ(expect(200, "GET", "/_matrix/client/v3/profile/" + alice.user_id + "/displayname").at("displayname"),
            "Alice A");
  // The new name reaches the rooms the user is in.
  EXPECT_EQ(server.state_event(room, "m.room.member", alice.user_id)->at("content").at("displayname"), "Alice A");
  // A body without the displayname field is refused and not taken as clearing the name.
  expect(400, "PUT", "/_matrix/client/v3/profile/" + alice.user_id + "/displayname", boost::json::object{{"name", "x"}},
         alice.access_token);

  std::string data = "/_matrix/client/v3/user/" + alice.user_id + "/account_data/m.direct";
  // Must come before the PUT: a type that was never stored is a 404 and not an empty object.
  expect(404, "GET", data, nullptr, alice.access_token);
  expect(200, "PUT", data, boost::json::object{{"@bob:localhost", boost::json::array{room}}}, alice.access_token);
  EXPECT_EQ(expect(200, "GET", data, nullptr, alice.access_token).at("@bob:localhost").at(0).as_string(), room);
  // Room data has its own path containing the room id, apart from the global entries above.
  std::string room_data = "/_matrix/client/v3/user/" + alice.user_id + "/rooms/" + room + "/account_data/m.tag";
  expect(200, "PUT", room_data, boost::json::object{{"tags", boost::json::object()}}, alice.access_token);
  EXPECT_TRUE(expect(200, "GET", room_data, nullptr, alice.access_token).as_object().contains("tags"));
}

TEST_F(AccountTest, FiltersAreStoredAndRead) {
  Account alice = register_and_login("alice");
  std::string base = "/_matrix/client/v3/user/" + alice.user_id + "/filter";
  boost::json::object filter{{"room", {{"timeline", {{"limit", 3}}}}}};
  boost::json::value created = expect(200, "POST", base, filter, alice.access_token);
  std::string id(created.at("filter_id").as_string());
  // The filter must come back just as it was uploaded, with no defaults filled in.
  EXPECT_EQ(expect(200, "GET", base + "/" + id, nullptr, alice.access_token), boost::json::value(filter));
  // Only one filter has been stored, so this id cannot exist.
  expect(404, "GET", base + "/99", nullptr, alice.access_token);
  // A limit of the wrong type is refused at upload, before a sync could use the filter.
  expect(400, "POST", base, boost::json::object{{"room", {{"timeline", {{"limit", "x"}}}}}}, alice.access_token);
}

// Deleting takes two steps: a request without auth is answered by a 401 carrying a session, and
// the same request is then repeated with that session and the password.
TEST_F(AccountTest, DeletingDevicesNeedsInteractiveAuth) {
  Account alice = register_and_login("alice", "ONE");
  // Opens a second session directly on the server and yields its access token, used below to check
  // that it stops working.
  auto other = server.login(alice.user_id, "TWO");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(
      expect(200, "GET", "/_matrix/client/v3/devices", nullptr, alice.access_token).at("devices").as_array().size(),
      2u);
  expect(200, "PUT", "/_matrix/client/v3/devices/TWO", boost::json::object{{"display_name", "Phone"}},
         alice.access_token);
  EXPECT_EQ(expect(200, "GET", "/_matrix/client/v3/devices/TWO", nullptr, alice.access_token).at("display_name"),
            "Phone");

  // This 401 is a challenge and does not mean that the access token is bad; alice's token goes on
  // working.
  boost::json::value challenge =
      expect(401, "DELETE", "/_matrix/client/v3/devices/TWO", boost::json::object(), alice.access_token);
  EXPECT_EQ(challenge.at("flows").at(0).at("stages").at(0), "m.login.password");
  EXPECT_TRUE(challenge.as_object().contains("params"));
  std::string session(challenge.at("session").as_string());
  boost::json::object wrong{{"auth",
                             {{"type", "m.login.password"},
                              {"identifier", {{"type", "m.id.user"}, {"user", alice.user_id}}},
                              {"password", "wrong"},
                              {"session", session}}}};
  boost::json::value refused = expect(401, "DELETE", "/_matrix/client/v3/devices/TWO", wrong, alice.access_token);
  EXPECT_EQ(refused.at("errcode"), "M_FORBIDDEN");
  // A wrong password keeps the session open with no stage completed, so the client can try again
  // in it.
  EXPECT_EQ(text(refused.at("session")), session);
  EXPECT_TRUE(refused.at("completed").as_array().empty());
  // Changes the password alone, which shows that it was the only reason for the refusal.
  boost::json::object right = wrong;
  right["auth"].as_object()["password"] = "pw-alice";
  expect(200, "DELETE", "/_matrix/client/v3/devices/TWO", right, alice.access_token);
  EXPECT_EQ(server.devices(alice.user_id), std::vector<std::string>{"ONE"});
  // Removing a device also ends the session that was logged in on it.
  expect(401, "GET", "/_matrix/client/v3/account/whoami", nullptr, *other);
  expect(404, "GET", "/_matrix/client/v3/devices/TWO", nullptr, alice.access_token);

  // Repeats the exchange for the endpoint that takes a list of devices.
  ASSERT_TRUE(server.login(alice.user_id, "THREE").has_value());
  challenge = expect(401, "POST", "/_matrix/client/v3/delete_devices", boost::json::object{{"devices", {"THREE"}}},
                     alice.access_token);
  // Takes the session from the new challenge, since the earlier one went with the first deletion.
  right["auth"].as_object()["session"] = challenge.at("session");
  expect(200, "POST", "/_matrix/client/v3/delete_devices",
         boost::json::object{{"devices", {"THREE"}}, {"auth", right["auth"]}}, alice.access_token);
  // The device making the requests must be the one left after both deletions.
  EXPECT_EQ(server.devices(alice.user_id), std::vector<std::string>{"ONE"});
}

// Deactivation uses the same challenge as device deletion, then must take away rooms, tokens and
// login.
TEST_F(AccountTest, DeactivationNeedsAuthAndEndsTheAccount) {
  Account alice = register_and_login("alice");
  // Gives the account a room to leave, without which the joined_rooms check would prove nothing.
  std::string room = create_room(alice);
  boost::json::value challenge =
      expect(401, "POST", "/_matrix/client/v3/account/deactivate", boost::json::object(), alice.access_token);
  boost::json::object auth{{"type", "m.login.password"},
                           {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                           {"password", "pw-alice"},
                           {"session", challenge.at("session")}};
  expect(200, "POST", "/_matrix/client/v3/account/deactivate", boost::json::object{{"auth", auth}}, alice.access_token);
  EXPECT_TRUE(server.joined_rooms(alice.user_id).empty());
  expect(401, "GET", "/_matrix/client/v3/account/whoami", nullptr, alice.access_token);
  boost::json::value login =
      expect(403, "POST", "/_matrix/client/v3/login",
             boost::json::object{{"type", "m.login.password"}, {"user", "alice"}, {"password", "pw-alice"}});
  // The password is correct here, so the distinct errcode shows that the account is closed and not
  // that the login was mistyped.
  EXPECT_EQ(login.at("errcode"), "M_USER_DEACTIVATED");
}

// The same empty body that brought a challenge in the test above must now deactivate the account
// at once.
TEST_F(AccountTest, DeactivationWithoutAuthWhereTheServerIsSoSet) {
  Account alice = register_and_login("alice");
  // Changes a setting on the running server, so it has to come before the request.
  server.set_deactivate_without_auth(true);
  expect(200, "POST", "/_matrix/client/v3/account/deactivate", boost::json::object(), alice.access_token);
  expect(401, "GET", "/_matrix/client/v3/account/whoami", nullptr, alice.access_token);
}

}  // namespace
}  // namespace zirk::homeserver::test
