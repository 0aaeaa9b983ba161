/*
 * Turns a parsed request into a call to one handler. The path's leading segments select an API
 * family, and the remaining ones are compared with a constant table of patterns, collecting
 * wildcard values on the way. Once both path and method fit a row, the state mutex is taken, the
 * access token is checked if the row asks for it, and the handler runs with a context holding the
 * state, the request, the lock and the captured values. Paths that fit no row end in a 404, and
 * known paths with another method in a 405, both without touching the shared state.
 */
#include <array>
#include <string_view>

#include "routes.hpp"

namespace zirk::homeserver {

namespace {

// Which prefix a route lives under.
enum class Api { client, client_v1, media, well_known, versions, federation };

// One table row. A request must agree with api, pattern and method before handler is called.
struct Route {
  std::string_view method;
  Api api;
  // Segments after the prefix, '/'-separated; "{}" matches any one segment.
  std::string_view pattern;
  // When false, dispatch ignores any token the request carries and leaves the user, device and
  // token fields of the context unassigned.
  bool authenticated;
  Response (*handler)(Context&);
};

// Scanned from top to bottom, and the first row that fits wins, so a literal pattern has to stand
// above a wildcard one that would accept the same path and method. Several rows may share a
// handler, which then receives a different number of captures: backup_keys_put gets none, one or
// two depending on the row.
constexpr auto routes = std::to_array<Route>({
    {"GET", Api::versions, "", false, versions},
    {"GET", Api::well_known, "", false, well_known},
    {"GET", Api::federation, "openid/userinfo", false, openid_userinfo},
    {"GET", Api::client, "capabilities", true, capabilities},
    {"GET", Api::client, "login", false, login_flows},
    {"POST", Api::client, "login", false, login},
    {"POST", Api::client, "refresh", false, refresh},
    {"POST", Api::client_v1, "refresh", false, refresh},
    {"POST", Api::client, "logout", true, logout},
    {"POST", Api::client, "logout/all", true, logout_all},
    {"GET", Api::client, "account/whoami", true, whoami},
    {"POST", Api::client, "account/deactivate", true, deactivate},
    {"GET", Api::client, "profile/{}", false, profile_get},
    {"GET", Api::client, "profile/{}/{}", false, profile_field_get},
    {"PUT", Api::client, "profile/{}/{}", true, profile_field_put},
    {"GET", Api::client, "user/{}/account_data/{}", true, account_data_get},
    {"PUT", Api::client, "user/{}/account_data/{}", true, account_data_put},
    {"GET", Api::client, "user/{}/rooms/{}/account_data/{}", true, room_account_data_get},
    {"PUT", Api::client, "user/{}/rooms/{}/account_data/{}", true, room_account_data_put},
    {"POST", Api::client, "user/{}/filter", true, filter_post},
    {"GET", Api::client, "user/{}/filter/{}", true, filter_get},
    {"GET", Api::client, "devices", true, devices_list},
    {"GET", Api::client, "devices/{}", true, device_get},
    {"PUT", Api::client, "devices/{}", true, device_put},
    {"DELETE", Api::client, "devices/{}", true, device_delete},
    {"POST", Api::client, "delete_devices", true, delete_devices},
    {"POST", Api::client, "createRoom", true, create_room},
    {"POST", Api::client, "join/{}", true, join_by_alias_or_id},
    {"POST", Api::client, "rooms/{}/join", true, join_room},
    {"POST", Api::client, "rooms/{}/leave", true, leave_room},
    {"POST", Api::client, "rooms/{}/forget", true, forget_room},
    {"POST", Api::client, "rooms/{}/invite", true, invite},
    {"POST", Api::client, "rooms/{}/kick", true, kick},
    {"GET", Api::client, "joined_rooms", true, joined_rooms},
    {"GET", Api::client, "rooms/{}/state", true, state_all},
    {"GET", Api::client, "rooms/{}/state/{}", true, state_get_empty_key},
    {"GET", Api::client, "rooms/{}/state/{}/{}", true, state_get},
    {"PUT", Api::client, "rooms/{}/state/{}", true, state_put_empty_key},
    {"PUT", Api::client, "rooms/{}/state/{}/{}", true, state_put},
    {"PUT", Api::client, "rooms/{}/send/{}/{}", true, send_event},
    {"PUT", Api::client, "rooms/{}/redact/{}/{}", true, redact},
    {"GET", Api::client, "rooms/{}/messages", true, messages},
    {"GET", Api::client, "rooms/{}/context/{}", true, context_around},
    {"GET", Api::client, "rooms/{}/event/{}", true, event_get},
    {"GET", Api::client, "rooms/{}/members", true, members},
    {"GET", Api::client, "rooms/{}/joined_members", true, joined_members},
    {"POST", Api::client, "rooms/{}/receipt/{}/{}", true, receipt},
    {"POST", Api::client, "rooms/{}/read_markers", true, read_markers},
    {"PUT", Api::client, "rooms/{}/typing/{}", true, typing},
    {"GET", Api::client, "directory/room/{}", false, alias_get},
    {"GET", Api::client, "sync", true, sync},
    {"POST", Api::media, "upload", true, media_upload},
    {"GET", Api::media, "config", true, media_config},
    {"GET", Api::media, "download/{}/{}", false, media_download},
    {"GET", Api::media, "download/{}/{}/{}", false, media_download},
    {"GET", Api::media, "thumbnail/{}/{}", false, media_thumbnail},
    {"GET", Api::client_v1, "media/config", true, media_config},
    {"GET", Api::client_v1, "media/download/{}/{}", true, media_download},
    {"GET", Api::client_v1, "media/download/{}/{}/{}", true, media_download},
    {"GET", Api::client_v1, "media/thumbnail/{}/{}", true, media_thumbnail},
    {"GET", Api::client, "pushrules", true, push_rules},
    {"GET", Api::client, "pushrules/{}", true, push_rules},
    {"POST", Api::client, "user/{}/openid/request_token", true, openid_request_token},
    {"GET", Api::client_v1, "rooms/{}/hierarchy", true, hierarchy},
    {"POST", Api::client, "keys/upload", true, keys_upload},
    {"POST", Api::client, "keys/query", true, keys_query},
    {"POST", Api::client, "keys/claim", true, keys_claim},
    {"GET", Api::client, "keys/changes", true, keys_changes},
    {"PUT", Api::client, "sendToDevice/{}/{}", true, send_to_device},
    {"POST", Api::client, "keys/device_signing/upload", true, device_signing_upload},
    {"POST", Api::client, "keys/signatures/upload", true, signatures_upload},
    {"POST", Api::client, "room_keys/version", true, backup_create},
    {"GET", Api::client, "room_keys/version", true, backup_current},
    {"GET", Api::client, "room_keys/version/{}", true, backup_get},
    {"PUT", Api::client, "room_keys/version/{}", true, backup_update},
    {"DELETE", Api::client, "room_keys/version/{}", true, backup_delete},
    {"PUT", Api::client, "room_keys/keys", true, backup_keys_put},
    {"PUT", Api::client, "room_keys/keys/{}", true, backup_keys_put},
    {"PUT", Api::client, "room_keys/keys/{}/{}", true, backup_keys_put},
    {"GET", Api::client, "room_keys/keys", true, backup_keys_get},
    {"GET", Api::client, "room_keys/keys/{}", true, backup_keys_get},
    {"GET", Api::client, "room_keys/keys/{}/{}", true, backup_keys_get},
    {"DELETE", Api::client, "room_keys/keys", true, backup_keys_delete},
    {"DELETE", Api::client, "room_keys/keys/{}", true, backup_keys_delete},
    {"DELETE", Api::client, "room_keys/keys/{}/{}", true, backup_keys_delete},
});

// Compares segments, starting at from, with the pattern part by part, and succeeds only if both
// run out together. Captures go into args in path order: "rooms/{}/typing/{}" against rooms, !r,
// typing, @u yields !r and @u. After a failure args can hold a partial capture, so it is
// meaningful only when the result is true.
bool match(std::string_view pattern, const std::vector<std::string>& segments, std::size_t from,
           std::vector<std::string>& args) {
  // The caller reuses one vector for all rows, so captures from an earlier row must be dropped
  // here.
  args.clear();
  std::size_t index = from;
  // An empty pattern means the prefix is the whole path. Without this case the loop would look for
  // one empty segment and reject the exact path.
  if (pattern.empty()) return index == segments.size();
  while (true) {
    auto slash = pattern.find('/');
    // For the last part slash is npos, and substr then takes everything that is left.
    std::string_view part = pattern.substr(0, slash);
    // The path is shorter than the pattern; this also guards the indexing below.
    if (index >= segments.size()) return false;
    if (part == "{}") {
      args.push_back(segments[index]);
    } else if (part != segments[index]) {
      return false;
    }
    ++index;
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  // Leftover segments mean the path is longer than the pattern, so "rooms/{}/state" does not
  // accept rooms/!r/state/x.
  return index == segments.size();
}

// Which API a path is under and where its route segments start.
std::optional<std::pair<Api, std::size_t>> classify(const std::vector<std::string>& s) {
  // Tested first because this path does not begin with _matrix and would be turned away by the
  // next check.
  if (s.size() >= 3 && s[0] == ".well-known" && s[1] == "matrix" && s[2] == "client") {
    return std::pair{Api::well_known, std::size_t{3}};
  }
  // The size test makes reading s[1] and s[2] below valid.
  if (s.size() < 3 || s[0] != "_matrix") return std::nullopt;
  if (s[1] == "client" && s[2] == "versions") return std::pair{Api::versions, std::size_t{3}};
  // Endpoints live under the version that introduced them (r0 being v3's older name), as on a real server, so a
  // client using the wrong one finds out here.
  if (s[1] == "client" && (s[2] == "v3" || s[2] == "r0")) return std::pair{Api::client, std::size_t{3}};
  if (s[1] == "client" && s[2] == "v1") return std::pair{Api::client_v1, std::size_t{3}};
  if (s[1] == "media" && (s[2] == "v3" || s[2] == "r0")) return std::pair{Api::media, std::size_t{3}};
  if (s[1] == "federation" && s[2] == "v1") return std::pair{Api::federation, std::size_t{3}};
  return std::nullopt;
}

// Resolves the request's token to its session. The pointer refers to the entry inside
// state.sessions, so the caller must hold state.mutex and use it only while that entry exists.
Result<Session*> authenticate(State& state, const Request& request) {
  if (request.access_token.empty()) return api_error(401, "M_MISSING_TOKEN", "Missing access token.");
  auto it = state.sessions.find(request.access_token);
  if (it == state.sessions.end()) return api_error(401, "M_UNKNOWN_TOKEN", "Unrecognised access token.");
  if (it->second.expired) {
    Error error = api_error(401, "M_UNKNOWN_TOKEN", "Access token has expired.");
    // An expired token has the same status and code as an unknown one; this flag is what lets a
    // client tell that it was only softly logged out.
    error.matrix->soft_logout = true;
    return error;
  }
  return &it->second;
}

}  // namespace

Response dispatch(State& state, const Request& request) {
  auto where = classify(request.segments);
  if (!where) return error_response(api_error(404, "M_UNRECOGNIZED", "Unrecognized request"));
  std::vector<std::string> args;
  // Remembers that some row fitted the path though its method differed. DELETE on login fits the
  // GET and POST rows and ends in 405, while an unlisted path ends in 404.
  bool path_known = false;
  for (const Route& route : routes) {
    if (route.api != where->first || !match(route.pattern, request.segments, where->second, args)) continue;
    path_known = true;
    if (route.method != request.method) continue;
    // Taken before the token lookup and owned by this scope, so the session found and the device
    // update belong to the same locked section. The handler gets the lock through the context.
    std::unique_lock lock(state.mutex);
    Context context{state, request, lock, {}, {}, {}, args};
    if (route.authenticated) {
      HS_TRY(session, authenticate(state, request));
      context.user_id = session->user_id;
      context.device_id = session->device_id;
      context.access_token = request.access_token;
      // The session's user must exist, since at throws for a missing key, whereas a missing device
      // merely skips the update. The last-seen data is written before the handler runs, so it
      // changes even if the handler answers with an error.
      if (auto device = state.users.at(session->user_id).devices.find(session->device_id);
          device != state.users.at(session->user_id).devices.end()) {
        device->second.last_seen_ts = State::now_ms();
        device->second.last_seen_ip = request.remote_address;
      }
    }
    return route.handler(context);
  }
  if (path_known) return error_response(api_error(405, "M_UNRECOGNIZED", "Unrecognized request method"));
  return error_response(api_error(404, "M_UNRECOGNIZED", "Unrecognized request"));
}

}  // namespace zirk::homeserver
