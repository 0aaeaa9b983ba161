// /sync: everything that changed for the caller since a stream position, waiting for a change when asked to.

#include <algorithm>

#include "base/try.hpp"
#include "filter.hpp"
#include "push.hpp"
#include "routes.hpp"

namespace zirk::homeserver {

namespace {

// Caps one response. With 250 queued messages, three syncs carry 100, 100 and 50, as long as each
// one passes the next_batch of the sync before it.
constexpr std::size_t max_to_device_per_sync = 100;
// Longest single wait in sync(). Typing entries run out by time alone and nothing signals that, so
// a parked request has to wake and look.
constexpr std::chrono::milliseconds typing_check_interval{1000};

// An absent since means an initial sync, which differs from a since of 0: build() tests for
// presence and not for the number. A timeout of 0 answers at once.
struct SyncParams {
  std::optional<std::int64_t> since;
  SyncFilter filter;
  bool full_state = false;
  std::int64_t timeout_ms = 0;
};

// Accepts plain digits only, so signs, spaces and an empty text are refused. The limit of 15
// digits keeps the multiplication below far from overflowing 64 bits. The name in `what` goes into
// the error message.
Result<std::int64_t> parse_number(const std::string& text, const char* what) {
  if (text.empty() || text.size() > 15) return api_error(400, "M_INVALID_PARAM", std::string("Invalid ") + what);
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return api_error(400, "M_INVALID_PARAM", std::string("Invalid ") + what);
    value = value * 10 + (c - '0');
  }
  return value;
}

// Parameters that are absent keep the defaults of SyncParams, and the first bad one ends the
// request with a 400.
Result<SyncParams> read_params(Context& context) {
  SyncParams params;
  const Request& request = context.request;
  if (auto since = request.query_param("since")) {
    // Positions travel as "s" plus the number, the same form build() writes to next_batch and
    // room_window() to prev_batch.
    if (!since->starts_with("s")) return api_error(400, "M_INVALID_PARAM", "Invalid 'since' token");
    auto value = ZIRK_TRY(parse_number(since->substr(1), "'since' token"));
    // A position this server never gave out (another server's, or from before a restart) would never see news.
    if (value > context.state.stream) return api_error(400, "M_INVALID_PARAM", "Unknown 'since' token");
    params.since = value;
  }
  if (auto timeout = request.query_param("timeout")) {
    auto value = ZIRK_TRY(parse_number(*timeout, "timeout"));
    // A longer timeout is lowered to ten minutes and not refused.
    params.timeout_ms = std::min<std::int64_t>(value, 600000);
  }
  if (auto full_state = request.query_param("full_state")) {
    if (*full_state != "true" && *full_state != "false") {
      return api_error(400, "M_INVALID_PARAM", "'full_state' must be true or false");
    }
    params.full_state = *full_state == "true";
  }
  if (auto filter = request.query_param("filter")) {
    // The parameter holds either the filter itself as JSON or the id of a stored one; an opening
    // brace tells them apart.
    if (filter->starts_with("{")) {
      boost::system::error_code ec;
      boost::json::value parsed = boost::json::parse(*filter, ec);
      if (ec) return api_error(400, "M_NOT_JSON", "The filter is not JSON");
      auto read = ZIRK_TRY(read_sync_filter(parsed));
      params.filter = read;
    } else {
      const auto& filters = context.user().filters;
      auto index = parse_number(*filter, "filter id");
      // Ids are positions in the user's filter list, counted from 0: with two stored filters "1"
      // is the last valid id and "2" is refused. parse_number() never yields a negative value, so
      // the upper bound is enough.
      if (!index || *index >= static_cast<std::int64_t>(filters.size())) {
        return api_error(400, "M_INVALID_PARAM", "Unknown filter " + *filter);
      }
      auto read = ZIRK_TRY(read_sync_filter(filters[*index]));
      params.filter = read;
    }
  }
  return params;
}

// Counts, after the user's unthreaded or main-timeline read receipt, the events the default push rules notify and
// highlight for.
boost::json::object unread_counts(const State& state, const Room& room, const User& user) {
  // Stays 0 when no receipt matches. Otherwise the furthest one wins: a public receipt at 12 and a
  // private one at 20 give 20.
  std::int64_t read_stream = 0;
  for (const char* type : {"m.read", "m.read.private"}) {
    auto receipts = room.receipts.find(type);
    if (receipts == room.receipts.end()) continue;
    for (const char* thread : {"", "main"}) {
      auto mine = receipts->second.find({user.id, thread});
      if (mine == receipts->second.end()) continue;
      // The second half of the index entry is used as a position in this room's events, so a
      // receipt must name an event of the same room. Receipts for events the index lacks are
      // passed over.
      if (auto it = state.event_index.find(mine->second.event_id); it != state.event_index.end()) {
        read_stream = std::max(read_stream, room.events[it->second.second].stream);
      }
    }
  }
  std::int64_t notifications = 0;
  std::int64_t highlights = 0;
  for (const Event& event : room.events) {
    if (event.stream <= read_stream) continue;
    PushActions actions = push_actions(state, room, event, user.id);
    if (actions.notify) ++notifications;
    if (actions.highlight) ++highlights;
  }
  return boost::json::object{{"notification_count", notifications}, {"highlight_count", highlights}};
}

// Both counts include the caller, but the heroes leave the caller out. Heroes come from joined and
// invited members; only when there are none do former members stand in, so that a deserted room
// can still be given a name.
boost::json::object summary(const State& state, const Room& room, const std::string& me) {
  std::vector<std::pair<std::int64_t, std::string>> present;
  std::vector<std::pair<std::int64_t, std::string>> gone;
  std::int64_t joined = 0;
  std::int64_t invited = 0;
  for (const auto& [key, index] : room.state) {
    if (key.first != "m.room.member") continue;
    std::string membership = state.membership(room, key.second);
    if (membership == "join") ++joined;
    if (membership == "invite") ++invited;
    if (key.second == me) continue;
    auto& list = membership == "join" || membership == "invite" ? present : gone;
    list.emplace_back(room.events[index].stream, key.second);
  }
  auto& chosen = present.empty() ? gone : present;
  // Pairs compare by stream position first, so the members whose current membership event is
  // oldest come first, and the user id breaks ties.
  std::sort(chosen.begin(), chosen.end());
  boost::json::array heroes;
  for (std::size_t i = 0; i < chosen.size() && i < 5; ++i)
    heroes.emplace_back(chosen[i].second);
  return boost::json::object{
      {"m.heroes", std::move(heroes)}, {"m.joined_member_count", joined}, {"m.invited_member_count", invited}};
}

// Reduces an event to the four fields an invited user is shown; a missing state key becomes an
// empty string.
boost::json::object stripped(const Event& event) {
  return boost::json::object{{"type", event.type},
                             {"state_key", event.state_key.value_or("")},
                             {"sender", event.sender},
                             {"content", event.content}};
}

// Gathers whichever of these state events the room has, followed by the inviter's membership and
// the caller's own.
boost::json::array invite_state(const State& state, const Room& room, const std::string& me) {
  boost::json::array events;
  for (const char* type : {"m.room.create", "m.room.join_rules", "m.room.name", "m.room.avatar",
                           "m.room.canonical_alias", "m.room.encryption", "m.room.topic"}) {
    if (const Event* event = state.state_event(room, type)) events.emplace_back(stripped(*event));
  }
  if (const Event* own = state.state_event(room, "m.room.member", me)) {
    // The sender of the caller's membership event is the inviter. If that is the caller, both
    // lookups return the same event, and the pointer comparison keeps it from being listed twice.
    if (const Event* inviter = state.state_event(room, "m.room.member", own->sender); inviter && inviter != own) {
      events.emplace_back(stripped(*inviter));
    }
    events.emplace_back(stripped(*own));
  }
  return events;
}

// build() uses has_news to leave quiet joined rooms out of an incremental response.
struct RoomWindow {
  boost::json::object body;
  bool has_news = false;
};

// The timeline, state and prev_batch of `room` for events in (since, until].
RoomWindow room_window(const Context& context, const Room& room, std::int64_t since, std::int64_t until,
                       const SyncParams& params, bool initial) {
  // Holds one flag per entry of room.events, in the same order, which is why the loop below goes
  // by index.
  std::vector<bool> visible = context.state.visible_events(room, context.user_id);
  std::vector<const Event*> fresh;
  for (std::size_t i = 0; i < room.events.size(); ++i) {
    const Event& event = room.events[i];
    if (event.stream > since && event.stream <= until && visible[i] &&
        params.filter.timeline.matches(event.type, event.sender)) {
      fresh.push_back(&event);
    }
  }
  std::size_t limit = static_cast<std::size_t>(params.filter.timeline_limit);
  // With 25 fresh events and a limit of 10, the newest 10 are sent and limited is true; the client
  // can page back through the other 15 from prev_batch.
  bool limited = fresh.size() > limit;
  std::vector<const Event*> timeline(limited ? fresh.end() - limit : fresh.begin(), fresh.end());
  // State is reported as it stood just before this position. An empty timeline puts it past the
  // window, so that state changes up to `until` are still covered.
  std::int64_t timeline_start = timeline.empty() ? until + 1 : timeline.front()->stream;
  std::map<std::pair<std::string, std::string>, const Event*> state_at_start;
  for (const Event& event : room.events) {
    // Stopping here relies on room.events being in ascending stream order.
    if (event.stream >= timeline_start) break;
    if (!event.state_key || !params.filter.state.matches(event.type, event.sender)) continue;
    // An incremental sync reports only state set between since and the timeline, for instance in
    // the 15 events a limit cut off. An initial or full_state sync goes back to the start of the
    // room.
    if (!initial && !params.full_state && event.stream <= since) continue;
    // Later events replace earlier ones with the same type and state key, which leaves the value
    // in force where the timeline begins.
    state_at_start[{event.type, *event.state_key}] = &event;
  }
  boost::json::array state_events;
  for (const auto& [key, event] : state_at_start)
    state_events.emplace_back(event->to_json(context.user_id, {}, false));
  boost::json::array timeline_events;
  for (const Event* event : timeline)
    timeline_events.emplace_back(event->to_json(context.user_id, context.device_id, false));
  RoomWindow window;
  window.has_news = !timeline_events.empty() || !state_events.empty();
  // A timeline whose first event is at 41 gives "s40", the last position before it.
  window.body["timeline"] = boost::json::object{{"events", std::move(timeline_events)},
                                                {"limited", limited},
                                                {"prev_batch", "s" + std::to_string(timeline_start - 1)}};
  window.body["state"] = boost::json::object{{"events", std::move(state_events)}};
  return window;
}

// Typing is sent as the whole current list, while receipts are sent only if newer than since,
// nested by event id, receipt type and user.
boost::json::array room_ephemeral(const Context& context, const Room& room, std::int64_t since, bool initial,
                                  const EventFilter& filter) {
  boost::json::array events;
  // A typing_stream newer than since sends the list even when it is empty, which is how a client
  // learns that the last person stopped typing.
  if (filter.matches_type("m.typing") && ((initial && !room.typing.empty()) || room.typing_stream > since)) {
    boost::json::array ids;
    for (const auto& [user, expiry] : room.typing)
      ids.emplace_back(user);
    events.emplace_back(
        boost::json::object{{"type", "m.typing"}, {"content", boost::json::object{{"user_ids", std::move(ids)}}}});
  }
  boost::json::object receipts;
  for (const auto& [type, by_user] : room.receipts) {
    for (const auto& [key, receipt] : by_user) {
      const std::string& user = key.first;
      if (receipt.stream <= since) continue;
      // Private receipts go to their owner alone.
      if (type == "m.read.private" && user != context.user_id) continue;
      boost::json::object data{{"ts", receipt.ts}};
      if (!receipt.thread_id.empty()) data["thread_id"] = receipt.thread_id;
      // Indexing adds a null for a new key, so it is turned into an object before use; an object
      // already there is kept, so receipts of several users on one event are merged.
      auto& per_event = receipts[receipt.event_id];
      if (!per_event.is_object()) per_event = boost::json::object();
      auto& per_type = per_event.as_object()[type];
      if (!per_type.is_object()) per_type = boost::json::object();
      per_type.as_object()[user] = std::move(data);
    }
  }
  if (!receipts.empty() && filter.matches_type("m.receipt"))
    events.emplace_back(boost::json::object{{"type", "m.receipt"}, {"content", std::move(receipts)}});
  return events;
}

// Serves both global and per-room account data; each entry carries the stream position compared
// here.
boost::json::array account_data_since(const std::map<std::string, Stamped>& data, std::int64_t since,
                                      const EventFilter& filter) {
  boost::json::array events;
  for (const auto& [type, stamped] : data) {
    if (stamped.stream > since && filter.matches_type(type))
      events.emplace_back(boost::json::object{{"type", type}, {"content", stamped.content}});
  }
  return events;
}

// `empty` tells sync() whether there is anything worth answering an incremental request with.
struct Built {
  boost::json::object body;
  bool empty = true;
};

// Assembles one whole response. `now` is read once and serves as the end of joined rooms' windows,
// the delivery stamp and next_batch, so the token matches what was sent.
Built build(Context& context, const SyncParams& params) {
  State& state = context.state;
  User& user = context.user();
  const std::string& me = context.user_id;
  std::int64_t since = params.since.value_or(0);
  bool initial = !params.since;
  std::int64_t now = state.stream;
  Built out;
  boost::json::object join;
  boost::json::object invite;
  boost::json::object leave;
  for (auto& [room_id, room] : state.rooms) {
    const Event* member = state.state_event(room, "m.room.member", me);
    if (!member || !params.filter.includes_room(room_id)) continue;
    std::string membership = state.membership(room, me);
    if (membership == "join") {
      bool fresh_join = initial || member->stream > since;
      // A join that follows another membership sends the room from its beginning. A profile change
      // also writes a join event, but its previous content already says join: with since 40 and
      // such an event at 45, room_since stays 40, whereas a real join at 45 makes it 0.
      std::int64_t room_since = fresh_join && !initial && member->content.at("membership") == "join" &&
                                        (!member->prev_content || !member->prev_content->contains("membership") ||
                                         member->prev_content->at("membership") != "join")
                                    ? 0
                                    : since;
      bool room_initial = initial || room_since == 0;
      RoomWindow window = room_window(context, room, room_since, now, params, room_initial);
      boost::json::array ephemeral = room_ephemeral(context, room, room_since, room_initial, params.filter.ephemeral);
      boost::json::array room_data;
      if (auto data = user.room_account_data.find(room_id); data != user.room_account_data.end()) {
        room_data = account_data_since(data->second, room_since, params.filter.room_account_data);
      }
      // Skips unread counts and summary for rooms without news, so a change in those alone does
      // not list the room.
      if (!room_initial && !window.has_news && ephemeral.empty() && room_data.empty()) continue;
      boost::json::object body = std::move(window.body);
      body["ephemeral"] = boost::json::object{{"events", std::move(ephemeral)}};
      body["account_data"] = boost::json::object{{"events", std::move(room_data)}};
      body["unread_notifications"] = unread_counts(state, room, user);
      body["summary"] = summary(state, room, me);
      join[room_id] = std::move(body);
    } else if (membership == "invite") {
      // An invite is sent once; later incremental syncs have a since at or past its position.
      if (!initial && member->stream <= since) continue;
      invite[room_id] =
          boost::json::object{{"invite_state", boost::json::object{{"events", invite_state(state, room, me)}}}};
    } else if (!room.forgotten_by.contains(me)) {
      // An initial sync lists left rooms only if the filter asks for them, an incremental one only
      // if the membership changed after since.
      if (initial ? !params.filter.include_leave : member->stream <= since) continue;
      // Someone who never joined (a rejected or withdrawn invite) sees only their own leave.
      bool ever_joined = std::any_of(room.events.begin(), room.events.end(), [&](const Event& event) {
        return event.type == "m.room.member" && event.state_key == me && event.content.contains("membership") &&
               event.content.at("membership") == "join";
      });
      // Starting one position earlier leaves a window of a single position: a leave at 57 gives
      // (56, 57].
      std::int64_t window_since = ever_joined ? since : member->stream - 1;
      // The window ends at the caller's own membership event and not at `now`, which keeps out
      // what happened after they left.
      RoomWindow window = room_window(context, room, window_since, member->stream, params, initial && ever_joined);
      boost::json::object body = std::move(window.body);
      boost::json::array room_data;
      if (auto data = user.room_account_data.find(room_id); data != user.room_account_data.end()) {
        room_data = account_data_since(data->second, since, params.filter.room_account_data);
      }
      body["account_data"] = boost::json::object{{"events", std::move(room_data)}};
      leave[room_id] = std::move(body);
    }
  }

  boost::json::array global_data = account_data_since(user.account_data, since, params.filter.account_data);
  // Users who never stored push rules get the defaults, so that a client starts with a full set.
  if (initial && !user.account_data.contains("m.push_rules") &&
      params.filter.account_data.matches_type("m.push_rules")) {
    global_data.emplace_back(boost::json::object{{"type", "m.push_rules"},
                                                 {"content", boost::json::object{{"global", default_push_rules(me)}}}});
  }

  boost::json::array to_device;
  Device& device = context.device();
  // A later since acknowledges what an earlier response carried; messages beyond this response's cap stay queued.
  std::erase_if(device.inbox, [&](const ToDeviceMessage& message) {
    // Without a since nothing is acknowledged, so an initial sync sends delivered messages again.
    return !initial && message.delivered_in && *message.delivered_in <= since;
  });
  for (auto& message : device.inbox) {
    if (to_device.size() == max_to_device_per_sync) break;
    to_device.emplace_back(message.event);
    // Equal to this response's next_batch, so the message is dropped once the client comes back
    // with that token.
    message.delivered_in = now;
  }

  boost::json::array changed;
  boost::json::array left;
  if (!initial) {
    DeviceListChanges changes = state.device_list_changes(me, since, now);
    for (const auto& id : changes.changed)
      changed.emplace_back(id);
    for (const auto& id : changes.left)
      left.emplace_back(id);
  }

  // Starting at 0 keeps this algorithm in the reply when its keys have run out, which prompts the
  // client to upload more.
  boost::json::object otk_counts{{"signed_curve25519", 0}};
  for (const auto& [key_id, key] : device.one_time_keys) {
    // Key ids have the form algorithm:id, so "signed_curve25519:AAAA" counts towards
    // "signed_curve25519".
    std::string algorithm = key_id.substr(0, key_id.find(':'));
    otk_counts[algorithm] = otk_counts.contains(algorithm) ? otk_counts[algorithm].as_int64() + 1 : 1;
  }
  boost::json::array fallback_types;
  // After a fallback key has been used the list stays empty, which tells the client to supply a
  // new one. The set names an algorithm once however many keys it has.
  if (!device.fallback_used) {
    std::set<std::string> algorithms;
    for (const auto& [key_id, key] : device.fallback_keys)
      algorithms.insert(key_id.substr(0, key_id.find(':')));
    for (const auto& algorithm : algorithms)
      fallback_types.emplace_back(algorithm);
  }

  // Key counts and fallback types are not considered, so a change in those alone does not end a
  // wait.
  out.empty = join.empty() && invite.empty() && leave.empty() && global_data.empty() && to_device.empty() &&
              changed.empty() && left.empty();
  out.body["next_batch"] = "s" + std::to_string(now);
  out.body["rooms"] =
      boost::json::object{{"join", std::move(join)}, {"invite", std::move(invite)}, {"leave", std::move(leave)}};
  out.body["account_data"] = boost::json::object{{"events", std::move(global_data)}};
  out.body["to_device"] = boost::json::object{{"events", std::move(to_device)}};
  out.body["device_lists"] = boost::json::object{{"changed", std::move(changed)}, {"left", std::move(left)}};
  out.body["device_one_time_keys_count"] = std::move(otk_counts);
  out.body["device_unused_fallback_key_types"] = std::move(fallback_types);
  out.body["presence"] = boost::json::object{{"events", boost::json::array()}};
  return out;
}

}  // namespace

