/*
 * Drives the homeserver over HTTP to check media upload and download, and then push rules, OpenID
 * tokens and the walk through a space's rooms. Calls to `expect` name the wanted status first and
 * hand back the parsed reply, while the media test talks through a raw client because it must send
 * and compare plain bytes. In both tests early requests feed later ones: the upload yields the id
 * used in the download paths, and the rooms must exist and be linked before the hierarchy is read.
 */
#include "fixture.hpp"

namespace zirk::homeserver::test {
namespace {

using MediaTest = HomeserverTest;

TEST_F(MediaTest, UploadsAndServesOnBothApis) {
  Account alice = register_and_login("alice");
  HttpClient client(server.port());
  // The length is passed because the data holds a NUL right after the eight-byte PNG signature;
  // without it the string would end there.
  std::string bytes("\x89PNG\r\n\x1a\n\0\x01binary", 16);
  auto uploaded =
      client.request("POST", "/_matrix/media/v3/upload?filename=cat.png", bytes, alice.access_token, "image/png");
  ASSERT_TRUE(uploaded.has_value());
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  std::string uri = text(uploaded->json.at("content_uri"));
  ASSERT_TRUE(uri.starts_with("mxc://localhost/"));
  // The assertion above guards this cut, since `substr` throws if the start lies past the end of
  // the string.
  std::string id = uri.substr(std::string("mxc://localhost/").size());

  struct Case {
    const char* name;
    std::string path;
    std::string token;
    int status;
  };
  // An empty token means a request without login. The old paths must serve such a request, while
  // the same download under `client/v1` must answer 401. The id alone is not enough either: a
  // valid id under another server name gives 404.
  std::vector<Case> cases = {
      {"old download", "/_matrix/media/v3/download/localhost/" + id, "", 200},
      {"old download with name", "/_matrix/media/v3/download/localhost/" + id + "/other.png", "", 200},
      {"old thumbnail", "/_matrix/media/v3/thumbnail/localhost/" + id + "?width=32&height=32&method=scale", "", 200},
      {"authenticated download", "/_matrix/client/v1/media/download/localhost/" + id, alice.access_token, 200},
      {"authenticated thumbnail", "/_matrix/client/v1/media/thumbnail/localhost/" + id + "?width=32&height=32",
       alice.access_token, 200},
      {"authenticated without token", "/_matrix/client/v1/media/download/localhost/" + id, "", 401},
      {"unknown media", "/_matrix/media/v3/download/localhost/nothing", "", 404},
      {"other server", "/_matrix/media/v3/download/elsewhere/" + id, "", 404},
      {"thumbnail without size", "/_matrix/media/v3/thumbnail/localhost/" + id, "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = client.request("GET", c.path, {}, c.token);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    // Thumbnails go through the same comparison as downloads, so the server is expected to return
    // the uploaded bytes unscaled even for 32x32.
    if (c.status == 200) {
      EXPECT_EQ(reply->body, bytes);
      EXPECT_EQ(reply->content_type, "image/png");
    }
  }
  expect(401, "POST", "/_matrix/media/v3/upload", nullptr);
  EXPECT_GT(
      expect(200, "GET", "/_matrix/client/v1/media/config", nullptr, alice.access_token).at("m.upload.size").as_int64(),
      0);
}

TEST_F(MediaTest, PushRulesOpenIdAndSpaceHierarchy) {
  Account alice = register_and_login("alice");
  Account bob = register_and_login("bob");
  boost::json::value rules = expect(200, "GET", "/_matrix/client/v3/pushrules/", nullptr, alice.access_token);
  // The rule is found by position, so a rule added ahead of it in the override list breaks this
  // check.
  const boost::json::value& mention = rules.at("global").at("override").at(4);
  EXPECT_EQ(mention.at("rule_id"), ".m.rule.is_user_mention");
  EXPECT_EQ(text(mention.at("conditions").at(0).at("value")), alice.user_id);
  EXPECT_EQ(rules.at("global").at("underride").as_array().size(), 5u);
  bool in_sync = false;
  boost::json::value initial = sync(alice);
  for (const auto& event : initial.at("account_data").at("events").as_array()) {
    in_sync = in_sync || event.at("type") == "m.push_rules";
  }
  EXPECT_TRUE(in_sync);

  boost::json::value token = expect(200, "POST", "/_matrix/client/v3/user/" + alice.user_id + "/openid/request_token",
                                    boost::json::object(), alice.access_token);
  EXPECT_EQ(token.at("token_type"), "Bearer");
  EXPECT_EQ(token.at("matrix_server_name"), "localhost");
  // The token belongs to Alice but the path names Bob, so being logged in is not enough.
  expect(403, "POST", "/_matrix/client/v3/user/" + bob.user_id + "/openid/request_token", boost::json::object(),
         alice.access_token);

  std::string space = create_room(
      alice,
      boost::json::object{{"name", "Guild"}, {"preset", "public_chat"}, {"creation_content", {{"type", "m.space"}}}});
  std::string general = create_room(alice, boost::json::object{{"name", "general"}, {"preset", "public_chat"}});
  std::string secret = create_room(alice, boost::json::object{{"name", "secret"}});
  // Each child is linked from both ends, and the flag differs so that the `suggested_only` request
  // below has something to drop.
  for (const auto& [child, suggested] : {std::pair{general, true}, std::pair{secret, false}}) {
    expect(200, "PUT", "/_matrix/client/v3/rooms/" + space + "/state/m.space.child/" + child,
           boost::json::object{{"via", {"localhost"}}, {"suggested", suggested}}, alice.access_token);
    expect(200, "PUT", "/_matrix/client/v3/rooms/" + child + "/state/m.space.parent/" + space,
           boost::json::object{{"via", {"localhost"}}, {"canonical", true}}, alice.access_token);
  }
  boost::json::value tree =
      expect(200, "GET", "/_matrix/client/v1/rooms/" + space + "/hierarchy", nullptr, alice.access_token);
  // The space itself comes first, followed by its two children, which makes 3.
  ASSERT_EQ(tree.at("rooms").as_array().size(), 3u);
  EXPECT_EQ(tree.at("rooms").at(0).at("room_type"), "m.space");
  EXPECT_EQ(tree.at("rooms").at(0).at("children_state").as_array().size(), 2u);
  // Bob sees the public child but not the invite-only one.
  boost::json::value bobs =
      expect(200, "GET", "/_matrix/client/v1/rooms/" + space + "/hierarchy", nullptr, bob.access_token);
  ASSERT_EQ(bobs.at("rooms").as_array().size(), 2u);
  EXPECT_EQ(text(bobs.at("rooms").at(1).at("room_id")), general);
  boost::json::value page =
      expect(200, "GET", "/_matrix/client/v1/rooms/" + space + "/hierarchy?limit=1", nullptr, alice.access_token);
  // With a limit of 1 the page ends after the space, and `next_batch` tells where to go on.
  EXPECT_EQ(page.at("rooms").as_array().size(), 1u);
  EXPECT_EQ(page.at("next_batch"), "1");
  boost::json::value suggested = expect(
      200, "GET", "/_matrix/client/v1/rooms/" + space + "/hierarchy?suggested_only=true", nullptr, alice.access_token);
  // The space stays in the list and `secret` drops out, so 3 becomes 2.
  EXPECT_EQ(suggested.at("rooms").as_array().size(), 2u);
  expect(403, "GET", "/_matrix/client/v1/rooms/" + secret + "/hierarchy", nullptr, bob.access_token);
}

}  // namespace
}  // namespace zirk::homeserver::test
