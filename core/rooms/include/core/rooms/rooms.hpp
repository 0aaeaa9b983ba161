#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "core/session/session.hpp"
#include "matrix/client/client.hpp"
#include "platform/credentials.hpp"

// The room operations behind the invitation rows and the dialogs: servers (Matrix spaces) and their channels, direct
// messages, invitations, joining, leaving and deleting the account. Log target `zirk_core::rooms`.
//
// Threads: every operation may be awaited on the interface thread; each request is awaited in turn and the client's
// own store work runs off that thread. Errors carry the phrases the dialogs show through `friendly_error`.
namespace zirk::core::rooms {

inline constexpr std::string_view log_target = "zirk_core::rooms";

// What the user typed as a user: a bare name (with or without "@") gets the signed-in user's server name, a name
// with a server part gets the "@" it lacks. Fails with "not logged in" or "“{typed, trimmed}” isn't a valid user id".
Result<std::string> parse_user_id(const matrix::client::Client& client, std::string_view typed);

// The room ID when the text is one (untrimmed) and the client knows the room in any membership; fails with "invalid
// room id" (over the parse error) or "unknown room".
Result<std::string> resolve_room(const matrix::client::Client& client, std::string_view room_id);

// Invites the typed user to a known room, once the homeserver has shown the user exists.
boost::asio::awaitable<Status> invite_user(matrix::client::Client client, std::string room_id, std::string typed_user);

// The ID of the direct message with the typed user: an existing one without a request, else a new encrypted one.
boost::asio::awaitable<Result<std::string>> create_dm(matrix::client::Client client, std::string typed_user);

// The power-level override of every server and channel made here: members may post call membership. It carries the
// default event levels too, since a homeserver may merge the override only at its top level.
Result<boost::json::object> call_member_power_levels();

// The channel name made of what was typed: trimmed, leading "#" removed, lower-cased, each white-space character
// turned into "-". Fails with "give the channel a name" when nothing is left.
Result<std::string> channel_name(std::string_view typed);

// Creates a server with its first channel "general"; returns the server's room ID. When the channel fails, the
// server stays and the channel's error is returned. Returns once the client has synced the new server, so somebody
// must be syncing (the sync loop).
boost::asio::awaitable<Result<std::string>> create_server(matrix::client::Client client, std::string name);

// Creates a channel in a known server that the user may add children to, tied to it both ways; returns the
// channel's room ID. A channel the server refuses to list is left and forgotten again.
boost::asio::awaitable<Result<std::string>> create_channel(matrix::client::Client client, std::string space_id,
                                                           std::string name, std::optional<std::string> topic);

// Joins a room by its ID. For a server, waits until a sync has brought it and then joins its channels (failures
// there are only logged).
boost::asio::awaitable<Status> join_room(session::Session session, std::string room_id);

// Leaves a known room in any membership (declining an invitation); a server's channels stay joined.
boost::asio::awaitable<Status> leave_room(matrix::client::Client client, std::string room_id);

// Deactivates the account at the homeserver with its erase flag, answering a request for authentication with the
// password, as typed, once.
boost::asio::awaitable<Status> deactivate_account(matrix::client::Client client, std::string password);

// Ends the session's sync loop and resumes once it has ended; given by whoever started the loop.
using StopSync = std::function<boost::asio::awaitable<void>()>;

// Deletes the account at the homeserver, then stops the sync loop and the session's tasks (so that nothing syncs on
// with the dead token or writes into the stores being removed), removes the saved recovery key and the local data.
// The session is released on every path; nothing local is touched, and the loop runs on, when the deactivation fails.
boost::asio::awaitable<Status> delete_account(platform::CredentialStore& store, session::Session session,
                                              std::string password, StopSync stop_sync);

}  // namespace zirk::core::rooms
