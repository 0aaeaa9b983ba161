/*
 * Creates servers, which are Matrix spaces, and the channels inside them. A new server is a
 * private room of type m.space that gets a first channel, "general", through the same path as
 * channels added later. That path cleans the typed name, checks the user's power level in the
 * locally synced state, creates an encrypted room that points to the space, and then lists the
 * room in the space. The link therefore exists in both directions, and a channel that cannot be
 * listed is given up again.
 */
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/log.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/rooms/rooms.hpp"
#include "matrix/room/power_levels.hpp"
#include "matrix/room/room.hpp"
#include "own_server.hpp"

namespace zirk::core::rooms {

namespace {

bool is_white_space(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// The event levels a new room gets by default. They go with the override, since a homeserver that merges the
// override only at its top level would otherwise drop them, leaving "m.room.power_levels" at the state default.
boost::json::object default_event_levels() {
  return {{"m.room.name", 50},
          {"m.room.power_levels", 100},
          {"m.room.history_visibility", 100},
          {"m.room.canonical_alias", 50},
          {"m.room.avatar", 50},
          {"m.room.tombstone", 100},
          {"m.room.server_acl", 100},
          {"m.room.encryption", 100}};
}

// Decides from local state alone, without a request. A space that is not synced yet, or has no
// power levels, counts as not permitted, so callers must let a sync bring the space first.
bool may_add_channels(const matrix::client::Client& client, const std::string& space_id, const std::string& user_id) {
  return client.with_state([&](const matrix::room::AccountState* state) {
    const matrix::room::Room* space = state ? state->room(space_id) : nullptr;
    const boost::json::object* levels = space ? space->power_levels() : nullptr;
    return levels != nullptr && matrix::room::user_can_send_state(*levels, user_id, "m.space.child");
  });
}

Result<matrix::api::CreateRoom> channel_request(const std::string& space_id, std::string name,
                                                const std::optional<std::string>& topic,
                                                const std::string& own_server) {
  matrix::api::CreateRoom request;
  request.name = std::move(name);
  if (topic) {
    auto trimmed = ZIRK_TRY(unicode::trim(*topic));
    // A topic of nothing but spaces is treated like no topic, so the room gets no topic event at
    // all.
    if (!trimmed.empty()) request.topic = std::move(trimmed);
  }
  request.preset = matrix::api::RoomPreset::private_chat;
  request.power_level_content_override = ZIRK_TRY(call_member_power_levels());
  // Sent with the creation request, so the room is encrypted from its start. The restricted join
  // rule admits members of the space without an invitation, and the parent event uses the space's
  // ID as its state key.
  request.initial_state = {
      {"m.room.encryption", "", detail::megolm_settings()},
      {"m.room.join_rules",
       "",
       {{"join_rule", "restricted"},
        {"allow", boost::json::array{{{"type", "m.room_membership"}, {"room_id", space_id}}}}}},
      {"m.space.parent", space_id, {{"via", boost::json::array{own_server}}, {"canonical", true}}},
  };
  return request;
}

}  // namespace

Result<boost::json::object> call_member_power_levels() {
  boost::json::object events = default_event_levels();
  // Call membership is a state event, which ordinary members at level 0 could not send at the
  // usual state default of 50. Level 0 lets them join calls.
  events[matrix::room::call_member_event_type] = 0;
  return boost::json::object{{"events", std::move(events)}};
}

// Turns typed text into a channel name. For " # My Team " the first trim gives "# My Team",
// dropping the hash and trimming again gives "My Team", and lower-casing and hyphenating give
// "my-team".
Result<std::string> channel_name(std::string_view typed) {
  auto trimmed = ZIRK_TRY(unicode::trim(typed));
  // Only leading hashes go: "## #" is cut at index 2 to " #", and the second trim leaves "#". Text
  // made of hashes alone has no such index and becomes empty, which is refused below.
  const auto name_start = trimmed.find_first_not_of('#');
  auto bare = ZIRK_TRY(unicode::trim(name_start == std::string::npos ? std::string_view()
                                                                     : std::string_view(trimmed).substr(name_start)));
  if (bare.empty()) return Error("give the channel a name");
  const auto lower = ZIRK_TRY(unicode::to_lower(bare));
  std::string name;
  for (std::int32_t offset = 0; offset < static_cast<std::int32_t>(lower.size());) {
    const std::int32_t start = offset;
    UChar32 c = 0;
    // Moves offset past one whole UTF-8 character, so the bytes from start to offset are copied
    // together. A two-byte no-break space becomes a single hyphen, while two spaces in a row
    // become two.
    U8_NEXT(lower.data(), offset, static_cast<std::int32_t>(lower.size()), c);
    if (is_white_space(c))
      name += '-';
    else
      name.append(lower, start, offset - start);
  }
  return name;
}

boost::asio::awaitable<Result<std::string>> create_server(matrix::client::Client client, std::string name) {
  ZIRK_CO_TRY(auto trimmed, unicode::trim(name));
  if (trimmed.empty()) co_return Error("give the server a name");
  matrix::api::CreateRoom request;
  request.name = std::move(trimmed);
  request.preset = matrix::api::RoomPreset::private_chat;
  request.creation_content = boost::json::object{{"type", "m.space"}};
  ZIRK_CO_TRY(auto levels, call_member_power_levels());
  request.power_level_content_override = std::move(levels);
  ZIRK_CO_TRY_CONTEXT(auto space_id, "creating the server", co_await client.create_room(std::move(request)));
  log::info(log_target, "server created", {{"space_id", space_id}});
  // The first channel needs the server's power levels, which only a sync brings.
  co_await detail::wait_until_synced(client, space_id);
  ZIRK_CO_TRY(auto channel_id, co_await create_channel(client, space_id, "general", std::nullopt));
  (void)channel_id;
  co_return space_id;
}

boost::asio::awaitable<Result<std::string>> create_channel(matrix::client::Client client, std::string space_id,
                                                           std::string name, std::optional<std::string> topic) {
  ZIRK_CO_TRY(auto channel, channel_name(name));
  ZIRK_CO_TRY(auto user_id, detail::own_user_id(client));
  const std::string own_server = detail::own_server_name(user_id);
  // Must come before the permission check, which looks the space up in local state by its resolved
  // ID.
  ZIRK_CO_TRY(auto space, resolve_room(client, space_id));
  if (!may_add_channels(client, space, user_id)) co_return Error("Only the server's admins can create channels.");
  ZIRK_CO_TRY_CONTEXT(auto request, "creating the channel",
                      channel_request(space, std::move(channel), topic, own_server));
  ZIRK_CO_TRY_CONTEXT(auto channel_id, "creating the channel", co_await client.create_room(std::move(request)));
  boost::json::object child;
  child["via"] = boost::json::array{boost::json::value(own_server)};
  // The state key is the new channel's ID, so the room has to exist before the space can list it.
  auto linked = co_await client.send_state_event(space, "m.space.child", channel_id, std::move(child));
  if (!linked) {
    // A channel its server does not list would be unreachable from the room list.
    (void)co_await client.leave_room(channel_id);
    (void)co_await client.forget_room(channel_id);
    co_return std::move(linked).error().context("adding the channel to the server");
  }
  co_return channel_id;
}

}  // namespace zirk::core::rooms
