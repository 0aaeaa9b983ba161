// Rooms: creation, membership, state, sending, redaction, history, receipts and typing.

#include <algorithm>

#include "filter.hpp"
#include "routes.hpp"

namespace zirk::homeserver {

namespace {

// Versions are compared as text. create_room refuses anything outside this set and uses "10" when
// the client names none.
const std::set<std::string> supported_room_versions = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
// The first two are stored as receipts of the room, the last as account data of the user;
// set_receipt makes the split.
const std::set<std::string> receipt_types = {"m.read", "m.read.private", "m.fully_read"};

// The pointer leads into the state's room map, so changes through it change the stored room.
// Membership is not checked here.
Result<Room*> existing_room(Context& context, const std::string& room_id) {
  auto it = context.state.rooms.find(room_id);
  if (it == context.state.rooms.end()) return api_error(404, "M_NOT_FOUND", "Unknown room " + room_id);
  return &it->second;
}

// Gate for actions that need current membership. An unknown room gives the same 403 as one the
// user is not in, so the reply does not reveal which rooms exist.
Result<Room*> joined_room(Context& context, const std::string& room_id) {
  auto room = existing_room(context, room_id);
  if (!room) return api_error(403, "M_FORBIDDEN", "You are not in room " + room_id);
  if (context.state.membership(**room, context.user_id) != "join") {
    return api_error(403, "M_FORBIDDEN", "You are not in room " + room_id);
  }
  return room;
}

// The stream position up to which `user_id` may read `room`: everything while joined, up to the leave otherwise.
Result<std::int64_t> visible_until(Context& context, const Room& room) {
  std::string membership = context.state.membership(room, context.user_id);
  // Callers compare stream positions with the result, so the largest integer means no limit.
  if (membership == "join") return INT64_MAX;
  const Event* member = context.state.state_event(room, "m.room.member", context.user_id);
  if ((membership == "leave" || membership == "ban") && member) {
    // A leave alone does not prove that the user was ever inside: declining an invite also ends in
    // "leave". Only an earlier join in the history gives access, and then up to and including the
    // current leave or ban event.
    for (const Event& event : room.events) {
      if (event.type == "m.room.member" && event.state_key == context.user_id && event.content.contains("membership") &&
          event.content.at("membership") == "join") {
        return member->stream;
      }
    }
  }
  return api_error(403, "M_FORBIDDEN", "You are not allowed to view room " + room.id);
}

// Starts a member event with the target's current profile. Empty profile fields are left out, and
// an unknown user gets the membership alone. Callers add "reason" or "is_direct" afterwards.
boost::json::object member_content(const State& state, const std::string& user_id, const std::string& membership) {
  boost::json::object content{{"membership", membership}};
  if (auto user = state.users.find(user_id); user != state.users.end()) {
    if (!user->second.displayname.empty()) content["displayname"] = user->second.displayname;
    if (!user->second.avatar_url.empty()) content["avatar_url"] = user->second.avatar_url;
  }
  return content;
}

// Sender and target are the same for joins and leaves, and differ for invites and kicks. No
// permission is checked here, so the caller must have done so.
Event& add_member(State& state, Room& room, const std::string& sender, const std::string& target,
                  boost::json::object content) {
  Event event;
  event.type = "m.room.member";
  event.sender = sender;
  event.state_key = target;
  event.content = std::move(content);
  return state.append(room, std::move(event));
}

// Appends a state event without checking permission or content. The returned reference points at
// the stored event and should not be used after another append, which may move it.
Event& add_state(State& state, Room& room, const std::string& sender, std::string type, std::string state_key,
                 boost::json::object content) {
  Event event;
  event.type = std::move(type);
  event.sender = sender;
  event.state_key = std::move(state_key);
  event.content = std::move(content);
  return state.append(room, std::move(event));
}

// Accepts "s" followed by digits, the form that messages and context_around hand out: "s42" gives
// 42. A lone "s" is refused.
Result<std::int64_t> parse_token(const std::string& token) {
  if (token.size() < 2 || token[0] != 's') return api_error(400, "M_INVALID_PARAM", "Invalid pagination token");
  std::int64_t value = 0;
  for (std::size_t i = 1; i < token.size(); ++i) {
    // The bound is tested before the multiplication, which leaves room for times ten plus one more
    // digit without overflow.
    if (token[i] < '0' || token[i] > '9' || value > INT64_MAX / 10 - 10) {
      return api_error(400, "M_INVALID_PARAM", "Invalid pagination token");
    }
    value = value * 10 + (token[i] - '0');
  }
  return value;
}

// An absent limit gives the fallback, and larger values are cut to 1000, so "5000" becomes 1000.
// Zero is allowed. The nine-digit bound keeps the sum far from overflow.
Result<std::int64_t> limit_param(const Request& request, std::int64_t fallback) {
  auto text = request.query_param("limit");
  if (!text) return fallback;
  std::int64_t value = 0;
  if (text->empty() || text->size() > 9) return api_error(400, "M_INVALID_PARAM", "Invalid limit");
  for (char c : *text) {
    if (c < '0' || c > '9') return api_error(400, "M_INVALID_PARAM", "Invalid limit");
    value = value * 10 + (c - '0');
  }
  return std::min<std::int64_t>(value, 1000);
}

// Content keys a redaction keeps, by event type.
boost::json::object redacted_content(const Event& event) {
  static const std::map<std::string, std::vector<std::string>> kept = {
      {"m.room.member", {"membership", "join_authorised_via_users_server"}},
      {"m.room.join_rules", {"join_rule", "allow"}},
      {"m.room.history_visibility", {"history_visibility"}},
      {"m.room.power_levels",
       {"ban", "events", "events_default", "invite", "kick", "redact", "state_default", "users", "users_default"}},
  };
  // Create events keep all of their content. Types missing from the table above lose all of
  // theirs.
  if (event.type == "m.room.create") return event.content;
  boost::json::object out;
  if (auto keys = kept.find(event.type); keys != kept.end()) {
    for (const auto& key : keys->second) {
      // A member event with a display name and a membership thus keeps the membership, while a
      // message ends up as an empty object.
      if (auto it = event.content.find(key); it != event.content.end()) out[key] = it->value();
    }
  }
  return out;
}

// A missing level and one that is not a signed integer both give the fallback.
std::int64_t level_in(const boost::json::object& content, std::string_view key, std::int64_t fallback) {
  auto it = content.find(key);
  if (it == content.end()) return fallback;
  return it->value().is_int64() ? it->value().as_int64() : fallback;
}

// A sender may not grant or take away more power than they hold, nor change the level of a peer at their own level.
Status check_power_change(const State& state, const Room& room, const std::string& sender,
                          const boost::json::object& next) {
  std::int64_t mine = state.power_level(room, sender);
  const Event* current = state.state_event(room, "m.room.power_levels");
  // Without a power level event, the old content is empty and the fallbacks below stand for the
  // old levels.
  boost::json::object before = current ? current->content : boost::json::object();
  for (const char* key : {"ban", "kick", "redact", "invite", "events_default", "state_default", "users_default"}) {
    if (auto it = next.find(key); it != next.end() && !it->value().is_int64()) {
      return api_error(400, "M_BAD_JSON", std::string("'") + key + "' must be an integer");
    }
    std::int64_t old_level = level_in(before, key, 50);
    std::int64_t new_level = level_in(next, key, 50);
    // Both the old and the new value must be within the sender's reach. A sender at 50 can neither
    // raise "ban" from 50 to 60 nor lower it from 100 to 50. An unchanged value passes even when
    // it lies above the sender.
    if (old_level != new_level && (old_level > mine || new_level > mine)) {
      return api_error(403, "M_FORBIDDEN", std::string("Cannot change '") + key + "' beyond your own level");
    }
  }
  auto users_of = [](const boost::json::object& content) {
    auto it = content.find("users");
    return it != content.end() && it->value().is_object() ? it->value().as_object() : boost::json::object();
  };
  boost::json::object old_users = users_of(before);
  boost::json::object new_users = users_of(next);
  // Take users from both versions, because leaving a user out of the new map is a change too:
  // someone at 50 falls to users_default.
  std::set<std::string> everyone;
  for (const auto& [user, level] : old_users)
    everyone.emplace(user);
  for (const auto& [user, level] : new_users) {
    if (!level.is_int64()) return api_error(400, "M_BAD_JSON", "User levels must be integers");
    everyone.emplace(user);
  }
  for (const auto& user : everyone) {
    std::int64_t old_level = level_in(old_users, user, level_in(before, "users_default", 0));
    std::int64_t new_level = level_in(new_users, user, level_in(next, "users_default", 0));
    if (old_level == new_level) continue;
    // Peers at the sender's own level are protected, but senders may lower themselves. At 100, a
    // sender can drop to 0 yet cannot demote another user at 100.
    if (new_level > mine || (user != sender && old_level >= mine)) {
      return api_error(403, "M_FORBIDDEN", "Cannot change the power level of " + user);
    }
  }
  return {};
}

// Matrix caps a whole event at 64 KiB; the content plus what the server adds stands in for it.
constexpr std::size_t max_event_bytes = 65536;
constexpr std::size_t max_type_or_key_bytes = 255;

// Leaves at most 64512 bytes for the serialized content, which is 65536 less the 1024 reserved for
// the rest. All path arguments are measured, so the room id and transaction id fall under the
// 255-byte limit as well.
Status check_event_size(const Context& context, const boost::json::object& content) {
  for (const auto& arg : context.args) {
    if (arg.size() > max_type_or_key_bytes) return api_error(400, "M_INVALID_PARAM", "Event type or key too long");
  }
  // Room id, sender, event id, timestamps and keys take well under 1 KiB.
  if (boost::json::serialize(content).size() + 1024 > max_event_bytes) {
    return api_error(413, "M_TOO_LARGE", "Event too large");
  }
  return {};
}

// Level needed to invite in a new room: 50 under "public_chat", and 0 otherwise, so that members
// of private rooms can bring in others.
std::int64_t default_power_level(const std::string& preset) {
  return preset == "public_chat" ? 50 : 0;
}

// A "restricted" room admits the members of the rooms its `allow` list names.
bool allowed_by_membership(const State& state, const boost::json::object& join_rules, const std::string& user_id) {
  if (!join_rules.contains("join_rule") || join_rules.at("join_rule") != "restricted") return false;
  const auto* allow = join_rules.if_contains("allow");
  if (!allow || !allow->is_array()) return false;
  for (const auto& entry : allow->get_array()) {
    const auto* condition = entry.if_object();
    // Entries of another kind or with missing fields are skipped and do not spoil the rest of the
    // list.
    if (!condition || !condition->contains("type") || condition->at("type") != "m.room_membership") continue;
    const auto* room_id = condition->if_contains("room_id");
    if (!room_id || !room_id->is_string()) continue;
    auto room = state.rooms.find(std::string(room_id->get_string()));
    // One matching room is enough, and the user must be joined to it now.
    if (room != state.rooms.end() && state.membership(room->second, user_id) == "join") return true;
  }
  return false;
}

// Shared by both join endpoints. Joining again while already joined succeeds without a new event,
// so a repeated request is harmless.
Response do_join(Context& context, Room& room) {
  State& state = context.state;
  std::string membership = state.membership(room, context.user_id);
  // The ban is tested first, because otherwise a public join rule would let a banned user back in.
  if (membership == "ban") return error_response(api_error(403, "M_FORBIDDEN", "You are banned from this room"));
  if (membership != "join") {
    const Event* rules = state.state_event(room, "m.room.join_rules");
    bool is_public = rules && rules->content.contains("join_rule") && rules->content.at("join_rule") == "public";
    // Entry needs one of three grounds: a public room, a pending invite, or membership in a room
    // that a restricted rule names. Without a join rules event only the invite counts.
    if (!is_public && membership != "invite" &&
        !(rules && allowed_by_membership(state, rules->content, context.user_id))) {
      return error_response(api_error(403, "M_FORBIDDEN", "You are not invited to this room."));
    }
    // The body is read before anything is appended, so a malformed one leaves the membership as it
    // was.
    HS_TRY(body, json_body(context.request));
    boost::json::object content = member_content(state, context.user_id, "join");
    HS_TRY(reason, opt_string(body, "reason"));
    if (reason) content["reason"] = *reason;
    add_member(state, room, context.user_id, context.user_id, std::move(content));
    // Undoes an earlier forget_room, since the user is a member again.
    room.forgotten_by.erase(context.user_id);
  }
  return ok(boost::json::object{{"room_id", room.id}});
}

}  // namespace

// Drops entries whose deadline has been reached and reports whether there were any, so the caller
// knows that the set changed. The steady clock keeps deadlines unaffected by changes to the system
// time.
bool expire_typing(Room& room) {
  auto now = std::chrono::steady_clock::now();
  return std::erase_if(room.typing, [&](const auto& entry) { return entry.second <= now; }) > 0;
}

// All checks on the request come before the room is inserted, so a refused request leaves no
// half-built room behind. New checks belong in that first part.
Response create_room(Context& context) {
  State& state = context.state;
  HS_TRY(body, json_body(context.request));
  HS_TRY(visibility, opt_string(body, "visibility"));
  HS_TRY(preset_field, opt_string(body, "preset"));
  HS_TRY(alias_name, opt_string(body, "room_alias_name"));
  HS_TRY(name, opt_string(body, "name"));
  HS_TRY(topic, opt_string(body, "topic"));
  HS_TRY(invites, opt_string_array(body, "invite"));
  HS_TRY(room_version, opt_string(body, "room_version"));
  HS_TRY(creation_content, opt_object(body, "creation_content"));
  HS_TRY(initial_state, opt_array(body, "initial_state"));
  HS_TRY(is_direct, opt_bool(body, "is_direct"));
  HS_TRY(override_levels, opt_object(body, "power_level_content_override"));
  if (visibility && *visibility != "public" && *visibility != "private") {
    return error_response(api_error(400, "M_INVALID_PARAM", "Invalid visibility"));
  }
  // An explicit preset wins. Without one, visibility "public" gives public_chat, and "private" or
  // no visibility gives private_chat.
  std::string preset =
      preset_field.value_or(visibility.value_or("private") == "public" ? "public_chat" : "private_chat");
  if (preset != "public_chat" && preset != "private_chat" && preset != "trusted_private_chat") {
    return error_response(api_error(400, "M_INVALID_PARAM", "Invalid preset " + preset));
  }
  std::string version = room_version.value_or("10");
  if (!supported_room_versions.contains(version)) {
    return error_response(api_error(400, "M_UNSUPPORTED_ROOM_VERSION", "Unsupported room version " + version));
  }
  std::string alias;
  if (alias_name) {
    // A colon or hash inside the name would make the full form "#name:server" ambiguous.
    if (alias_name->empty() || alias_name->find_first_of(":# ") != std::string::npos) {
      return error_response(api_error(400, "M_INVALID_PARAM", "Invalid room alias name"));
    }
    alias = "#" + *alias_name + ":" + state.server_name;
    if (state.aliases.contains(alias)) return error_response(api_error(400, "M_ROOM_IN_USE", "Room alias in use"));
  }
  // Invites are sent at the very end, so unknown users have to be found now.
  for (const auto& invitee : invites) {
    if (!state.users.contains(invitee)) return error_response(api_error(404, "M_NOT_FOUND", "Unknown user " + invitee));
  }
  // Holds the checked items until the room exists, because they can be appended only after its
  // basic events.
  struct InitialState {
    std::string type;
    std::string state_key;
    boost::json::object content;
  };
  std::vector<InitialState> extra_state;
  if (initial_state) {
    for (const auto& item : *initial_state) {
      if (!item.is_object()) return error_response(api_error(400, "M_BAD_JSON", "initial_state items must be objects"));
      HS_TRY(type, get_string(item.as_object(), "type"));
      HS_TRY(key, opt_string(item.as_object(), "state_key"));
      HS_TRY(content, opt_object(item.as_object(), "content"));
      if (!content) return error_response(api_error(400, "M_MISSING_PARAM", "Missing 'content' in initial_state"));
      // An item without a state key gets the empty one, as is usual for state that a room has
      // once.
      extra_state.push_back({type, key.value_or(""), std::move(*content)});
    }
  }

  std::string room_id = "!" + state.random_id(18) + ":" + state.server_name;
  Room& room = state.rooms[room_id];
  room.id = room_id;
  const std::string& me = context.user_id;

  boost::json::object create = creation_content.value_or(boost::json::object());
  // Set after the client's creation content is copied, so the checked version replaces any value
  // given there.
  create["room_version"] = version;
  // Room version 11 dropped the "creator" field; the sender of the event tells who made the room.
  if (version != "11") create["creator"] = me;
  // The order matters in Matrix: the create event comes first, then the creator's own join, then
  // the power levels that later events are judged by.
  add_state(state, room, me, "m.room.create", "", std::move(create));
  add_member(state, room, me, me, member_content(state, me, "join"));

  boost::json::object users{{me, 100}};
  // In this preset the invitees receive the same level as the creator.
  if (preset == "trusted_private_chat") {
    for (const auto& invitee : invites)
      users[invitee] = 100;
  }
  boost::json::object levels{
      {"users", std::move(users)},
      {"users_default", 0},
      {"events", boost::json::object{{"m.room.name", 50},
                                     {"m.room.power_levels", 100},
                                     {"m.room.history_visibility", 100},
                                     {"m.room.canonical_alias", 50},
                                     {"m.room.avatar", 50},
                                     {"m.room.tombstone", 100},
                                     {"m.room.server_acl", 100},
                                     {"m.room.encryption", 100}}},
      {"events_default", 0},
      {"state_default", 50},
      {"ban", 50},
      {"kick", 50},
      {"redact", 50},
      {"invite", default_power_level(preset)},
      {"notifications", boost::json::object{{"room", 50}}},
  };
  // Overrides replace whole top-level keys and are not merged. An override with "events" drops the
  // eight entries above, and one with "users" must name the creator again to keep the 100.
  if (override_levels) {
    for (const auto& [key, value] : *override_levels)
      levels[key] = value;
  }
  add_state(state, room, me, "m.room.power_levels", "", std::move(levels));
  if (!alias.empty()) {
    state.aliases[alias] = room_id;
    add_state(state, room, me, "m.room.canonical_alias", "", boost::json::object{{"alias", alias}});
  }
  // These defaults come before the client's initial state, so an item of the same type replaces
  // them. For example, an initial m.room.join_rules of "restricted" wins over "invite".
  add_state(state, room, me, "m.room.join_rules", "",
            boost::json::object{{"join_rule", preset == "public_chat" ? "public" : "invite"}});
  add_state(state, room, me, "m.room.history_visibility", "", boost::json::object{{"history_visibility", "shared"}});
  add_state(state, room, me, "m.room.guest_access", "",
            boost::json::object{{"guest_access", preset == "public_chat" ? "forbidden" : "can_join"}});
  for (auto& item : extra_state)
    add_state(state, room, me, item.type, item.state_key, std::move(item.content));
  // Name and topic follow the initial state and so take precedence over the same types given
  // there.
  if (name) add_state(state, room, me, "m.room.name", "", boost::json::object{{"name", *name}});
  if (topic) add_state(state, room, me, "m.room.topic", "", boost::json::object{{"topic", *topic}});
  // Invites come last, when the state of the room is complete.
  for (const auto& invitee : invites) {
    boost::json::object content = member_content(state, invitee, "invite");
    if (is_direct.value_or(false)) content["is_direct"] = true;
    add_member(state, room, me, invitee, std::move(content));
  }
  return ok(boost::json::object{{"room_id", room_id}});
}

// An alias is first resolved to a room id, while an id is used directly. Other text gives 400, and
// an unknown alias 404.
Response join_by_alias_or_id(Context& context) {
  std::string target = context.args[0];
  if (target.starts_with("#")) {
    auto alias = context.state.aliases.find(target);
    if (alias == context.state.aliases.end()) return error_response(api_error(404, "M_NOT_FOUND", "Unknown alias"));
    target = alias->second;
  } else if (!target.starts_with("!")) {
    return error_response(api_error(400, "M_INVALID_PARAM", "Not a room id or alias"));
  }
  HS_TRY(room, existing_room(context, target));
  return do_join(context, *room);
}

// Uses existing_room and not joined_room, since the caller is normally not a member yet.
Response join_room(Context& context) {
  HS_TRY(room, existing_room(context, context.args[0]));
  return do_join(context, *room);
}

Response leave_room(Context& context) {
  HS_TRY(room, existing_room(context, context.args[0]));
  std::string membership = context.state.membership(*room, context.user_id);
  // An invited user may leave too, which declines the invite. A banned user may not, because a new
  // "leave" event would replace the ban.
  if (membership != "join" && membership != "invite") {
    return error_response(api_error(403, "M_FORBIDDEN", "You are not in this room"));
  }
  HS_TRY(body, json_body(context.request));
  HS_TRY(reason, opt_string(body, "reason"));
  boost::json::object content{{"membership", "leave"}};
  if (reason) content["reason"] = *reason;
  add_member(context.state, *room, context.user_id, context.user_id, std::move(content));
  return ok();
}

// Only marks the room as forgotten by this user and deletes no events. do_join removes the mark on
// a later join.
Response forget_room(Context& context) {
  HS_TRY(room, existing_room(context, context.args[0]));
  std::string membership = context.state.membership(*room, context.user_id);
  if (membership == "join" || membership == "invite") {
    return error_response(api_error(400, "M_UNKNOWN", "You must leave the room before forgetting it"));
  }
  room->forgotten_by.insert(context.user_id);
  return ok();
}

Response invite(Context& context) {
  State& state = context.state;
  HS_TRY(room, joined_room(context, context.args[0]));
  HS_TRY(body, json_body(context.request));
  HS_TRY(target, get_string(body, "user_id"));
  HS_TRY(reason, opt_string(body, "reason"));
  if (!state.users.contains(target)) return error_response(api_error(404, "M_NOT_FOUND", "Unknown user " + target));
  // Inviting needs level 0 if the room's power levels do not say otherwise.
  if (state.power_level(*room, context.user_id) < state.action_level(*room, "invite", 0)) {
    return error_response(api_error(403, "M_FORBIDDEN", "You do not have permission to invite"));
  }
  std::string membership = state.membership(*room, target);
  // An invite would overwrite the current membership, so it could lift a ban or throw a member
  // back to "invite". Inviting someone who left or is already invited is fine.
  if (membership == "join" || membership == "ban") {
    return error_response(
        api_error(403, "M_FORBIDDEN", target + " is " + (membership == "ban" ? "banned" : "already in the room")));
  }
  // The profile is that of the invited user, not of the sender.
  boost::json::object content = member_content(state, target, "invite");
  if (reason) content["reason"] = *reason;
  add_member(state, *room, context.user_id, target, std::move(content));
  return ok();
}

// Removes a joined user or withdraws an invite. The result is a "leave" event whose sender differs
// from its state key, which tells it apart from leaving by choice.
Response kick(Context& context) {
  State& state = context.state;
  HS_TRY(room, joined_room(context, context.args[0]));
  HS_TRY(body, json_body(context.request));
  HS_TRY(target, get_string(body, "user_id"));
  HS_TRY(reason, opt_string(body, "reason"));
  std::string membership = state.membership(*room, target);
  if (membership != "join" && membership != "invite") {
    return error_response(api_error(403, "M_FORBIDDEN", target + " is not in the room"));
  }
  std::int64_t mine = state.power_level(*room, context.user_id);
  // The caller needs the kick level and must also stand strictly above the target. Two users at 50
  // cannot kick each other, even with a kick level of 50.
  if (mine < state.action_level(*room, "kick", 50) || mine <= state.power_level(*room, target)) {
    return error_response(api_error(403, "M_FORBIDDEN", "You do not have permission to kick " + target));
  }
  boost::json::object content{{"membership", "leave"}};
  if (reason) content["reason"] = *reason;
  add_member(state, *room, context.user_id, target, std::move(content));
  return ok();
}

Response joined_rooms(Context& context) {
  boost::json::array list;
  for (const auto& id : context.state.rooms_with_membership(context.user_id, "join"))
    list.emplace_back(id);
  return ok(boost::json::object{{"joined_rooms", std::move(list)}});
}

Response state_all(Context& context) {
  HS_TRY(room, joined_room(context, context.args[0]));
  boost::json::array list;
  // The state map holds positions in the event list, not events, so each entry is looked up there.
  for (const auto& [key, index] : room->state)
    list.emplace_back(room->events[index].to_json(context.user_id, {}));
  return json_response(200, list);
}

// A path without a third argument asks for the empty state key.
Response state_get(Context& context) {
  HS_TRY(room, joined_room(context, context.args[0]));
  std::string state_key = context.args.size() > 2 ? context.args[2] : "";
  const Event* event = context.state.state_event(*room, context.args[1], state_key);
  if (!event) return error_response(api_error(404, "M_NOT_FOUND", "Event not found."));
  // By default only the content is returned; "event" asks for the full event with sender and id.
  if (context.request.query_param("format") == "event") return ok(event->to_json(context.user_id, {}));
  return ok(event->content);
}

// Serves the path that ends at the event type. It has two arguments, so state_get falls back to
// the empty key.
Response state_get_empty_key(Context& context) {
  return state_get(context);
}

Response state_put(Context& context) {
  State& state = context.state;
  HS_TRY(room, joined_room(context, context.args[0]));
  HS_TRY(body, json_body(context.request));
  HS_CHECK(check_event_size(context, body));
  const std::string& type = context.args[1];
  std::string state_key = context.args.size() > 2 ? context.args[2] : "";
  // A state key that starts with "@" belongs to that user, and no power level overrides this.
  if (state_key.starts_with("@") && state_key != context.user_id) {
    return error_response(api_error(403, "M_FORBIDDEN", "Cannot set state for another user"));
  }
  // The caller is already joined, so the one case let through is a renewed join, which changes the
  // name or avatar shown in this room. Other changes need the checks made by the invite, kick and
  // leave handlers.
  if (type == "m.room.member" &&
      (state_key != context.user_id || !body.contains("membership") || body.at("membership") != "join")) {
    return error_response(api_error(403, "M_FORBIDDEN", "Membership changes go through the membership endpoints"));
  }
  if (type == "m.room.create") return error_response(api_error(403, "M_FORBIDDEN", "A room is created only once"));
  std::int64_t mine = state.power_level(*room, context.user_id);
  // The last argument asks for the level of a state event; send_event passes false for an ordinary
  // one.
  if (mine < state.required_level(*room, type, true)) {
    return error_response(api_error(403, "M_FORBIDDEN", "You do not have permission to send " + type));
  }
  // This must run before the append, because it compares the request with the levels now in force.
  if (type == "m.room.power_levels") HS_CHECK(check_power_change(state, *room, context.user_id, body));
  // Setting the same content again adds no event and returns the id of the current one.
  if (const Event* current = state.state_event(*room, type, state_key); current && current->content == body) {
    return ok(boost::json::object{{"event_id", current->event_id}});
  }
  Event& event = add_state(state, *room, context.user_id, type, state_key, std::move(body));
  // Record the alias, so that alias_get and joining by alias find this room.
  if (type == "m.room.canonical_alias") {
    if (auto alias = event.content.find("alias"); alias != event.content.end() && alias->value().is_string()) {
      state.aliases[std::string(alias->value().as_string())] = room->id;
    }
  }
  return ok(boost::json::object{{"event_id", event.event_id}});
}

Response state_put_empty_key(Context& context) {
  return state_put(context);
}

// Sends an event without a state key. The transaction id makes retries harmless: the same device,
// room, type and id give back the first event instead of a second one.
Response send_event(Context& context) {
  State& state = context.state;
  HS_TRY(room, joined_room(context, context.args[0]));
  HS_TRY(body, json_body(context.request));
  HS_CHECK(check_event_size(context, body));
  const std::string& type = context.args[1];
  const std::string& txn = context.args[2];
  Device& device = context.device();
  // The leading word keeps these keys apart from those of redact, which share the map. Type is
  // part of the key, so one transaction id may serve two event types.
  std::string txn_key = "send\n" + room->id + "\n" + type + "\n" + txn;
  // Looked up before the permission check, so a retry still gets its event id when the sender has
  // lost the right in between.
  if (auto it = device.sent_events.find(txn_key); it != device.sent_events.end()) {
    return ok(boost::json::object{{"event_id", it->second}});
  }
  if (state.power_level(*room, context.user_id) < state.required_level(*room, type, false)) {
    return error_response(api_error(403, "M_FORBIDDEN", "You do not have permission to send " + type));
  }
  Event event;
  event.type = type;
  event.sender = context.user_id;
  event.content = std::move(body);
  event.txn_device = context.device_id;
  event.txn_id = txn;
  std::string event_id = state.append(*room, std::move(event)).event_id;
  // Recorded only after the append, so a refused request can be tried again with the same id.
  device.sent_events[txn_key] = event_id;
  return ok(boost::json::object{{"event_id", event_id}});
}

// Appends a redaction event and then strips the target in place. Both steps are needed, because
// the history must show the redaction and the old content must be gone from the stored event.
Response redact(Context& context) {
  State& state = context.state;
  HS_TRY(room, joined_room(context, context.args[0]));
  HS_TRY(body, json_body(context.request));
  HS_TRY(reason, opt_string(body, "reason"));
  Device& device = context.device();
  std::string txn_key = "redact\n" + room->id + "\n" + context.args[2];
  if (auto it = device.sent_events.find(txn_key); it != device.sent_events.end()) {
    return ok(boost::json::object{{"event_id", it->second}});
  }
  Event* target = state.find_event(context.args[1]);
  // Events are found by id across all rooms, so the target's room must be compared with the one
  // whose membership was checked.
  if (!target || target->room_id != room->id) {
    return error_response(api_error(404, "M_NOT_FOUND", "Event not found."));
  }
  // Users may redact their own events at any level. For those of others the room's redact level
  // applies, 50 by default.
  if (target->sender != context.user_id &&
      state.power_level(*room, context.user_id) < state.action_level(*room, "redact", 50)) {
    return error_response(api_error(403, "M_FORBIDDEN", "You do not have permission to redact this event"));
  }
  // Copied now, because the append below can invalidate `target`.
  std::string target_id = target->event_id;
  Event event;
  event.type = "m.room.redaction";
  event.sender = context.user_id;
  event.redacts = target_id;
  if (reason) event.content["reason"] = *reason;
  event.txn_device = context.device_id;
  event.txn_id = context.args[2];
  Event& redaction = state.append(*room, std::move(event));
  // Rendered for no particular user or device, since the copy is embedded in the target and shown
  // to all its readers. The "unsigned" part depends on the viewer and is removed.
  boost::json::object because = redaction.to_json({}, {});
  because.erase("unsigned");
  std::string event_id = redaction.event_id;
  // Appending may have moved the target; find it again.
  target = state.find_event(target_id);
  target->content = redacted_content(*target);
  target->redacted_because = std::move(because);
  // The earlier content must go too, or the stripped event would still carry a former value.
  target->prev_content.reset();
  device.sent_events[txn_key] = event_id;
  return ok(boost::json::object{{"event_id", event_id}});
}

namespace {
// Member events of the senders of `chunk`, for lazy-loading clients.
boost::json::array senders_state(const State& state, const Room& room, const boost::json::array& chunk,
                                 const std::string& viewer) {
  // The set names each sender once, however many events they have in the chunk.
  std::set<std::string> senders;
  for (const auto& event : chunk)
    senders.insert(std::string(event.as_object().at("sender").as_string()));
  boost::json::array out;
  for (const auto& sender : senders) {
    if (const Event* member = state.state_event(room, "m.room.member", sender))
      out.emplace_back(member->to_json(viewer, {}));
  }
  return out;
}
}  // namespace

// Pages through history in either direction. A token marks a place between events: reading
// backwards starts at its position, and reading forwards starts just after it.
Response messages(Context& context) {
  HS_TRY(room, existing_room(context, context.args[0]));
  HS_TRY(until, visible_until(context, *room));
  auto dir = context.request.query_param("dir");
  if (!dir) return error_response(api_error(400, "M_MISSING_PARAM", "Missing 'dir'"));
  if (*dir != "b" && *dir != "f") return error_response(api_error(400, "M_INVALID_PARAM", "'dir' must be b or f"));
  HS_TRY(limit, limit_param(context.request, 10));
  bool backwards = *dir == "b";
  // Without a token, backwards starts at the newest position the user may see, and forwards at the
  // beginning of the room.
  std::int64_t from = backwards ? std::min<std::int64_t>(context.state.stream, until) : 0;
  if (auto token = context.request.query_param("from")) {
    HS_TRY(parsed, parse_token(*token));
    from = parsed;
  }
  std::optional<std::int64_t> to;
  if (auto token = context.request.query_param("to")) {
    HS_TRY(parsed, parse_token(*token));
    to = parsed;
  }
  EventFilter filter;
  if (auto text = context.request.query_param("filter")) {
    boost::system::error_code ec;
    // Parsing with an error code turns bad JSON into a 400 instead of an exception.
    boost::json::value parsed = boost::json::parse(*text, ec);
    if (ec) return error_response(api_error(400, "M_NOT_JSON", "The filter is not JSON"));
    if (!parsed.is_object()) return error_response(api_error(400, "M_BAD_JSON", "The filter must be an object"));
    HS_TRY(read, read_event_filter(parsed.as_object()));
    filter = std::move(read);
  }
  boost::json::array chunk;
  std::optional<std::int64_t> end;
  // Adds an event, or returns false when the page is full. The event that did not fit proves that
  // more follow, so an exactly filled last page gets no "end" token.
  auto take = [&](const Event& event) {
    if (static_cast<std::int64_t>(chunk.size()) == limit) return false;
    chunk.emplace_back(event.to_json(context.user_id, context.device_id));
    // If the last event taken has position 17, the token is "s16" backwards, where the next page
    // includes its start, and "s17" forwards, where it does not.
    end = backwards ? event.stream - 1 : event.stream;
    return true;
  };
  std::vector<bool> visible = context.state.visible_events(*room, context.user_id);
  auto hidden = [&](const Event& event) {
    // The position is computed from the address, so `event` must be an element of room->events and
    // not a copy. The vector of flags runs parallel to that list.
    return !visible[&event - room->events.data()] || !filter.matches(event.type, event.sender);
  };
  bool more = false;
  if (backwards) {
    for (auto it = room->events.rbegin(); it != room->events.rend(); ++it) {
      // Skipped events do not count towards the limit, so a filtered page can still be full.
      if (it->stream > from || it->stream > until || hidden(*it)) continue;
      // Backwards, the event at `to` is left out; forwards, it is included. Both follow from a
      // token lying just after its event.
      if (to && it->stream <= *to) break;
      if (!take(*it)) {
        more = true;
        break;
      }
    }
  } else {
    for (const Event& event : room->events) {
      if (event.stream <= from || event.stream > until || hidden(event)) continue;
      if (to && event.stream > *to) break;
      if (!take(event)) {
        more = true;
        break;
      }
    }
  }
  boost::json::object out{{"start", "s" + std::to_string(from)}, {"chunk", chunk}};
  // With a limit of 0 more events may exist, but none was taken and there is no position to
  // report.
  if (more && end) out["end"] = "s" + std::to_string(*end);
  if (filter.lazy_load_members) out["state"] = senders_state(context.state, *room, chunk, context.user_id);
  return ok(out);
}

// Returns an event with its visible neighbours and with tokens that messages can use to continue
// on either side.
Response context_around(Context& context) {
  HS_TRY(room, existing_room(context, context.args[0]));
  HS_TRY(until, visible_until(context, *room));
  HS_TRY(limit, limit_param(context.request, 10));
  auto it = std::find_if(room->events.begin(), room->events.end(),
                         [&](const Event& event) { return event.event_id == context.args[1]; });
  std::vector<bool> visible = context.state.visible_events(*room, context.user_id);
  auto hidden = [&](const Event& event) { return !visible[&event - room->events.data()]; };
  // The end test must come first, since the others dereference the iterator. A missing event and
  // one the user may not see give the same 404.
  if (it == room->events.end() || it->stream > until || hidden(*it)) {
    return error_response(api_error(404, "M_NOT_FOUND", "Event not found."));
  }
  // An odd limit gives the extra place to the later events: 5 is split into 2 before and 3 after.
  // The event itself is not counted.
  std::int64_t before_count = limit / 2;
  std::int64_t after_count = limit - before_count;
  boost::json::array before;
  boost::json::array after;
  // These hold if there are no neighbours: an event at 20 gives "s19" and "s20", so paging either
  // way does not repeat it.
  std::int64_t start = it->stream - 1;
  std::int64_t end = it->stream;
  // A reverse iterator made from `it` starts at the element before it, so the list runs from
  // newest to oldest without the event itself.
  for (auto back = std::make_reverse_iterator(it); back != room->events.rend(); ++back) {
    if (static_cast<std::int64_t>(before.size()) == before_count) break;
    if (hidden(*back)) continue;
    before.emplace_back(back->to_json(context.user_id, context.device_id));
    start = back->stream - 1;
  }
  // Only this direction tests `until`, because events before a visible position lie below it
  // already.
  for (auto next = std::next(it); next != room->events.end() && next->stream <= until; ++next) {
    if (static_cast<std::int64_t>(after.size()) == after_count) break;
    if (hidden(*next)) continue;
    after.emplace_back(next->to_json(context.user_id, context.device_id));
    end = next->stream;
  }
  boost::json::array state;
  for (const auto& [key, index] : room->state)
    state.emplace_back(room->events[index].to_json(context.user_id, {}));
  return ok(boost::json::object{{"event", it->to_json(context.user_id, context.device_id)},
                                {"events_before", std::move(before)},
                                {"events_after", std::move(after)},
                                {"start", "s" + std::to_string(start)},
                                {"end", "s" + std::to_string(end)},
                                {"state", std::move(state)}});
}

Response event_get(Context& context) {
  HS_TRY(room, existing_room(context, context.args[0]));
  HS_TRY(until, visible_until(context, *room));
  const Event* event = context.state.find_event(context.args[1]);
  // The room is compared before the index is used, because the index counts within the event's own
  // room and would point at the wrong flag in another.
  if (!event || event->room_id != room->id || event->stream > until ||
      !context.state.visible_events(*room, context.user_id)[context.state.event_index.at(event->event_id).second]) {
    return error_response(api_error(404, "M_NOT_FOUND", "Event not found."));
  }
  return ok(event->to_json(context.user_id, context.device_id));
}

Response members(Context& context) {
  HS_TRY(room, existing_room(context, context.args[0]));
  // Only the check matters here, not the position. It lets former members ask for the list as
  // well.
  HS_CHECK(visible_until(context, *room));
  auto wanted = context.request.query_param("membership");
  auto unwanted = context.request.query_param("not_membership");
  boost::json::array chunk;
  for (const auto& [key, index] : room->state) {
    if (key.first != "m.room.member") continue;
    std::string membership = context.state.membership(*room, key.second);
    // Both filters apply when both are given. With not_membership=leave alone, joined, invited and
    // banned users remain.
    if ((wanted && membership != *wanted) || (unwanted && membership == *unwanted)) continue;
    chunk.emplace_back(room->events[index].to_json(context.user_id, {}));
  }
  return ok(boost::json::object{{"chunk", std::move(chunk)}});
}

Response joined_members(Context& context) {
  HS_TRY(room, joined_room(context, context.args[0]));
  boost::json::object joined;
  for (const auto& [key, index] : room->state) {
    if (key.first != "m.room.member" || context.state.membership(*room, key.second) != "join") continue;
    const auto& content = room->events[index].content;
    boost::json::object profile;
    // The values come from the member event, so a name set for this room alone is shown. The
    // response spells the field "display_name", unlike the event.
    if (auto name = content.find("displayname"); name != content.end()) profile["display_name"] = name->value();
    if (auto avatar = content.find("avatar_url"); avatar != content.end()) profile["avatar_url"] = avatar->value();
    joined[key.second] = std::move(profile);
  }
  return ok(boost::json::object{{"joined", std::move(joined)}});
}

namespace {
Status set_receipt(Context& context, Room& room, const std::string& type, const std::string& event_id,
                   const std::string& thread_id) {
  State& state = context.state;
  // The type comes from the path of the request, so it is checked before it becomes a key in the
  // map of receipts.
  if (!receipt_types.contains(type)) return api_error(400, "M_INVALID_PARAM", "Unknown receipt type " + type);
  const Event* event = state.find_event(event_id);
  if (!event || event->room_id != room.id) return api_error(404, "M_NOT_FOUND", "Event not found.");
  // The fully-read marker belongs to the user and goes into the account data of this room. The new
  // stream position marks it as changed.
  if (type == "m.fully_read") {
    context.user().room_account_data[room.id]["m.fully_read"] =
        Stamped{state.bump(), boost::json::object{{"event_id", event_id}}};
    return {};
  }
  // Keyed by user and thread, so a newer receipt replaces the older one for the same thread only.
  // An empty thread id stands for a receipt without a thread.
  room.receipts[type][{context.user_id, thread_id}] = Receipt{event_id, State::now_ms(), state.bump(), thread_id};
  return {};
}
}  // namespace

Response receipt(Context& context) {
  HS_TRY(room, joined_room(context, context.args[0]));
  HS_TRY(body, json_body(context.request));
  HS_TRY(thread_id, opt_string(body, "thread_id"));
  HS_CHECK(set_receipt(context, *room, context.args[1], context.args[2], thread_id.value_or("")));
  return ok();
}

Response read_markers(Context& context) {
  HS_TRY(room, joined_room(context, context.args[0]));
  HS_TRY(body, json_body(context.request));
  // Each marker is optional. They are applied in this order, and an error ends the request with
  // the earlier ones already stored.
  for (const char* type : {"m.fully_read", "m.read", "m.read.private"}) {
    HS_TRY(event_id, opt_string(body, type));
    if (event_id) HS_CHECK(set_receipt(context, *room, type, *event_id, ""));
  }
  return ok();
}

Response typing(Context& context) {
  HS_TRY(room, joined_room(context, context.args[0]));
  if (context.args[1] != context.user_id) {
    return error_response(api_error(403, "M_FORBIDDEN", "Cannot set typing for another user"));
  }
  HS_TRY(body, json_body(context.request));
  auto it = body.find("typing");
  if (it == body.end()) return error_response(api_error(400, "M_MISSING_PARAM", "Missing 'typing'"));
  if (!it->value().is_bool()) return error_response(api_error(400, "M_BAD_JSON", "'typing' must be a boolean"));
  HS_TRY(timeout, opt_int(body, "timeout"));
  if (it->value().as_bool()) {
    // The default is 30 seconds and the range 0 to 120 seconds, so 600000 becomes 120000. A
    // negative value becomes 0 and has run out by the next expire_typing.
    auto duration = std::chrono::milliseconds(std::clamp<std::int64_t>(timeout.value_or(30000), 0, 120000));
    room->typing[context.user_id] = std::chrono::steady_clock::now() + duration;
  } else {
    room->typing.erase(context.user_id);
  }
  // Stopping counts as a change too, so the position moves in both cases.
  room->typing_stream = context.state.bump();
  return ok();
}

// Resolves an alias without asking for membership, since a user needs the room id before joining.
// This server is the only one listed.
Response alias_get(Context& context) {
  auto it = context.state.aliases.find(context.args[0]);
  if (it == context.state.aliases.end()) return error_response(api_error(404, "M_NOT_FOUND", "Room alias not found"));
  return ok(boost::json::object{{"room_id", it->second},
                                {"servers", boost::json::array{boost::json::value(context.state.server_name)}}});
}

}  // namespace zirk::homeserver
