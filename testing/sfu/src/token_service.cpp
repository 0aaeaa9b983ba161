/*
 * Exchanges a Matrix OpenID token for a LiveKit access token. `issue_call_token` parses the
 * request, checks the claimed server name, asks the configured homeserver who owns the token, and
 * signs a grant for that user, device and room. Each step runs only if the one before it
 * succeeded, and a failure becomes a JSON error with its own status. Nothing is stored between
 * requests.
 */
#include "token_service.hpp"

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/url/url.hpp>

#include "access_token.hpp"
#include "base/json.hpp"
#include "base/try.hpp"
#include "base/url.hpp"

namespace zirk::sfu {

namespace {

constexpr auto userinfo_timeout = std::chrono::seconds(10);
// 21600 seconds. The server checks the token when a connection is made, so this limits how long it
// can be used to connect or resume, not how long a call lasts.
constexpr auto call_token_lifetime = std::chrono::hours(6);

HttpReply refuse(int status, std::string_view errcode, std::string_view message) {
  return {status, boost::json::serialize(boost::json::object{{"errcode", errcode}, {"error", message}})};
}

std::int64_t unix_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct TokenRequest {
  std::string room;
  std::string access_token;
  std::string server_name;
  std::string device_id;
};

// A repeated key is an error, so no field can have two readings. An empty server name passes here
// and is left to the comparison in `issue_call_token`.
Result<TokenRequest> read_request(const std::string& body) {
  auto value = ZIRK_TRY(json::parse(body, {.reject_duplicate_keys = true}));
  auto object = ZIRK_TRY(json::as_object(value, ""));
  auto room = ZIRK_TRY(json::get_string(object, "room"));
  auto openid = ZIRK_TRY(json::get_object(object, "openid_token"));
  auto access_token = ZIRK_TRY(json::get_string(openid, "access_token"));
  auto server_name = ZIRK_TRY(json::get_string(openid, "matrix_server_name"));
  auto device_id = ZIRK_TRY(json::get_string(object, "device_id"));
  if (room.empty() || access_token.empty() || device_id.empty())
    return Error("room, access_token and device_id must not be empty");
  // The fields are copied into strings because the parsed document ends with this function.
  return TokenRequest{std::string(room), std::string(access_token), std::string(server_name), std::string(device_id)};
}

// The Matrix user the homeserver says the OpenID token belongs to.
boost::asio::awaitable<Result<std::string>> token_owner(const SfuOptions& options, const matrix::http::Client& http,
                                                        const TokenRequest& request) {
  ZIRK_CO_TRY(auto target, url::parse_http(options.homeserver_url));
  // Replaces whatever path the configured URL had.
  target.set_path("/_matrix/federation/v1/openid/userinfo");
  target.params().append({"access_token", request.access_token});
  matrix::http::Request userinfo;
  userinfo.url = std::string(target.buffer());
  userinfo.timeout = userinfo_timeout;
  userinfo.max_body_bytes = 64 * 1024;
  ZIRK_CO_TRY(auto response, co_await http.send(std::move(userinfo)));
  if (response.status != 200) co_return Error(fmt::format("the homeserver refused the token ({})", response.status));
  ZIRK_CO_TRY(auto value, json::parse(response.body));
  ZIRK_CO_TRY(auto object, json::as_object(value, ""));
  ZIRK_CO_TRY(auto sub, json::get_string(object, "sub"));
  co_return std::string(sub);
}

}  // namespace

boost::asio::awaitable<HttpReply> issue_call_token(const SfuOptions& options, const matrix::http::Client& http,
                                                   std::string body, std::string ws_url) {
  auto request = read_request(body);
  if (!request) co_return refuse(400, "M_BAD_JSON", request.error().chain_text());
  // Only the one homeserver this service trusts may vouch for users; its name must be the one the token claims.
  if (options.homeserver_url.empty() || request->server_name != options.homeserver_name) {
    co_return refuse(403, "M_FORBIDDEN", "this call service does not serve that homeserver");
  }
  auto owner = co_await token_owner(options, http, *request);
  if (!owner) co_return refuse(401, "M_UNAUTHORIZED", owner.error().chain_text());
  // The first colon ends the local part: in "@alice:localhost" it is at 6 and the rest is
  // "localhost". A server name with a port keeps its own colon.
  const auto colon = owner->find(':');
  if (!owner->starts_with('@') || colon == std::string::npos || owner->substr(colon + 1) != request->server_name) {
    co_return refuse(401, "M_UNAUTHORIZED", "the OpenID token belongs to a user of another server");
  }
  // The device is part of the identity, as in "@alice:localhost:PHONE", so one user can be in a
  // room from two devices without the newer pushing out the older. The display name is the bare
  // user id.
  AccessGrant grant{*owner + ":" + request->device_id, *owner, request->room};
  const std::string jwt = mint_access_token(options.api_key, options.api_secret, grant, call_token_lifetime, unix_s());
  co_return HttpReply{200, boost::json::serialize(boost::json::object{{"url", ws_url}, {"jwt", jwt}})};
}

}  // namespace zirk::sfu
