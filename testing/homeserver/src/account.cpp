// Versions, login and sessions, profile, account data, filters, devices and user-interactive authentication.

#include <algorithm>

#include "base/try.hpp"
#include "routes.hpp"

namespace zirk::homeserver {

namespace {

// What a refreshable access token's lifetime is said to be; tokens expire only when a test expires them.
constexpr std::int64_t access_token_lifetime_ms = 5 * 60 * 1000;

// Completes a bare localpart, so "bob" on server "localhost" becomes "@bob:localhost". Anything
// that starts with '@' is returned unchanged, without a check of its server part.
std::string full_user_id(const State& state, const std::string& user) {
  if (user.starts_with("@")) return user;
  return "@" + user + ":" + state.server_name;
}

// Compares the id in the request path with the one the request is authenticated as. Handlers call
// it before they read or write the user's data.
Status require_own_user(const Context& context, const std::string& user_id) {
  if (user_id != context.user_id) return api_error(403, "M_FORBIDDEN", "Cannot act for other users.");
  return {};
}

// Ends the device's sessions along with the device, so its access and refresh tokens stop working
// at once. The key stream moves only when a device was really erased; an unknown or repeated id
// leaves it alone.
void remove_device(State& state, User& user, const std::string& device_id) {
  std::erase_if(state.sessions, [&](const auto& entry) {
    return entry.second.user_id == user.id && entry.second.device_id == device_id;
  });
  if (user.devices.erase(device_id) > 0) user.keys_stream = state.bump();
}

// The user id a password identifier names, accepting the legacy top-level `user`.
Result<std::string> identified_user(const State& state, const boost::json::object& body) {
  auto identifier = ZIRK_TRY(opt_object(body, "identifier"));
  // An identifier takes precedence: one of another type fails the request even when a top-level
  // `user` is also present.
  if (identifier) {
    auto type = ZIRK_TRY(get_string(*identifier, "type"));
    if (type != "m.id.user") return api_error(400, "M_UNKNOWN", "Unsupported identifier type " + type);
    auto user = ZIRK_TRY(get_string(*identifier, "user"));
    return full_user_id(state, user);
  }
  auto user = get_string(body, "user");
  if (!user) return api_error(400, "M_MISSING_PARAM", "Missing 'identifier'");
  return full_user_id(state, *user);
}

// Publishes a profile change by appending a new join event to each room the user is in. The event
// carries the whole current profile, not just the changed field, and leaves out empty fields, so a
// cleared name disappears from the member content. Rooms with any other membership must be
// skipped, because this event would turn an invite into a join.
void update_member_events(State& state, const User& user) {
  for (auto& [room_id, room] : state.rooms) {
    if (state.membership(room, user.id) != "join") continue;
    Event event;
    event.type = "m.room.member";
    event.sender = user.id;
    event.state_key = user.id;
    event.content["membership"] = "join";
    if (!user.displayname.empty()) event.content["displayname"] = user.displayname;
    if (!user.avatar_url.empty()) event.content["avatar_url"] = user.avatar_url;
    state.append(room, std::move(event));
  }
}

}  // namespace

// Returns success once the password stage is passed, and otherwise a 401 error that carries the
// challenge. The usual path takes two requests: the first has no `auth` and gets a session id, the
// second repeats the request with that id and the password. Handlers must therefore call this
// before they change anything, since the first request has to leave no trace but the session.
Status require_uia(Context& context, const boost::json::object& body) {
  State& state = context.state;
  auto challenge = [&](const std::string& session, const std::vector<std::string>& completed,
                       std::optional<Error> failure) {
    boost::json::object uia;
    uia["flows"] = boost::json::array{boost::json::object{{"stages", boost::json::array{"m.login.password"}}}};
    uia["params"] = boost::json::object();
    uia["session"] = session;
    boost::json::array done;
    for (const auto& stage : completed)
      done.emplace_back(stage);
    // After a failed attempt the list is sent even when it is empty; a first challenge leaves it
    // out.
    if (!done.empty() || failure) uia["completed"] = std::move(done);
    Error error = failure ? *failure : api_error(401, "", "Authentication required");
    error.http_status = 401;
    error.matrix->uia_json = boost::json::serialize(uia);
    return error;
  };
  auto auth = ZIRK_TRY(opt_object(body, "auth"));
  // The session remembers who it was opened for, so another user's request cannot complete it.
  auto new_session = [&] {
    std::string id = state.random_id(24);
    state.uia_sessions[id] = UiaSession{context.user_id, {}};
    return id;
  };
  if (!auth) return challenge(new_session(), {}, std::nullopt);
  auto session_id = ZIRK_TRY(opt_string(*auth, "session"));
  std::string session = session_id.value_or("");
  auto it = state.uia_sessions.find(session);
  // A session that is unknown, already used or owned by another user is not an error of its own:
  // the client just gets a fresh challenge to start over.
  if (it == state.uia_sessions.end() || it->second.user_id != context.user_id) {
    return challenge(new_session(), {}, std::nullopt);
  }
  auto type = ZIRK_TRY(opt_string(*auth, "type"));
  if (!type) return challenge(session, it->second.completed, std::nullopt);
  if (*type != "m.login.password") {
    return challenge(session, it->second.completed, api_error(401, "M_UNRECOGNIZED", "Unknown auth stage type"));
  }
  // Neither result is unwrapped here, so a missing or malformed field gets the same answer as a
  // wrong password. The session is kept, and the client can try again with the same id.
  auto user = identified_user(state, *auth);
  auto password = get_string(*auth, "password");
  if (!user || !password || *user != context.user_id || context.user().password != *password) {
    return challenge(session, it->second.completed, api_error(401, "M_FORBIDDEN", "Invalid password"));
  }
  // A session authorises one request only. The erase comes last because the challenges above still
  // read through `it`.
  state.uia_sessions.erase(it);
  return {};
}

Response versions(Context& context) {
  boost::json::array list;
  // The short list ends before v1.3 and goes with `refresh`, which uses the same flag to decide
  // which path it answers on.
  if (context.state.legacy_versions) {
    for (const char* version : {"r0.6.1", "v1.1", "v1.2"})
      list.emplace_back(version);
  } else {
    for (const char* version :
         {"r0.6.1", "v1.1", "v1.2", "v1.3", "v1.4", "v1.5", "v1.6", "v1.7", "v1.8", "v1.9", "v1.10", "v1.11"}) {
      list.emplace_back(version);
    }
  }
  return ok(boost::json::object{{"versions", std::move(list)}, {"unstable_features", boost::json::object()}});
}

Response capabilities(Context&) {
  boost::json::object versions;
  for (const char* version : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"})
    versions[version] = "stable";
  // The default room version has to be one of the versions listed as available.
  return ok(boost::json::object{
      {"capabilities", boost::json::object{{"m.change_password", boost::json::object{{"enabled", false}}},
                                           {"m.room_versions",
                                            boost::json::object{{"default", "10"}, {"available", std::move(versions)}}},
                                           {"m.set_displayname", boost::json::object{{"enabled", true}}},
                                           {"m.set_avatar_url", boost::json::object{{"enabled", true}}},
                                           {"m.3pid_changes", boost::json::object{{"enabled", false}}}}}});
}

Response well_known(Context& context) {
  // The base URL repeats the host the client used, so the document is right whichever port the
  // server was started on.
  std::string host = context.request.header("host");
  boost::json::object document{{"m.homeserver", boost::json::object{{"base_url", "http://" + host}}}};
  if (!context.state.rtc_service_url.empty()) {
    document["org.matrix.msc4143.rtc_foci"] = boost::json::array{
        boost::json::object{{"type", "livekit"}, {"livekit_service_url", context.state.rtc_service_url}}};
  }
  return ok(std::move(document));
}

Response login_flows(Context&) {
  return ok(boost::json::object{{"flows", boost::json::array{boost::json::object{{"type", "m.login.password"}}}}});
}

Response login(Context& context) {
  HS_TRY(body, json_body(context.request));
  HS_TRY(type, get_string(body, "type"));
  if (type != "m.login.password") return error_response(api_error(400, "M_UNKNOWN", "Unknown login type " + type));
  HS_TRY(user_id, identified_user(context.state, body));
  HS_TRY(password, get_string(body, "password"));
  HS_TRY(device_id, opt_string(body, "device_id"));
  HS_TRY(display_name, opt_string(body, "initial_device_display_name"));
  HS_TRY(wants_refresh_token, opt_bool(body, "refresh_token"));
  auto user = context.state.users.find(user_id);
  // An unknown user and a wrong password get the same answer. Deactivation is reported only after
  // the password has matched.
  if (user == context.state.users.end() || user->second.password != password) {
    return error_response(api_error(403, "M_FORBIDDEN", "Invalid username or password"));
  }
  if (user->second.deactivated) {
    return error_response(api_error(403, "M_USER_DEACTIVATED", "This account has been deactivated"));
  }
  std::string token = context.state.open_session(user_id, device_id.value_or(""), display_name.value_or(""),
                                                 wants_refresh_token.value_or(false));
  // The device id is read back from the session because the client may not have sent one, in which
  // case the answer must name the device that was opened.
  const Session& session = context.state.sessions.at(token);
  boost::json::object answer{{"user_id", user_id},
                             {"access_token", token},
                             {"device_id", session.device_id},
                             {"home_server", context.state.server_name}};
  // The lifetime goes out only together with a refresh token; a client without one could not act
  // on it.
  if (!session.refresh_token.empty()) {
    answer["refresh_token"] = session.refresh_token;
    answer["expires_in_ms"] = access_token_lifetime_ms;
  }
  return ok(std::move(answer));
}

Response refresh(Context& context) {
  // Older servers have the endpoint only under /v1, newer ones only under /v3.
  const bool under_v1 = context.request.segments.at(2) == "v1";
  // The two flags must agree. A legacy server asked under v1 compares true with true and goes on;
  // a current server asked under v1 compares true with false and answers 404, as does a legacy
  // server asked under v3.
  if (under_v1 != context.state.legacy_versions)
    return error_response(api_error(404, "M_UNRECOGNIZED", "Unrecognized request"));
  HS_TRY(body, json_body(context.request));
  HS_TRY(refresh_token, get_string(body, "refresh_token"));
  auto& sessions = context.state.sessions;
  auto it = std::find_if(sessions.begin(), sessions.end(),
                         [&](const auto& entry) { return entry.second.refresh_token == refresh_token; });
  // Sessions opened without a refresh token hold an empty string there, so an empty token in the
  // request would match one of them. The explicit test keeps that from counting as a hit.
  if (refresh_token.empty() || it == sessions.end()) {
    Error error = api_error(401, "M_UNKNOWN_TOKEN", "Unknown refresh token.");
    // Tells the client that it may log in again on the same device and keep its local data.
    error.matrix->soft_logout = true;
    return error_response(std::move(error));
  }
  // Copied by value because the erase below destroys the entry. Erasing it retires the old access
  // token together with the refresh token, so each refresh token works once.
  const Session used = it->second;
  sessions.erase(it);
  ++context.state.token_refreshes;
  std::string token = context.state.open_session(used.user_id, used.device_id, {}, true);
  return ok(boost::json::object{{"access_token", token},
                                {"refresh_token", sessions.at(token).refresh_token},
                                {"expires_in_ms", access_token_lifetime_ms}});
}

Response logout(Context& context) {
  remove_device(context.state, context.user(), context.device_id);
  return ok();
}

Response logout_all(Context& context) {
  User& user = context.user();
  // The ids are copied first, since `remove_device` erases from the very map this loop walks.
  std::vector<std::string> ids;
  for (const auto& [id, device] : user.devices)
    ids.push_back(id);
  for (const auto& id : ids)
    remove_device(context.state, user, id);
  // Catches sessions whose device is not in the user's device list, which the loop above cannot
  // reach.
  std::erase_if(context.state.sessions, [&](const auto& entry) { return entry.second.user_id == user.id; });
  return ok();
}

Response whoami(Context& context) {
  return ok(boost::json::object{{"user_id", context.user_id}, {"device_id", context.device_id}, {"is_guest", false}});
}

// Any user's profile can be read, so there is no check against the caller. Unset fields are left
// out, and a user with neither gets an empty object rather than 404.
Response profile_get(Context& context) {
  auto user = context.state.users.find(context.args[0]);
  if (user == context.state.users.end()) return error_response(api_error(404, "M_NOT_FOUND", "Profile not found"));
  boost::json::object profile;
  if (!user->second.displayname.empty()) profile["displayname"] = user->second.displayname;
  if (!user->second.avatar_url.empty()) profile["avatar_url"] = user->second.avatar_url;
  return ok(profile);
}

Response profile_field_get(Context& context) {
  auto user = context.state.users.find(context.args[0]);
  if (user == context.state.users.end()) return error_response(api_error(404, "M_NOT_FOUND", "Profile not found"));
  const std::string& field = context.args[1];
  // A null pointer stands for a field name that is not known; it ends in the same 404 as a known
  // field that is empty.
  const std::string* value = field == "displayname"  ? &user->second.displayname
                             : field == "avatar_url" ? &user->second.avatar_url
                                                     : nullptr;
  if (!value || value->empty()) return error_response(api_error(404, "M_NOT_FOUND", "Profile field not set"));
  return ok(boost::json::object{{field, *value}});
}

Response profile_field_put(Context& context) {
  HS_CHECK(require_own_user(context, context.args[0]));
  const std::string& field = context.args[1];
  // This check has to precede the assignment below, which treats everything other than
  // "displayname" as the avatar.
  if (field != "displayname" && field != "avatar_url") {
    return error_response(api_error(400, "M_UNRECOGNIZED", "Unknown profile field " + field));
  }
  HS_TRY(body, json_body(context.request));
  HS_TRY(value, get_string(body, field));
  User& user = context.user();
  (field == "displayname" ? user.displayname : user.avatar_url) = value;
  // Must follow the assignment, because the member events are built from the stored profile.
  update_member_events(context.state, user);
  return ok();
}

Response account_data_get(Context& context) {
  HS_CHECK(require_own_user(context, context.args[0]));
  const auto& data = context.user().account_data;
  auto it = data.find(context.args[1]);
  if (it == data.end()) return error_response(api_error(404, "M_NOT_FOUND", "Account data not found"));
  return ok(it->second.content);
}

Response account_data_put(Context& context) {
  HS_CHECK(require_own_user(context, context.args[0]));
  HS_TRY(body, json_body(context.request));
  // A write replaces the whole content instead of merging into it, and takes a new stream position
  // so that it can be told from earlier ones.
  context.user().account_data[context.args[1]] = Stamped{context.state.bump(), std::move(body)};
  return ok();
}

Response room_account_data_get(Context& context) {
  HS_CHECK(require_own_user(context, context.args[0]));
  const auto& rooms = context.user().room_account_data;
  auto room = rooms.find(context.args[1]);
  // A room without any data and a room that lacks this type both fall through to the same 404.
  if (room != rooms.end()) {
    if (auto it = room->second.find(context.args[2]); it != room->second.end()) return ok(it->second.content);
  }
  return error_response(api_error(404, "M_NOT_FOUND", "Room account data not found"));
}

Response room_account_data_put(Context& context) {
  HS_CHECK(require_own_user(context, context.args[0]));
  if (!context.state.rooms.contains(context.args[1])) {
    return error_response(api_error(404, "M_NOT_FOUND", "Unknown room"));
  }
  HS_TRY(body, json_body(context.request));
  context.user().room_account_data[context.args[1]][context.args[2]] = Stamped{context.state.bump(), std::move(body)};
  return ok();
}

Response filter_post(Context& context) {
  HS_CHECK(require_own_user(context, context.args[0]));
  HS_TRY(body, json_body(context.request));
  HS_TRY(room, opt_object(body, "room"));
  if (room) {
    HS_TRY(timeline, opt_object(*room, "timeline"));
    // The parsed limit is dropped; the call is there so that a limit of the wrong type is refused
    // now and not stored.
    if (timeline) HS_CHECK(opt_int(*timeline, "limit"));
  }
  auto& filters = context.user().filters;
  filters.emplace_back(std::move(body));
  // The id is the position in the vector: the first filter is "0", the next "1". Ids stay valid
  // only as long as filters are appended and never removed or reordered.
  return ok(boost::json::object{{"filter_id", std::to_string(filters.size() - 1)}});
}

Response filter_get(Context& context) {
  HS_CHECK(require_own_user(context, context.args[0]));
  const auto& filters = context.user().filters;
  // Comparing text avoids parsing the id, so "abc", "-1" or "01" simply match nothing and end in
  // 404.
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (std::to_string(i) == context.args[1]) return ok(filters[i]);
  }
  return error_response(api_error(404, "M_NOT_FOUND", "No such filter"));
}

namespace {
boost::json::object device_json(const Device& device) {
  boost::json::object out{{"device_id", device.id}, {"last_seen_ts", device.last_seen_ts}};
  if (!device.last_seen_ip.empty()) out["last_seen_ip"] = device.last_seen_ip;
  if (!device.display_name.empty()) out["display_name"] = device.display_name;
  return out;
}
}  // namespace

Response devices_list(Context& context) {
  boost::json::array list;
  for (const auto& [id, device] : context.user().devices)
    list.emplace_back(device_json(device));
  return ok(boost::json::object{{"devices", std::move(list)}});
}

Response device_get(Context& context) {
  const auto& devices = context.user().devices;
  auto it = devices.find(context.args[0]);
  if (it == devices.end()) return error_response(api_error(404, "M_NOT_FOUND", "Device not found"));
  return ok(device_json(it->second));
}

Response device_put(Context& context) {
  auto& devices = context.user().devices;
  auto it = devices.find(context.args[0]);
  if (it == devices.end()) return error_response(api_error(404, "M_NOT_FOUND", "Device not found"));
  HS_TRY(body, json_body(context.request));
  HS_TRY(name, opt_string(body, "display_name"));
  // A body without a name is accepted and changes nothing. Only a given name moves the key stream,
  // even if it equals the old one.
  if (name) {
    it->second.display_name = *name;
    context.user().keys_stream = context.state.bump();
  }
  return ok();
}

Response device_delete(Context& context) {
  // Checked before authentication, so an unknown device gets 404 without a challenge being opened
  // for it.
  if (!context.user().devices.contains(context.args[0])) {
    return error_response(api_error(404, "M_NOT_FOUND", "Device not found"));
  }
  HS_TRY(body, json_body(context.request));
  HS_CHECK(require_uia(context, body));
  remove_device(context.state, context.user(), context.args[0]);
  return ok();
}

Response delete_devices(Context& context) {
  HS_TRY(body, json_body(context.request));
  // Tested separately because `opt_string_array` yields a plain list, which cannot tell a missing
  // key from an empty one.
  if (!body.contains("devices")) return error_response(api_error(400, "M_MISSING_PARAM", "Missing 'devices'"));
  HS_TRY(ids, opt_string_array(body, "devices"));
  HS_CHECK(require_uia(context, body));
  // Ids that name no device, or that appear twice, are passed over without an error.
  for (const auto& id : ids)
    remove_device(context.state, context.user(), id);
  return ok();
}

Response deactivate(Context& context) {
  HS_TRY(body, json_body(context.request));
  if (!context.state.deactivate_without_auth) HS_CHECK(require_uia(context, body));
  State& state = context.state;
  User& user = context.user();
  for (auto& [room_id, room] : state.rooms) {
    std::string membership = state.membership(room, user.id);
    // Open invites are declined as well as joined rooms left; other memberships stay as they are.
    if (membership != "join" && membership != "invite") continue;
    Event event;
    event.type = "m.room.member";
    event.sender = user.id;
    event.state_key = user.id;
    event.content["membership"] = "leave";
    state.append(room, std::move(event));
  }
  std::vector<std::string> ids;
  for (const auto& [id, device] : user.devices)
    ids.push_back(id);
  for (const auto& id : ids)
    remove_device(state, user, id);
  std::erase_if(state.sessions, [&](const auto& entry) { return entry.second.user_id == user.id; });
  // The user record itself stays, which lets `login` answer a correct password with
  // M_USER_DEACTIVATED instead of treating the account as unknown.
  user.deactivated = true;
  user.master_key.reset();
  user.self_signing_key.reset();
  user.user_signing_key.reset();
  return ok(boost::json::object{{"id_server_unbind_result", "no-support"}});
}

}  // namespace zirk::homeserver
