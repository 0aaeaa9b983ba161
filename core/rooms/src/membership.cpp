/*
 * Joins and leaves rooms and deactivates the account through the Matrix client. A malformed room
 * ID stops locally before a request goes out, and joining a known space goes on to its channels
 * after waiting for a sync. Deactivation is a two-step exchange: an attempt without credentials
 * earns the challenge that the password attempt then answers.
 */
#include <utility>

#include "base/try.hpp"
#include "core/rooms/rooms.hpp"
#include "core/sync/room_list.hpp"
#include "matrix/api/ids.hpp"
#include "own_server.hpp"

namespace zirk::core::rooms {

namespace {

// Takes the text between the sigil and the first colon: in "@alice:localhost" the colon is at
// index 6, so 5 characters from index 1 give "alice". The ID must not be empty, since substr(1)
// would throw.
std::string localpart_of(std::string_view user_id) {
  return std::string(user_id.substr(1, user_id.find(':') - 1));
}

}  // namespace

boost::asio::awaitable<Status> join_room(session::Session session, std::string room_id) {
  ZIRK_CO_TRY_STATUS(matrix::api::check_room_id(room_id).context("invalid room id"));
  matrix::client::Client client = session.client;
  ZIRK_CO_TRY_STATUS((co_await client.join_room(room_id)).context("joining"));
  const bool is_server = client.with_state([&](const matrix::room::AccountState* state) {
    const matrix::room::Room* room = state ? state->room(room_id) : nullptr;
    return room != nullptr && room->is_space();
  });
  if (!is_server) co_return Status{};
  co_await detail::wait_until_synced(client, room_id);
  std::set<std::string> attempted;
  co_await sync::join_channels_of_server(client, room_id, attempted);
  co_return Status{};
}

boost::asio::awaitable<Status> leave_room(matrix::client::Client client, std::string room_id) {
  ZIRK_CO_TRY(auto room, resolve_room(client, room_id));
  co_return (co_await client.leave_room(std::move(room))).context("leaving");
}

boost::asio::awaitable<Status> deactivate_account(matrix::client::Client client, std::string password) {
  constexpr bool erase = true;
  auto first = co_await client.deactivate_account(std::nullopt, erase);
  if (first) co_return Status{};
  // The challenge's session ties the second attempt to this one. An error that carries no
  // challenge is final and goes back with its context.
  const auto challenge = matrix::api::auth_challenge(first.error());
  if (!challenge) co_return std::move(first).error().context("deleting the account");
  ZIRK_CO_TRY(auto user_id, detail::own_user_id(client));
  auto second = co_await client.deactivate_account(
      matrix::api::password_auth(challenge->session, localpart_of(user_id), password), erase);
  if (second) co_return Status{};
  // Asked again: the password did not pass.
  if (matrix::api::auth_challenge(second.error())) co_return Error("the password is not correct");
  co_return second;
}

}  // namespace zirk::core::rooms
