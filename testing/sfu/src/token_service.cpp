#include "token_service.hpp"

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/url/url.hpp>

#include "access_token.hpp"
#include "base/json.hpp"
#include "base/url.hpp"

namespace zirk::sfu {

namespace {

constexpr auto userinfo_timeout = std::chrono::seconds(10);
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

Result<TokenRequest> read_request(const std::string& body) {
  auto value = json::parse(body, {.reject_duplicate_keys = true});
  if (!value) return std::move(value).error();
  auto object = json::as_object(*value, "");
  if (!object) return std::move(object).error();
  auto room = json::get_string(*object, "room");
  if (!room) return std::move(room).error();
  auto openid = json::get_object(*object, "openid_token");
  if (!openid) return std::move(openid).error();
  auto access_token = json::get_string(*openid, "access_token");
  if (!access_token) return std::move(access_token).error();
  auto server_name = json::get_string(*openid, "matrix_server_name");
  if (!server_name) return std::move(server_name).error();
  auto device_id = json::get_string(*object, "device_id");
  if (!device_id) return std::move(device_id).error();
  if (room->empty() || access_token->empty() || device_id->empty())
    return Error("room, access_token and device_id must not be empty");
  return TokenRequest{std::string(*room), std::string(*access_token), std::string(*server_name),
                      std::string(*device_id)};
}

// The Matrix user the homeserver says the OpenID token belongs to.
boost::asio::awaitable<Result<std::string>> token_owner(const SfuOptions& options, const matrix::http::Client& http,
                                                        const TokenRequest& request) {
  auto target = url::parse_http(options.homeserver_url);
  if (!target) co_return std::move(target).error();
  target->set_path("/_matrix/federation/v1/openid/userinfo");
  target->params().append({"access_token", request.access_token});
  matrix::http::Request userinfo;
  userinfo.url = std::string(target->buffer());
  userinfo.timeout = userinfo_timeout;
  userinfo.max_body_bytes = 64 * 1024;
  auto response = co_await http.send(std::move(userinfo));
  if (!response) co_return std::move(response).error();
  if (response->status != 200) co_return Error(fmt::format("the homeserver refused the token ({})", response->status));
  auto value = json::parse(response->body);
  if (!value) co_return std::move(value).error();
  auto object = json::as_object(*value, "");
  if (!object) co_return std::move(object).error();
  auto sub = json::get_string(*object, "sub");
  if (!sub) co_return std::move(sub).error();
  co_return std::string(*sub);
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
  const auto colon = owner->find(':');
  if (!owner->starts_with('@') || colon == std::string::npos || owner->substr(colon + 1) != request->server_name) {
    co_return refuse(401, "M_UNAUTHORIZED", "the OpenID token belongs to a user of another server");
  }
  AccessGrant grant{*owner + ":" + request->device_id, *owner, request->room};
  const std::string jwt = mint_access_token(options.api_key, options.api_secret, grant, call_token_lifetime, unix_s());
  co_return HttpReply{200, boost::json::serialize(boost::json::object{{"url", ws_url}, {"jwt", jwt}})};
}

}  // namespace zirk::sfu
