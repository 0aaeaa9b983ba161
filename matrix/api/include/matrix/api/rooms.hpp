#pragma once

// Room requests: creating, joining, leaving, forgetting, inviting, kicking, typing and the room's own name, topic
// and picture. Like the rest of matrix/api they go through MatrixHttp and read the answers strictly.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "matrix/api/api.hpp"

namespace zirk::matrix::api {

enum class RoomPreset { private_chat, public_chat, trusted_private_chat };

// Private rooms are left out of the server's public room directory, which is also what the server does without the
// field, so only `public_room` is sent.
enum class RoomVisibility { private_room, public_room };

struct InitialStateEvent {
  std::string type;
  std::string state_key;
  boost::json::object content;
};

struct CreateRoom {
  std::optional<RoomPreset> preset;
  std::optional<std::string> name;
  std::optional<std::string> topic;
  RoomVisibility visibility = RoomVisibility::private_room;
  // The localpart of an alias to publish for the room (the server adds "#" and ":server").
  std::optional<std::string> room_alias_name;
  std::vector<std::string> invite;
  bool is_direct = false;
  std::vector<InitialStateEvent> initial_state;
  std::optional<boost::json::object> power_level_content_override;
  // Extra content of the creation event, such as {"type": "m.space"} for a space.
  std::optional<boost::json::object> creation_content;
  std::optional<std::string> room_version;
};

// The new room's ID. Not retried: a repeated request would make a second room.
Task<std::string> create_room(MatrixHttp& http, CreateRoom request);

// Joins a room by its ID or by an alias; `via` names servers that can help join a room this server is not in yet.
// Returns the joined room's ID.
Task<std::string> join_room(MatrixHttp& http, std::string room_id_or_alias, std::vector<std::string> via = {});

// Leaving an invitation declines it.
boost::asio::awaitable<Status> leave_room(MatrixHttp& http, std::string room_id,
                                          std::optional<std::string> reason = std::nullopt);
// Only a room the account has left can be forgotten.
boost::asio::awaitable<Status> forget_room(MatrixHttp& http, std::string room_id);

boost::asio::awaitable<Status> invite_user(MatrixHttp& http, std::string room_id, std::string user_id,
                                           std::optional<std::string> reason = std::nullopt);
boost::asio::awaitable<Status> kick_user(MatrixHttp& http, std::string room_id, std::string user_id,
                                         std::optional<std::string> reason = std::nullopt);

// Tells the room the user is typing, for at most `timeout`, or has stopped (`typing` false; timeout not sent).
boost::asio::awaitable<Status> set_typing(MatrixHttp& http, std::string room_id, std::string user_id, bool typing,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The room's own name, topic and picture, each one state event; they return the event's ID.
Task<std::string> set_room_name(MatrixHttp& http, std::string room_id, std::string name);
Task<std::string> set_room_topic(MatrixHttp& http, std::string room_id, std::string topic);
Task<std::string> set_room_avatar(MatrixHttp& http, std::string room_id, std::string mxc_url);

}  // namespace zirk::matrix::api
