/*
 * Turns typed calls into Matrix client-server requests and turns the JSON answers back into typed
 * values. A call builds a MatrixRequest, awaits it through the caller's MatrixHttp, then checks
 * the body field by field, so the first bad field fails the call unless a comment says otherwise.
 * Nothing is kept here between calls; login results go back to the caller. Lookups of things that
 * may not exist turn M_NOT_FOUND into an empty optional and pass other errors on. Requests that
 * need user-interactive authentication take two rounds: the first failure is read by
 * auth_challenge, and its session goes into the auth object of the second call.
 */
#include "matrix/api/api.hpp"

#include <algorithm>
#include <utility>

#include "base/json.hpp"
#include "base/try.hpp"

namespace zirk::matrix::api {

namespace {

using http::client_path;
using http::MatrixRequest;
using http::Method;
using http::path_segment;
using http::room_path;

// Reads an optional string field that servers also send as null.
Result<std::optional<std::string>> optional_string(const json::ObjectRef& object, std::string_view key) {
  // A missing key and an explicit null both give none, while a value of another type, such as a
  // number, is an error carrying the key's path.
  const auto* found = object.object().if_contains(key);
  if (found == nullptr || found->is_null()) return std::optional<std::string>();
  auto text = ZIRK_TRY(json::as_string(*found, object.path_of(key)));
  return std::optional<std::string>(std::string(text));
}

// The empty path makes the body the root for the paths that later field errors report.
Result<json::ObjectRef> body_object(const boost::json::value& body) {
  return json::as_object(body, "");
}

// Goes by the Matrix error code alone. An error without a Matrix cause, for which `matrix` is
// empty, must be tested first and never counts as not found.
bool is_not_found(const Error& error) {
  return error.matrix && error.matrix->errcode == "M_NOT_FOUND";
}

// Shared by the device list and the single-device request. Errors use the path held in `object`,
// so a bad entry in a list can be told from its neighbours. Only `device_id` is required.
Result<Device> read_device(const json::ObjectRef& object) {
  Device device;
  auto id = ZIRK_TRY(json::get_string(object, "device_id"));
  device.device_id = id;
  auto name = ZIRK_TRY(optional_string(object, "display_name"));
  device.display_name = std::move(name);
  auto ip = ZIRK_TRY(optional_string(object, "last_seen_ip"));
  device.last_seen_ip = std::move(ip);
  // Read by hand so that null counts as absent, as for the optional strings above. A present value
  // must be an integer of zero or more.
  const auto* ts = object.object().if_contains("last_seen_ts");
  if (ts != nullptr && !ts->is_null()) {
    auto value = ZIRK_TRY(json::as_int64(*ts, object.path_of("last_seen_ts")));
    if (value < 0) return Error(object.path_of("last_seen_ts") + ": negative timestamp");
    device.last_seen_ts = value;
  }
  return device;
}

}  // namespace

// Compares the whole text, so "v1.1" does not match a listed "v1.11". Use at_least for an
// ordering.
bool Versions::supports(std::string_view version) const {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

// Compares the parts as numbers, because as text "v1.11" would sort before "v1.3". An entry of
// another form, such as "r0.6.1", is skipped without failing, and one sufficient entry is enough.
bool Versions::at_least(int wanted_major, int wanted_minor) const {
  for (const auto& version : versions) {
    // "vX.Y" with at most four digits in each part.
    if (version.size() < 4 || version[0] != 'v') continue;
    // For "v1.11" the dot is at index 2, giving major "1" and minor "11". For "v.11" it is at
    // index 1, which gives an empty major that is rejected below.
    const auto dot = version.find('.');
    if (dot == std::string::npos) continue;
    const std::string major = version.substr(1, dot - 1);
    const std::string minor = version.substr(dot + 1);
    // Together with the digit check this keeps std::stoi from throwing: its input is never empty,
    // never non-numeric and at most 9999. For "v1.2.3" the minor part is "2.3", which the digit
    // check refuses.
    if (major.empty() || minor.empty() || major.size() > 4 || minor.size() > 4) continue;
    auto digits = [](const std::string& text) {
      return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(major) || !digits(minor)) continue;
    // A higher major version wins whatever its minor: "v2.0" satisfies 1.11, and "v1.11" satisfies
    // 1.3 because 11 >= 3.
    if (std::stoi(major) > wanted_major || (std::stoi(major) == wanted_major && std::stoi(minor) >= wanted_minor))
      return true;
  }
  // Also the answer for an empty list, so a default Versions counts as older than everything asked
  // about.
  return false;
}

// Goes by the listed versions only; `unstable_features` is not consulted.
bool Versions::supports_authenticated_media() const {
  return at_least(1, 11);
}

// When no listed version can be read, the older v1 path is chosen.
std::string Versions::refresh_path() const {
  return at_least(1, 3) ? "/_matrix/client/v3/refresh" : "/_matrix/client/v1/refresh";
}

// Sent without authentication, so it can be called before there is a login.
Task<Versions> get_versions(MatrixHttp& http) {
  MatrixRequest request{.path = "/_matrix/client/versions", .authenticated = false};
  ZIRK_CO_TRY_CONTEXT(auto body, "reading the server's versions", co_await http.request(std::move(request)));
  // The parsing sits in a plain lambda because ZIRK_TRY leaves the enclosing function with an
  // ordinary return, which a coroutine may not contain. It also lets one context call cover every
  // failure inside. The other readers below follow the same pattern. Capturing by reference is
  // fine as the lambda runs before the coroutine ends.
  auto read = [&]() -> Result<Versions> {
    auto object = ZIRK_TRY(body_object(body));
    Versions versions;
    auto list = ZIRK_TRY(json::get_array(object, "versions"));
    // Strict, unlike the feature flags below: a single entry that is not a string fails the whole
    // answer.
    for (std::size_t i = 0; i < list.array().size(); ++i) {
      auto version = ZIRK_TRY(json::as_string(list.array()[i], list.path_of(i)));
      versions.versions.emplace_back(version);
    }
    auto features = ZIRK_TRY(json::get_optional_object(object, "unstable_features"));
    if (features) {
      // A feature flag of another type says nothing: it is left out rather than failing the whole answer.
      for (const auto& [name, flag] : features->object())
        if (flag.is_bool()) versions.unstable_features.emplace(std::string(name), flag.get_bool());
    }
    return versions;
  };
  co_return read().context("reading the server's versions");
}

// Sent without authentication, since this request is what obtains the access token. The tokens are
// only returned; storing them and using them for later requests is up to the caller.
Task<LoginResponse> login_password(MatrixHttp& http, PasswordLogin login) {
  boost::json::object body{
      {"type", "m.login.password"},
      {"identifier", boost::json::object{{"type", "m.id.user"}, {"user", login.user}}},
      {"password", login.password},
  };
  // Optional members are left out rather than sent as null or false.
  if (login.device_id) body["device_id"] = *login.device_id;
  if (login.initial_device_display_name) body["initial_device_display_name"] = *login.initial_device_display_name;
  if (login.refresh_token) body["refresh_token"] = true;
  MatrixRequest request{
      .method = Method::post, .path = client_path("/login"), .body = std::move(body), .authenticated = false};
  ZIRK_CO_TRY(auto answer, co_await http.request(std::move(request)));
  auto read = [&]() -> Result<LoginResponse> {
    auto object = ZIRK_TRY(body_object(answer));
    LoginResponse response;
    auto user_id = ZIRK_TRY(json::get_string(object, "user_id"));
    auto device_id = ZIRK_TRY(json::get_string(object, "device_id"));
    auto token = ZIRK_TRY(json::get_string(object, "access_token"));
    auto refresh = ZIRK_TRY(optional_string(object, "refresh_token"));
    // get_string only proves that the fields are there and are strings, so empty values have to be
    // refused separately before they can pass for a usable login.
    if (user_id.empty() || device_id.empty() || token.empty())
      return Error("the server answered an empty user ID, device ID or access token");
    response.user_id = user_id;
    response.device_id = device_id;
    response.access_token = token;
    response.refresh_token = std::move(refresh);
    return response;
  };
  co_return read().context("reading the login response");
}

// Posts an empty JSON object. A successful request is enough; the content of the answer is not
// looked at.
boost::asio::awaitable<Status> logout(MatrixHttp& http) {
  MatrixRequest request{.method = Method::post, .path = client_path("/logout"), .body = boost::json::object{}};
  ZIRK_CO_TRY_STATUS(co_await http.request(std::move(request)));
  co_return Status{};
}

Task<WhoAmI> whoami(MatrixHttp& http) {
  MatrixRequest request{.path = client_path("/account/whoami")};
  ZIRK_CO_TRY(auto answer, co_await http.request(std::move(request)));
  auto read = [&]() -> Result<WhoAmI> {
    auto object = ZIRK_TRY(body_object(answer));
    WhoAmI who;
    auto user_id = ZIRK_TRY(json::get_string(object, "user_id"));
    who.user_id = user_id;
    // The device ID may be missing or null, and a missing `is_guest` counts as false.
    auto device_id = ZIRK_TRY(optional_string(object, "device_id"));
    who.device_id = std::move(device_id);
    auto guest = ZIRK_TRY(json::get_optional_bool(object, "is_guest"));
    who.is_guest = guest.value_or(false);
    return who;
  };
  co_return read().context("reading the whoami response");
}

// The transport deadline has to be longer than the time the server may hold the request, or a
// quiet long poll would be cut off just as its answer is due. With a 30 s poll and a 10 s
// transport timeout, the server is told 30000 and the request may take 40 s.
Task<sync::Response> sync(MatrixHttp& http, SyncRequest sync_request, std::chrono::milliseconds transport_timeout) {
  MatrixRequest request{.path = client_path("/sync"), .timeout = sync_request.timeout + transport_timeout};
  // Sent even when zero, which asks the server to answer at once. The count is in milliseconds,
  // the unit the query parameter uses.
  request.query.emplace_back("timeout", std::to_string(sync_request.timeout.count()));
  if (sync_request.filter) request.query.emplace_back("filter", *sync_request.filter);
  if (sync_request.since) request.query.emplace_back("since", *sync_request.since);
  if (sync_request.full_state) request.query.emplace_back("full_state", "true");
  if (sync_request.set_presence) request.query.emplace_back("set_presence", *sync_request.set_presence);
  ZIRK_CO_TRY(auto answer, co_await http.request(std::move(request)));
  // The document is moved into the sync parser, which takes over all checking of the body.
  co_return sync::parse_document(std::move(answer));
}

// `user_id` is taken by value so that it lives in the coroutine frame and is still valid for the
// error context after the request has suspended.
Task<Profile> get_profile(MatrixHttp& http, std::string user_id) {
  MatrixRequest request{.path = client_path("/profile/") + path_segment(user_id)};
  ZIRK_CO_TRY(auto answer, co_await http.request(std::move(request)));
  auto read = [&]() -> Result<Profile> {
    auto object = ZIRK_TRY(body_object(answer));
    Profile profile;
    // The profile key is "displayname" without an underscore, unlike "display_name" in device and
    // joined-member answers.
    auto name = ZIRK_TRY(optional_string(object, "displayname"));
    auto avatar = ZIRK_TRY(optional_string(object, "avatar_url"));
    profile.display_name = std::move(name);
    profile.avatar_url = std::move(avatar);
    return profile;
  };
  co_return read().context("reading the profile of " + user_id);
}

Task<std::optional<std::string>> get_avatar_url(MatrixHttp& http, std::string user_id) {
  MatrixRequest request{.path = client_path("/profile/") + path_segment(user_id) + "/avatar_url"};
  // The result is kept instead of being unwrapped by ZIRK_CO_TRY, because the error has to be
  // examined first. None therefore covers three cases: M_NOT_FOUND, a missing field and a null
  // field.
  auto answer = co_await http.request(std::move(request));
  if (!answer) {
    if (is_not_found(answer.error())) co_return std::optional<std::string>();
    co_return std::move(answer).error();
  }
  ZIRK_CO_TRY_CONTEXT(auto object, "reading the avatar URL of " + user_id, body_object(*answer));
  co_return optional_string(object, "avatar_url").context("reading the avatar URL of " + user_id);
}

namespace {

// `field` names both the last path segment and the single key of the body, so it is copied into
// each and the two must stay equal. `user_id` is a reference held across a suspension; this works
// because both callers await the call directly while their own copy is alive.
boost::asio::awaitable<Status> put_profile_field(MatrixHttp& http, const std::string& user_id, std::string field,
                                                 std::string value) {
  MatrixRequest request{.method = Method::put,
                        .path = client_path("/profile/") + path_segment(user_id) + "/" + field,
                        .body = boost::json::object{{field, value}}};
  ZIRK_CO_TRY_STATUS(co_await http.request(std::move(request)));
  co_return Status{};
}

}  // namespace

boost::asio::awaitable<Status> set_display_name(MatrixHttp& http, std::string user_id, std::string display_name) {
  co_return co_await put_profile_field(http, user_id, "displayname", std::move(display_name));
}

boost::asio::awaitable<Status> set_avatar_url(MatrixHttp& http, std::string user_id, std::string avatar_url) {
  co_return co_await put_profile_field(http, user_id, "avatar_url", std::move(avatar_url));
}

Task<std::vector<Device>> get_devices(MatrixHttp& http) {
  MatrixRequest request{.path = client_path("/devices")};
  ZIRK_CO_TRY(auto answer, co_await http.request(std::move(request)));
  auto read = [&]() -> Result<std::vector<Device>> {
    auto object = ZIRK_TRY(body_object(answer));
    auto list = ZIRK_TRY(json::get_array(object, "devices"));
    std::vector<Device> devices;
    // One malformed device fails the whole list, so callers never get a shortened list without
    // knowing it.
    for (std::size_t i = 0; i < list.array().size(); ++i) {
      auto entry = ZIRK_TRY(json::as_object(list.array()[i], list.path_of(i)));
      auto device = ZIRK_TRY(read_device(entry));
      devices.push_back(std::move(device));
    }
    return devices;
  };
  co_return read().context("reading the device list");
}

Task<Device> get_device(MatrixHttp& http, std::string device_id) {
  MatrixRequest request{.path = client_path("/devices/") + path_segment(device_id)};
  ZIRK_CO_TRY(auto answer, co_await http.request(std::move(request)));
  // Here the body is the device object itself, with no wrapping field.
  ZIRK_CO_TRY_CONTEXT(auto object, "reading device " + device_id, body_object(answer));
  co_return read_device(object).context("reading device " + device_id);
}

boost::asio::awaitable<Status> delete_device(MatrixHttp& http, std::string device_id,
                                             std::optional<boost::json::object> auth) {
  // Without `auth` the body is an empty object. The usual sequence is a first call without it,
  // auth_challenge on the error, password_auth with the session found there, then a second call
  // with the result.
  boost::json::object body;
  if (auth) body["auth"] = std::move(*auth);
  MatrixRequest request{
      .method = Method::delete_, .path = client_path("/devices/") + path_segment(device_id), .body = std::move(body)};
  ZIRK_CO_TRY_STATUS(co_await http.request(std::move(request)));
  co_return Status{};
}

boost::json::object password_auth(std::optional<std::string_view> session, std::string_view user_id,
                                  std::string_view password) {
  boost::json::object auth{
      {"type", "m.login.password"},
      {"identifier", boost::json::object{{"type", "m.id.user"}, {"user", user_id}}},
      {"password", password},
  };
  // The session ties this attempt to the challenge the server gave. The JSON object holds its own
  // copies of the text, so the views need not outlive the call.
  if (session) auth["session"] = *session;
  return auth;
}

// The two levels of optional differ in meaning: nullopt says the error is no authentication
// request at all, while a challenge with an empty session says it is one that named no session.
std::optional<AuthChallenge> auth_challenge(const Error& error) {
  if (!error.matrix || error.matrix->uia_json.empty()) return std::nullopt;
  AuthChallenge challenge;
  // Text that does not parse, is not an object or has a non-string session still yields a
  // challenge, just without a session. `object` and `session` point into `body`, which has to stay
  // alive until the string is copied.
  auto body = json::parse(error.matrix->uia_json);
  const auto* object = body ? body->if_object() : nullptr;
  const auto* session = object ? object->if_contains("session") : nullptr;
  if (session && session->is_string()) challenge.session = std::string(session->get_string());
  return challenge;
}

Task<std::optional<boost::json::object>> get_account_data(MatrixHttp& http, std::string user_id, std::string type) {
  MatrixRequest request{.path = client_path("/user/") + path_segment(user_id) + "/account_data/" + path_segment(type)};
  auto answer = co_await http.request(std::move(request));
  if (!answer) {
    // Only M_NOT_FOUND means there is no such data; a refusal or a transport failure stays an
    // error, so callers can tell the cases apart.
    if (is_not_found(answer.error())) co_return std::optional<boost::json::object>();
    co_return std::move(answer).error();
  }
  if (!answer->is_object()) co_return Error("reading account data " + type + ": expected an object");
  // Moves the object out of the answer, which saves copying the whole tree. Its fields are not
  // checked, since their meaning depends on `type`.
  co_return std::optional<boost::json::object>(std::move(answer->get_object()));
}

boost::asio::awaitable<Status> set_account_data(MatrixHttp& http, std::string user_id, std::string type,
                                                boost::json::object content) {
  // `content` becomes the whole body, so it replaces what was stored under this type and is not
  // merged with it. To change one field, read the data first and send it back complete.
  MatrixRequest request{.method = Method::put,
                        .path = client_path("/user/") + path_segment(user_id) + "/account_data/" + path_segment(type),
                        .body = std::move(content)};
  ZIRK_CO_TRY_STATUS(co_await http.request(std::move(request)));
  co_return Status{};
}

namespace {

// Reading and writing state both build their path here, so they address the same event for the
// same arguments. The type and the state key are encoded separately, as each must remain one
// segment.
std::string state_path(const std::string& room_id, const std::string& type, const std::string& state_key) {
  return room_path(room_id) + "/state/" + path_segment(type) + "/" + path_segment(state_key);
}

}  // namespace

Task<std::optional<boost::json::object>> get_state_event(MatrixHttp& http, std::string room_id, std::string type,
                                                         std::string state_key) {
  MatrixRequest request{.path = state_path(room_id, type, state_key)};
  auto answer = co_await http.request(std::move(request));
  if (!answer) {
    // Turns only M_NOT_FOUND into none. An error such as M_FORBIDDEN is passed on, as it does not
    // show that the state is absent.
    if (is_not_found(answer.error())) co_return std::optional<boost::json::object>();
    co_return std::move(answer).error();
  }
  if (!answer->is_object()) co_return Error("reading state " + type + " of " + room_id + ": expected an object");
  co_return std::optional<boost::json::object>(std::move(answer->get_object()));
}

Task<std::string> put_state_event(MatrixHttp& http, std::string room_id, std::string type, std::string state_key,
                                  boost::json::object content) {
  MatrixRequest request{
      .method = Method::put, .path = state_path(room_id, type, state_key), .body = std::move(content)};
  ZIRK_CO_TRY(auto answer, co_await http.request(std::move(request)));
  ZIRK_CO_TRY_CONTEXT(auto object, "reading the state event ID", body_object(answer));
  ZIRK_CO_TRY_CONTEXT(auto event_id, "reading the state event ID", json::get_string(object, "event_id"));
  // Returns an owned string, independent of `answer`, which is destroyed with the coroutine frame.
  co_return std::string(event_id);
}

Task<std::map<std::string, JoinedMember>> get_joined_members(MatrixHttp& http, std::string room_id) {
  MatrixRequest request{.path = room_path(room_id) + "/joined_members"};
  ZIRK_CO_TRY(auto answer, co_await http.request(std::move(request)));
  auto read = [&]() -> Result<std::map<std::string, JoinedMember>> {
    auto object = ZIRK_TRY(body_object(answer));
    auto joined = ZIRK_TRY(json::get_object(object, "joined"));
    std::map<std::string, JoinedMember> members;
    // The keys are the user IDs. A member of the wrong shape fails the whole answer, with the user
    // ID in the error path, whereas get_members drops bad entries.
    for (const auto& [user_id, value] : joined.object()) {
      auto entry = ZIRK_TRY(json::as_object(value, joined.path_of(user_id)));
      auto name = ZIRK_TRY(optional_string(entry, "display_name"));
      auto avatar = ZIRK_TRY(optional_string(entry, "avatar_url"));
      members.emplace(std::string(user_id), JoinedMember{std::move(name), std::move(avatar)});
    }
    return members;
  };
  co_return read().context("reading the joined members of " + room_id);
}

Task<std::vector<sync::Event>> get_members(MatrixHttp& http, std::string room_id,
                                           std::optional<std::string> membership) {
  MatrixRequest request{.path = room_path(room_id) + "/members"};
  // Without a membership no filter is sent, so members who have left or are banned can appear as
  // well.
  if (membership) request.query.emplace_back("membership", *membership);
  ZIRK_CO_TRY(auto answer, co_await http.request(std::move(request)));
  auto read = [&]() -> Result<std::vector<sync::Event>> {
    // Works on the JSON value directly because the events are moved out of it below, which needs
    // mutable access. A missing or non-array `chunk` is still an error; only single entries are
    // forgiven.
    if (!answer.is_object()) return Error("expected an object");
    auto* chunk = answer.get_object().if_contains("chunk");
    if (chunk == nullptr || !chunk->is_array()) return Error("field `chunk`: expected an array");
    std::vector<sync::Event> events;
    for (auto& value : chunk->get_array()) {
      // A malformed member event is left out; the others still count.
      auto event = sync::Event::from_json(std::move(value), sync::EventShape::state);
      // The shape check accepts state events of other types too, so the type is tested separately
      // and anything but a membership event is dropped.
      if (event && event->type() == "m.room.member") events.push_back(std::move(*event));
    }
    return events;
  };
  co_return read().context("reading the members of " + room_id);
}

Task<OpenIdToken> request_openid_token(MatrixHttp& http, std::string user_id) {
  MatrixRequest request{.method = Method::post,
                        .path = client_path("/user/") + path_segment(user_id) + "/openid/request_token",
                        .body = boost::json::object{}};
  ZIRK_CO_TRY(auto answer, co_await http.request(std::move(request)));
  auto read = [&]() -> Result<OpenIdToken> {
    auto object = ZIRK_TRY(body_object(answer));
    OpenIdToken token;
    auto access = ZIRK_TRY(json::get_string(object, "access_token"));
    auto type = ZIRK_TRY(json::get_string(object, "token_type"));
    auto server = ZIRK_TRY(json::get_string(object, "matrix_server_name"));
    auto expires = ZIRK_TRY(json::get_int64(object, "expires_in"));
    // Zero is accepted; only a negative lifetime is refused.
    if (expires < 0) return Error("field `expires_in`: negative");
    token.access_token = access;
    token.token_type = type;
    token.matrix_server_name = server;
    token.expires_in = expires;
    return token;
  };
  co_return read().context("reading the OpenID token");
}

boost::asio::awaitable<Status> deactivate_account(MatrixHttp& http, std::optional<boost::json::object> auth,
                                                  bool erase) {
  // `erase` is sent even when false, so the choice is explicit. `auth` is added only when given,
  // for the same two-round exchange as in delete_device.
  boost::json::object body{{"erase", erase}};
  if (auth) body["auth"] = std::move(*auth);
  MatrixRequest request{.method = Method::post, .path = client_path("/account/deactivate"), .body = std::move(body)};
  ZIRK_CO_TRY_STATUS(co_await http.request(std::move(request)));
  co_return Status{};
}

}  // namespace zirk::matrix::api
