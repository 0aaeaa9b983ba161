/*
 * Builds the client requests that create, join, leave and forget rooms, change membership, send
 * typing notices and set a room's name, topic or picture. Creating and joining read a room ID out
 * of the answer, while the membership and typing calls share one helper that expects an object and
 * returns a Status. The name, topic and picture setters go through put_state_event and return an
 * event ID. Failures carry a context text saying which operation was under way, so callers can
 * report them without adding their own.
 */
#include "matrix/api/rooms.hpp"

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

// The return after the switch covers a value outside the enumerators, which a cast could produce.
std::string_view preset_text(RoomPreset preset) {
  switch (preset) {
    case RoomPreset::private_chat:
      return "private_chat";
    case RoomPreset::public_chat:
      return "public_chat";
    case RoomPreset::trusted_private_chat:
      return "trusted_private_chat";
  }
  return "private_chat";
}

// The `room_id` of an answer: a room ID begins with "!" and has something after it.
Result<std::string> read_room_id(const boost::json::value& answer) {
  auto object = ZIRK_TRY(json::as_object(answer, ""));
  auto room_id = ZIRK_TRY(json::get_string(object, "room_id"));
  if (room_id.size() < 2 || room_id.front() != '!') return Error("field `room_id`: not a room ID");
  return std::string(room_id);
}

// Membership requests answer with an empty object; anything else is a server that did not do what was asked.
Status read_empty_answer(const boost::json::value& answer) {
  // Just the outer type is checked: an object with members still passes, while an array or a
  // string is an error.
  ZIRK_TRY(json::as_object(answer, ""));
  return {};
}

// Without a reason the key is left out altogether, not sent as null. An empty but present reason
// is still sent.
boost::json::object with_reason(boost::json::object body, const std::optional<std::string>& reason) {
  if (reason) body["reason"] = *reason;
  return body;
}

// The request and the text are taken by value so that they live in the coroutine frame across the
// suspension; http is a reference and must outlive the operation. The same text labels a failed
// request and an answer of the wrong shape.
boost::asio::awaitable<Status> post_membership(MatrixHttp& http, MatrixRequest request, std::string what) {
  ZIRK_CO_TRY_CONTEXT(auto answer, what, co_await http.request(std::move(request)));
  co_return read_empty_answer(answer).context(what);
}

}  // namespace

Task<std::string> create_room(MatrixHttp& http, CreateRoom create) {
  boost::json::object body;
  // Unset optional fields are omitted from the body, which leaves their defaults to the server.
  if (create.preset) body["preset"] = preset_text(*create.preset);
  if (create.name) body["name"] = *create.name;
  if (create.topic) body["topic"] = *create.topic;
  // Only the public value is written out; by the Matrix specification a missing visibility means
  // private.
  if (create.visibility == RoomVisibility::public_room) body["visibility"] = "public";
  if (create.room_alias_name) body["room_alias_name"] = *create.room_alias_name;
  if (!create.invite.empty()) {
    boost::json::array invite;
    for (std::string& user_id : create.invite)
      invite.emplace_back(std::move(user_id));
    body["invite"] = std::move(invite);
  }
  body["is_direct"] = create.is_direct;
  if (!create.initial_state.empty()) {
    boost::json::array events;
    // The type and state key are moved out of create, which this coroutine owns by value; the
    // content is copied.
    for (InitialStateEvent& event : create.initial_state)
      events.push_back(boost::json::object{
          {"type", std::move(event.type)}, {"state_key", std::move(event.state_key)}, {"content", event.content}});
    body["initial_state"] = std::move(events);
  }
  if (create.power_level_content_override)
    body["power_level_content_override"] = std::move(*create.power_level_content_override);
  if (create.creation_content) body["creation_content"] = std::move(*create.creation_content);
  if (create.room_version) body["room_version"] = *create.room_version;

  // Unlike joining, this request does not set retry_safe: a repeated create that had already
  // succeeded would make a second room.
  MatrixRequest request{.method = Method::post, .path = client_path("/createRoom"), .body = std::move(body)};
  ZIRK_CO_TRY_CONTEXT(auto answer, "creating a room", co_await http.request(std::move(request)));
  co_return read_room_id(answer).context("reading the created room");
}