// Each pass expires typing, checks the session, builds a response and either returns it or waits
// for the next change.
Response sync(Context& context) {
  HS_TRY(params, read_params(context));
  State& state = context.state;
  // Set once before the loop, so wake-ups do not prolong the request.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(params.timeout_ms);
  while (true) {
    for (auto& [room_id, room] : state.rooms) {
      // Has to run before build(): the bump moves typing_stream past the caller's since, which
      // makes the room count as news in this same pass.
      if (state.membership(room, context.user_id) == "join" && expire_typing(room)) room.typing_stream = state.bump();
    }
    // The session may have ended while this request was parked.
    if (!state.sessions.contains(context.access_token)) {
      return error_response(api_error(401, "M_UNKNOWN_TOKEN", "Access token has been revoked"));
    }
    Built built = build(context, params);
    auto now = std::chrono::steady_clock::now();
    // An initial sync is answered even when empty. With a timeout of 0 the deadline has already
    // passed here, so the loop runs once.
    if (!built.empty || !params.since || now >= deadline || state.stopping) return ok(built.body);
    // Read while the lock is still held, so a change made after the build cannot slip by before
    // the wait begins.
    std::int64_t seen = state.stream;
    // Waiting releases the lock so that other requests can change the state. A timeout of 2500 ms
    // without changes wakes at about 1000, 2000 and 2500 ms.
    state.changed.wait_until(context.lock, std::min(deadline, now + typing_check_interval),
                             [&] { return state.stream != seen || state.stopping; });
  }
}

}  // namespace zirk::homeserver
