/*
 * Invites users and opens direct messages, starting from a name as typed. Both operations turn the
 * name into a full user ID and ask the homeserver for the user's profile before they send an
 * invitation, so a mistyped name fails with a clear message instead of inviting nobody.
 */
#include <optional>
#include <utility>

#include "base/try.hpp"
#include "core/rooms/rooms.hpp"
#include "own_server.hpp"

namespace zirk::core::rooms {

namespace {

// Asked only to learn that the user exists: the profile itself is not used.
boost::asio::awaitable<Status> check_user_exists(matrix::client::Client client, std::string user_id) {
  auto profile = co_await client.get_profile(user_id);
  if (!profile) co_return Error(user_id + " doesn't exist on this server");
  co_return Status{};
}

// A joined room that "m.direct" names as the direct message with `user_id` and nobody else.
std::optional<std::string> existing_dm(const matrix::client::Client& client, const std::string& user_id) {
  // The room pointers belong to the client's state, so only a copy of the ID leaves the callback.
  // With no state yet, the answer is that no direct message exists.
  return client.with_state([&](const matrix::room::AccountState* state) -> std::optional<std::string> {
    if (!state) return std::nullopt;
    for (const matrix::room::Room* room : state->rooms_in(matrix::room::RoomState::joined)) {
      const auto targets = state->direct_targets(room->room_id());
      // A room marked as direct with two people, one of them `user_id`, has two targets and is
      // passed over.
      if (targets.size() == 1 && targets.front() == user_id) return room->room_id();
    }
    return std::nullopt;
  });
}

matrix::api::CreateRoom dm_request(std::string user_id) {
  matrix::api::CreateRoom request;
  // This preset gives the invited user the same power level as the creator.
  request.preset = matrix::api::RoomPreset::trusted_private_chat;
  request.invite = {std::move(user_id)};
  request.is_direct = true;
  // Set as initial state, so that the room is encrypted before anyone can send a message.
  request.initial_state = {{"m.room.encryption", "", detail::megolm_settings()}};
  return request;
}

}  // namespace

boost::asio::awaitable<Status> invite_user(matrix::client::Client client, std::string room_id, std::string typed_user) {
  ZIRK_CO_TRY(auto user_id, parse_user_id(client, typed_user));
  ZIRK_CO_TRY_STATUS(co_await check_user_exists(client, user_id));
  ZIRK_CO_TRY(auto room, resolve_room(client, room_id));
  co_return (co_await client.invite_user(std::move(room), user_id)).context("inviting " + user_id);
}

boost::asio::awaitable<Result<std::string>> create_dm(matrix::client::Client client, std::string typed_user) {
  ZIRK_CO_TRY(auto user_id, parse_user_id(client, typed_user));
  // Compared after parsing, so the user's own name is caught with or without "@" and server.
  if (auto session = client.session(); session && session->user_id == user_id) co_return Error("that's you");
  // Looked up before the profile request, so an existing conversation opens without the network.
  if (auto existing = existing_dm(client, user_id)) co_return std::move(*existing);
  ZIRK_CO_TRY_STATUS(co_await check_user_exists(client, user_id));
  co_return (co_await client.create_room(dm_request(std::move(user_id)))).context("creating the DM");
}

}  // namespace zirk::core::rooms