// Accepts an ID or an alias and returns the room ID from the answer, so a caller that knew just
// the alias learns the ID. An alias begins with "#", which would start a URL fragment if put in
// the path as it is, hence path_segment.
Task<std::string> join_room(MatrixHttp& http, std::string room_id_or_alias, std::vector<std::string> via) {
  MatrixRequest request{.method = Method::post,
                        .path = client_path("/join/") + path_segment(room_id_or_alias),
                        .body = boost::json::object{},
                        .retry_safe = true};
  // Servers before Matrix 1.12 read only `server_name`; later ones read `via`.
  for (const std::string& server : via) {
    // Both names are sent for each server, so via = {"a", "b"} adds four query pairs.
    request.query.emplace_back("via", server);
    request.query.emplace_back("server_name", server);
  }
  ZIRK_CO_TRY_CONTEXT(auto answer, "joining " + room_id_or_alias, co_await http.request(std::move(request)));
  co_return read_room_id(answer).context("reading the joined room");
}

boost::asio::awaitable<Status> leave_room(MatrixHttp& http, std::string room_id, std::optional<std::string> reason) {
  MatrixRequest request{.method = Method::post,
                        .path = room_path(room_id) + "/leave",
                        .body = with_reason({}, reason),
                        .retry_safe = true};
  co_return co_await post_membership(http, std::move(request), "leaving " + room_id);
}

boost::asio::awaitable<Status> forget_room(MatrixHttp& http, std::string room_id) {
  MatrixRequest request{.method = Method::post,
                        .path = room_path(room_id) + "/forget",
                        .body = boost::json::object{},
                        .retry_safe = true};
  co_return co_await post_membership(http, std::move(request), "forgetting " + room_id);
}

boost::asio::awaitable<Status> invite_user(MatrixHttp& http, std::string room_id, std::string user_id,
                                           std::optional<std::string> reason) {
  // user_id is copied here because the context text below still needs it.
  boost::json::object body{{"user_id", user_id}};
  MatrixRequest request{
      .method = Method::post, .path = room_path(room_id) + "/invite", .body = with_reason(std::move(body), reason)};
  co_return co_await post_membership(http, std::move(request), "inviting " + user_id + " to " + room_id);
}

boost::asio::awaitable<Status> kick_user(MatrixHttp& http, std::string room_id, std::string user_id,
                                         std::optional<std::string> reason) {
  boost::json::object body{{"user_id", user_id}};
  MatrixRequest request{
      .method = Method::post, .path = room_path(room_id) + "/kick", .body = with_reason(std::move(body), reason)};
  co_return co_await post_membership(http, std::move(request), "removing " + user_id + " from " + room_id);
}

boost::asio::awaitable<Status> set_typing(MatrixHttp& http, std::string room_id, std::string user_id, bool typing,
                                          std::chrono::milliseconds timeout) {
  boost::json::object body{{"typing", typing}};
  // The timeout goes out as a count of milliseconds, so 20s becomes 20000. It has no meaning when
  // typing stops and is left out then.
  if (typing) body["timeout"] = timeout.count();
  MatrixRequest request{
      .method = Method::put, .path = room_path(room_id) + "/typing/" + path_segment(user_id), .body = std::move(body)};
  co_return co_await post_membership(http, std::move(request), "sending the typing notice");
}

Task<std::string> set_room_name(MatrixHttp& http, std::string room_id, std::string name) {
  boost::json::object content{{"name", std::move(name)}};
  // The empty state key addresses the single name event of the room, so a new name replaces the
  // old one. The context is added after the call returns and thus stands in front of any context
  // from put_state_event.
  auto event_id = co_await put_state_event(http, std::move(room_id), "m.room.name", "", std::move(content));
  co_return std::move(event_id).context("setting the room name");
}

Task<std::string> set_room_topic(MatrixHttp& http, std::string room_id, std::string topic) {
  boost::json::object content{{"topic", std::move(topic)}};
  auto event_id = co_await put_state_event(http, std::move(room_id), "m.room.topic", "", std::move(content));
  co_return std::move(event_id).context("setting the room topic");
}

Task<std::string> set_room_avatar(MatrixHttp& http, std::string room_id, std::string mxc_url) {
  boost::json::object content{{"url", std::move(mxc_url)}};
  auto event_id = co_await put_state_event(http, std::move(room_id), "m.room.avatar", "", std::move(content));
  co_return std::move(event_id).context("setting the room picture");
}

}  // namespace zirk::matrix::api
