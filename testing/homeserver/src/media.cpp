// Media repository (the older /_matrix/media/v3 and the authenticated /_matrix/client/v1/media), push rules, OpenID
// tokens and the space hierarchy.

#include <algorithm>
#include <deque>

#include "push.hpp"
#include "routes.hpp"

namespace zirk::homeserver {

namespace {

// The flag picks the disposition: media_download passes false for "attachment" and media_thumbnail
// true for "inline". The file name goes between quotes without escaping, so it must hold no quote
// or line break. Upload refuses such names and download clears them.
Response media_bytes(const Media& media, bool inline_disposition) {
  Response response;
  response.content_type = media.content_type;
  response.body = media.data;
  std::string disposition = inline_disposition ? "inline" : "attachment";
  if (!media.filename.empty()) disposition += "; filename=\"" + media.filename + "\"";
  response.headers.emplace_back("Content-Disposition", disposition);
  return response;
}

// The path arguments are the server name and then the media id. A foreign server and an unknown id
// give the same 404. The pointer leads into the state's own map, so a caller that wants a changed
// entry has to copy it first.
Result<const Media*> find_media(Context& context) {
  if (context.args[0] != context.state.server_name) return api_error(404, "M_NOT_FOUND", "Unknown media");
  auto it = context.state.media.find(context.args[1]);
  if (it == context.state.media.end()) return api_error(404, "M_NOT_FOUND", "Unknown media");
  return &it->second;
}

// Reads a required size of one to five digits, so the largest value is 99999 and the conversion
// cannot overflow. Zero is accepted.
Result<std::int64_t> dimension(const Request& request, const char* name) {
  auto text = request.query_param(name);
  if (!text) return api_error(400, "M_MISSING_PARAM", std::string("Missing '") + name + "'");
  // The digit test also turns away signs and leading spaces, as in "-5" or " 64", which stoll
  // would accept.
  if (text->empty() || text->size() > 5 || !std::all_of(text->begin(), text->end(), ::isdigit)) {
    return api_error(400, "M_INVALID_PARAM", std::string("Invalid '") + name + "'");
  }
  return std::stoll(*text);
}

}  // namespace

// Stores the raw request body under a fresh random id. Nothing is stored until the file name has
// passed its check.
Response media_upload(Context& context) {
  const Request& request = context.request;
  std::string content_type = request.header("content-type");
  Media media;
  media.content_type = content_type.empty() ? "application/octet-stream" : content_type;
  media.filename = request.query_param("filename").value_or("");
  // The name later lands inside a quoted header value, where a quote or line break would end it
  // early. Path separators are refused as well, since the name should be a plain file name.
  if (media.filename.find_first_of("\"\r\n/\\") != std::string::npos) {
    return error_response(api_error(400, "M_INVALID_PARAM", "Invalid file name"));
  }
  media.data = request.body;
  std::string id = context.state.random_id(24);
  context.state.media[id] = std::move(media);
  // The URI joins the server name and the id, the same two parts that find_media later takes from
  // a download path.
  return ok(boost::json::object{{"content_uri", "mxc://" + context.state.server_name + "/" + id}});
}

// Serves stored bytes as an attachment. A name at the end of the path takes precedence over the
// one given at upload.
Response media_download(Context& context) {
  HS_TRY(media, find_media(context));
  // Work on a copy, so that a name requested for one download does not change the stored entry.
  Media named = *media;
  if (context.args.size() > 2) named.filename = context.args[2];
  // An unusable name does not fail the download. It is dropped, and the header then says just
  // "attachment".
  if (named.filename.find_first_of("\"\r\n") != std::string::npos) named.filename.clear();
  return media_bytes(named, false);
}

Response media_thumbnail(Context& context) {
  HS_TRY(media, find_media(context));
  // The two sizes are checked but do not affect the result; a missing or malformed one still ends
  // the request with a 400.
  HS_CHECK(dimension(context.request, "width"));
  HS_CHECK(dimension(context.request, "height"));
  auto method = context.request.query_param("method");
  if (method && *method != "crop" && *method != "scale") {
    return error_response(api_error(400, "M_INVALID_PARAM", "Invalid 'method'"));
  }
  // This goes by the content type declared at upload, not by the bytes. A file uploaded without a
  // type counts as application/octet-stream and is refused here.
  if (!media->content_type.starts_with("image/")) {
    return error_response(api_error(400, "M_UNKNOWN", "Cannot thumbnail this media"));
  }
  // Without an image library the original stands in for the thumbnail, which clients accept.
  return media_bytes(*media, true);
}

// An upload is one request body stored whole, so the body limit of the server is also the largest
// file size to announce.
Response media_config(Context&) {
  return ok(boost::json::object{{"m.upload.size", max_request_body_bytes}});
}

// Builds the rule set anew for the calling user. A non-empty scope in the path gets a 404; an
// absent or empty one gets the whole set under "global".
Response push_rules(Context& context) {
  if (!context.args.empty() && !context.args[0].empty()) {
    return error_response(api_error(404, "M_NOT_FOUND", "Unknown push rule scope"));
  }
  return ok(boost::json::object{{"global", default_push_rules(context.user_id)}});
}

Response openid_request_token(Context& context) {
  if (context.args[0] != context.user_id) {
    return error_response(api_error(403, "M_FORBIDDEN", "Cannot request a token for another user"));
  }
  // The body carries nothing that is used, but it must still parse as JSON.
  HS_CHECK(json_body(context.request));
  std::string token = context.state.random_id(32);
  // openid_userinfo later looks the token up in this map to find its owner.
  context.state.openid_tokens[token] = context.user_id;
  return ok(boost::json::object{{"access_token", token},
                                {"token_type", "Bearer"},
                                {"matrix_server_name", context.state.server_name},
                                {"expires_in", 3600}});
}

// What another server (here: the call service) asks to learn whose OpenID token it was given.
Response openid_userinfo(Context& context) {
  auto token = context.request.query_param("access_token");
  // A missing parameter is mapped to the end iterator, so it gives the same 401 as an unknown
  // token.
  auto it = token ? context.state.openid_tokens.find(*token) : context.state.openid_tokens.end();
  if (it == context.state.openid_tokens.end()) {
    return error_response(api_error(401, "M_UNKNOWN_TOKEN", "Access token unknown or expired"));
  }
  return ok(boost::json::object{{"sub", it->second}});
}

namespace {

// Returns an empty string when the event is absent, the key is absent or the value is not a
// string. Callers therefore treat empty as "not set".
std::string state_string(const State& state, const Room& room, const char* type, const char* key) {
  const Event* event = state.state_event(room, type);
  if (!event) return {};
  auto it = event->content.find(key);
  return it != event->content.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

// Joined and invited users see the room. Others, including those who left, see it only if it is
// public or its history is world readable.
bool can_see(const State& state, const Room& room, const std::string& user_id) {
  std::string membership = state.membership(room, user_id);
  return membership == "join" || membership == "invite" ||
         state_string(state, room, "m.room.join_rules", "join_rule") == "public" ||
         state_string(state, room, "m.room.history_visibility", "history_visibility") == "world_readable";
}

boost::json::object hierarchy_entry(const State& state, const Room& room, bool suggested_only) {
  boost::json::object entry{{"room_id", room.id}};
  // Each row holds the event type, the content key to read and the response field to fill; for
  // example "url" of m.room.avatar becomes "avatar_url". Empty values are left out, so a cleared
  // topic disappears from the entry.
  for (auto [type, key, field] : {std::tuple{"m.room.name", "name", "name"},
                                  {"m.room.topic", "topic", "topic"},
                                  {"m.room.canonical_alias", "alias", "canonical_alias"},
                                  {"m.room.avatar", "url", "avatar_url"}}) {
    std::string value = state_string(state, room, type, key);
    if (!value.empty()) entry[field] = value;
  }
  std::int64_t joined = 0;
  for (const auto& [state_key, index] : room.state) {
    if (state_key.first == "m.room.member" && state.membership(room, state_key.second) == "join") ++joined;
  }
  entry["num_joined_members"] = joined;
  entry["world_readable"] =
      state_string(state, room, "m.room.history_visibility", "history_visibility") == "world_readable";
  entry["guest_can_join"] = state_string(state, room, "m.room.guest_access", "guest_access") == "can_join";
  std::string join_rule = state_string(state, room, "m.room.join_rules", "join_rule");
  // A room without a usable join rule is reported as "invite", matching can_see, which opens a
  // room only on an explicit "public".
  entry["join_rule"] = join_rule.empty() ? "invite" : join_rule;
  std::string room_type = state_string(state, room, "m.room.create", "type");
  if (!room_type.empty()) entry["room_type"] = room_type;
  boost::json::array children;
  for (const auto& [state_key, index] : room.state) {
    if (state_key.first != "m.space.child") continue;
    const Event& child = room.events[index];
    auto via = child.content.find("via");
    // State events cannot be deleted, so a space drops a child by sending content without "via".
    // Such links are skipped here.
    if (via == child.content.end() || !via->value().is_array() || via->value().as_array().empty()) continue;
    auto suggested = child.content.find("suggested");
    if (suggested_only && (suggested == child.content.end() || suggested->value() != true)) continue;
    children.emplace_back(boost::json::object{{"type", child.type},
                                              {"state_key", *child.state_key},
                                              {"sender", child.sender},
                                              {"content", child.content},
                                              {"origin_server_ts", child.origin_server_ts}});
  }
  entry["children_state"] = std::move(children);
  return entry;
}

}  // namespace

// Walks the space tree and returns one page of it. An unknown root and one the user cannot see
// give the same 403, so the reply does not tell them apart.
Response hierarchy(Context& context) {
  const State& state = context.state;
  auto root = state.rooms.find(context.args[0]);
  if (root == state.rooms.end() || !can_see(state, root->second, context.user_id)) {
    return error_response(api_error(403, "M_FORBIDDEN", "You cannot see this room"));
  }
  const Request& request = context.request;
  bool suggested_only = request.query_param("suggested_only") == "true";
  std::int64_t limit = 50;
  std::int64_t max_depth = 16;
  std::int64_t offset = 0;
  // An absent parameter leaves the default in `out`. At most six digits are accepted, so the
  // largest value is 999999.
  auto number = [](const std::optional<std::string>& text, std::int64_t& out) -> Status {
    if (!text) return {};
    if (text->empty() || text->size() > 6 || !std::all_of(text->begin(), text->end(), ::isdigit)) {
      return api_error(400, "M_INVALID_PARAM", "Invalid number " + *text);
    }
    out = std::stoll(*text);
    return {};
  };
  HS_CHECK(number(request.query_param("limit"), limit));
  HS_CHECK(number(request.query_param("max_depth"), max_depth));
  HS_CHECK(number(request.query_param("from"), offset));
  // The lower bound matters for paging: a limit of 0 would make next_batch equal to the current
  // offset and the client would not advance.
  limit = std::clamp<std::int64_t>(limit, 1, 100);

  // Breadth first from the root, each room once, following children only through rooms the user can see.
  std::vector<boost::json::object> entries;
  std::set<std::string> seen{root->first};
  std::deque<std::pair<const Room*, std::int64_t>> queue{{&root->second, 0}};
  while (!queue.empty()) {
    // The pair is copied out before pop_front destroys the queue element.
    auto [room, depth] = queue.front();
    queue.pop_front();
    boost::json::object entry = hierarchy_entry(state, *room, suggested_only);
    // With max_depth 0 only the root is returned, though its children_state still lists its
    // children. With 1 the direct children follow.
    if (depth < max_depth) {
      // The walk uses the filtered list, so suggested_only also limits which rooms are reached.
      for (const auto& child : entry["children_state"].as_array()) {
        std::string child_id(child.at("state_key").as_string());
        auto it = state.rooms.find(child_id);
        if (it == state.rooms.end() || seen.contains(child_id) || !can_see(state, it->second, context.user_id))
          continue;
        // Rooms are marked when queued, not when visited. A room linked from two parents is thus
        // queued once, and a cycle of spaces ends.
        seen.insert(child_id);
        queue.emplace_back(&it->second, depth + 1);
      }
    }
    entries.push_back(std::move(entry));
  }
  boost::json::array rooms;
  // The walk is repeated for each page and then sliced. An offset beyond the end gives an empty
  // list.
  for (std::int64_t i = offset; i < static_cast<std::int64_t>(entries.size()) && i < offset + limit; ++i) {
    rooms.emplace_back(entries[i]);
  }
  boost::json::object out{{"rooms", std::move(rooms)}};
  // With 120 entries and a limit of 50, the pages return "50", then "100", then no next_batch
  // because 150 is past the end.
  if (offset + limit < static_cast<std::int64_t>(entries.size())) out["next_batch"] = std::to_string(offset + limit);
  return ok(out);
}

}  // namespace zirk::homeserver
