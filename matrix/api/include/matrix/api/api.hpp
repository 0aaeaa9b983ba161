#pragma once

// Typed client-server API requests. Each call goes through MatrixHttp (retries, token refresh, typed errors) and
// reads the answer strictly: a body of the wrong shape is an Error naming the field, never a half-filled value.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "matrix/http/matrix_http.hpp"
#include "matrix/sync/response.hpp"

namespace zirk::matrix::api {

using http::MatrixHttp;
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

struct Versions {
  std::vector<std::string> versions;
  std::map<std::string, bool> unstable_features;

  bool supports(std::string_view version) const;
  // Whether some "vX.Y" listed is Matrix `major`.`minor` or later.
  bool at_least(int major, int minor) const;
  // Authenticated media (/_matrix/client/v1/media) arrived with Matrix 1.11.
  bool supports_authenticated_media() const;
  // Where tokens are refreshed: /_matrix/client/v3/refresh since Matrix 1.3, /_matrix/client/v1/refresh on servers
  // from before.
  std::string refresh_path() const;
};
Task<Versions> get_versions(MatrixHttp& http);

struct PasswordLogin {
  std::string user;  // a Matrix ID or a localpart, sent unchanged as an m.id.user identifier
  std::string password;
  std::optional<std::string> device_id;
  std::optional<std::string> initial_device_display_name;
  // Tells the server the client can refresh tokens; a server that cannot ignores it and issues none.
  bool refresh_token = false;
};
struct LoginResponse {
  std::string user_id;
  std::string device_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
};
Task<LoginResponse> login_password(MatrixHttp& http, PasswordLogin login);

boost::asio::awaitable<Status> logout(MatrixHttp& http);

struct WhoAmI {
  std::string user_id;
  std::optional<std::string> device_id;
  bool is_guest = false;
};
Task<WhoAmI> whoami(MatrixHttp& http);

struct SyncRequest {
  std::optional<std::string> filter;  // a filter id or inline filter JSON
  std::optional<std::string> since;
  std::chrono::milliseconds timeout{0};  // the long-poll time the server may hold the request
  bool full_state = false;
  std::optional<std::string> set_presence;
};
// `transport_timeout` is added to the long-poll time for the whole request.
Task<sync::Response> sync(MatrixHttp& http, SyncRequest request, std::chrono::milliseconds transport_timeout);

struct Profile {
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
};
Task<Profile> get_profile(MatrixHttp& http, std::string user_id);
Task<std::optional<std::string>> get_avatar_url(MatrixHttp& http, std::string user_id);
boost::asio::awaitable<Status> set_display_name(MatrixHttp& http, std::string user_id, std::string display_name);
boost::asio::awaitable<Status> set_avatar_url(MatrixHttp& http, std::string user_id, std::string avatar_url);

struct Device {
  std::string device_id;
  std::optional<std::string> display_name;
  std::optional<std::string> last_seen_ip;
  std::optional<std::int64_t> last_seen_ts;
};
Task<std::vector<Device>> get_devices(MatrixHttp& http);
Task<Device> get_device(MatrixHttp& http, std::string device_id);
// Without `auth` a server that wants user-interactive authentication answers 401: the Error's MatrixCause carries
// the flows and session in `uia_json`; call again with an auth object such as `password_auth`.
boost::asio::awaitable<Status> delete_device(MatrixHttp& http, std::string device_id,
                                             std::optional<boost::json::object> auth);
// `session` is left out when none is given.
boost::json::object password_auth(std::optional<std::string_view> session, std::string_view user_id,
                                  std::string_view password);
// When the error is the server's request for user-interactive authentication: the session it gave, if any.
struct AuthChallenge {
  std::optional<std::string> session;
};
std::optional<AuthChallenge> auth_challenge(const Error& error);

// None when the account has no data of that type (M_NOT_FOUND).
Task<std::optional<boost::json::object>> get_account_data(MatrixHttp& http, std::string user_id, std::string type);
boost::asio::awaitable<Status> set_account_data(MatrixHttp& http, std::string user_id, std::string type,
                                                boost::json::object content);

// The content of a state event; none when the room has no such state (M_NOT_FOUND).
Task<std::optional<boost::json::object>> get_state_event(MatrixHttp& http, std::string room_id, std::string type,
                                                         std::string state_key);
// Returns the new event's ID.
Task<std::string> put_state_event(MatrixHttp& http, std::string room_id, std::string type, std::string state_key,
                                  boost::json::object content);

struct JoinedMember {
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
};
Task<std::map<std::string, JoinedMember>> get_joined_members(MatrixHttp& http, std::string room_id);
// The room's m.room.member events, optionally only those of one membership ("join", "invite", ...).
Task<std::vector<sync::Event>> get_members(MatrixHttp& http, std::string room_id,
                                           std::optional<std::string> membership);

struct OpenIdToken {
  std::string access_token;
  std::string token_type;
  std::string matrix_server_name;
  std::int64_t expires_in = 0;
};
Task<OpenIdToken> request_openid_token(MatrixHttp& http, std::string user_id);

// Needs user-interactive authentication: see delete_device.
boost::asio::awaitable<Status> deactivate_account(MatrixHttp& http, std::optional<boost::json::object> auth,
                                                  bool erase);

}  // namespace zirk::matrix::api
