// The client's room and account operations at the homeserver. They read the account state but never change it:
// what they do reaches it with the next sync.

#include <algorithm>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "base/try.hpp"
#include "matrix/client/client.hpp"

namespace zirk::matrix::client {

namespace {

constexpr std::string_view log_target = "zirk::matrix::client";

// A create event without a predecessor, or with a value of an unexpected type at any step, counts
// as a room that replaced nothing. The id is returned as a copy, so it does not depend on the
// event.
std::optional<std::string> predecessor_of(const room::Room& room) {
  const sync::Event* create = room.state_event("m.room.create", "");
  if (!create) return std::nullopt;
  const auto* predecessor = create->content().if_contains("predecessor");
  const auto* object = predecessor ? predecessor->if_object() : nullptr;
  const auto* id = object ? object->if_contains("room_id") : nullptr;
  if (!id || !id->is_string()) return std::nullopt;
  return std::string(id->get_string());
}

// The joined rooms that `room_id` replaced, newest first, following the upgrade chain as far as the client knows it.
std::vector<std::string> joined_predecessors(const Client& client, const std::string& room_id) {
  // Only copied ids leave the callback, so the caller can await network calls without holding
  // pointers into the state.
  return client.with_state([&](const room::AccountState* state) {
    std::vector<std::string> joined;
    // Starting with the room itself ends a chain that loops: if A names B and B names A, inserting
    // A a second time fails and the walk stops.
    std::set<std::string> seen{room_id};
    const room::Room* room = state ? state->room(room_id) : nullptr;
    while (room) {
      auto predecessor = predecessor_of(*room);
      if (!predecessor || !seen.insert(*predecessor).second) break;
      // A predecessor the state does not know ends the walk. One that is known but not joined is
      // only left out: if C replaced B, which was left, and B replaced A, which is joined, the
      // result for C is A alone.
      room = state->room(*predecessor);
      if (room && room->state() == room::RoomState::joined) joined.push_back(*predecessor);
    }
    return joined;
  });
}

// "m.direct" with `room_id` added to the list of each of `users`.
boost::json::object direct_with(const Client& client, const std::string& room_id,
                                const std::vector<std::string>& users) {
  // The additions go into this copy, which starts out empty when there is no state or no
  // "m.direct" yet.
  boost::json::object direct = client.with_state([](const room::AccountState* state) {
    const boost::json::object* current = state ? state->account_data("m.direct") : nullptr;
    return current ? *current : boost::json::object();
  });
  for (const auto& user : users) {
    // Indexing adds a null for a user without a list; the check below turns that, or any other
    // value that is not an array, into an empty list.
    boost::json::value& rooms = direct[user];
    if (!rooms.is_array()) rooms = boost::json::array();
    auto& list = rooms.as_array();
    if (std::find(list.begin(), list.end(), boost::json::value(room_id)) == list.end()) list.emplace_back(room_id);
  }
  return direct;
}

// Setting account data replaces the whole content of that type, so the complete map is sent;
// sending just the new room would drop the other direct rooms.
boost::asio::awaitable<Status> mark_direct(Client client, std::string room_id, std::vector<std::string> users) {
  auto session = client.session();
  if (!session) co_return Error("not logged in");
  co_return co_await api::set_account_data(client.http(), session->user_id, "m.direct",
                                           direct_with(client, room_id, users));
}

boost::asio::awaitable<Result<std::string>> create_room_with(Client client, api::CreateRoom request) {
  // Copied before the request is moved into the call below. It stays empty for a room that is not
  // direct or has no invitees, and then "m.direct" is left alone.
  std::vector<std::string> direct_with = request.is_direct ? request.invite : std::vector<std::string>();
  ZIRK_CO_TRY(auto room_id, co_await api::create_room(client.http(), std::move(request)));
  if (!direct_with.empty()) {
    // The room exists by now, so a failure here is only logged: an error would keep the new room's
    // id from the caller.
    if (auto marked = co_await mark_direct(client, room_id, std::move(direct_with)); !marked)
      log::warn(log_target, "couldn't record the direct message",
                {{"room", room_id}, {"error", marked.error().chain_text()}});
  }
  co_return room_id;
}

// The room itself goes first: if leaving it fails, its predecessors are not touched.
boost::asio::awaitable<Status> leave_room_and_predecessors(Client client, std::string room_id) {
  ZIRK_CO_TRY_STATUS(co_await api::leave_room(client.http(), room_id));
  for (const auto& predecessor : joined_predecessors(client, room_id)) {
    // A predecessor that cannot be left does not stop the others, and the result is still success,
    // as the requested room has been left.
    if (auto left = co_await api::leave_room(client.http(), predecessor); !left)
      log::warn(log_target, "couldn't leave the room an upgrade replaced",
                {{"room", predecessor}, {"error", left.error().chain_text()}});
  }
  co_return Status{};
}

boost::asio::awaitable<Result<std::string>> send_state_to_joined(Client client, std::string room_id, std::string type,
                                                                 std::string state_key, boost::json::object content) {
  // A missing state or an unknown room counts as not joined, and then no request is made.
  const bool joined = client.with_state([&](const room::AccountState* state) {
    const room::Room* room = state ? state->room(room_id) : nullptr;
    return room && room->state() == room::RoomState::joined;
  });
  if (!joined) co_return Error("sending " + type + " to " + room_id + ": the room is not joined");
  co_return co_await api::put_state_event(client.http(), std::move(room_id), std::move(type), std::move(state_key),
                                          std::move(content));
}

// The coroutines below hold a handle of their own: the Client they were called on may be a temporary gone before
// they run.
boost::asio::awaitable<Status> join_by_id(Client client, std::string room_id) {
  ZIRK_CO_TRY(auto joined, co_await api::join_room(client.http(), std::move(room_id)));
  (void)joined;
  co_return Status{};
}

boost::asio::awaitable<Status> invite(Client client, std::string room_id, std::string user_id) {
  co_return co_await api::invite_user(client.http(), std::move(room_id), std::move(user_id));
}

boost::asio::awaitable<Result<api::Profile>> profile_of(Client client, std::string user_id) {
  co_return co_await api::get_profile(client.http(), std::move(user_id));
}

boost::asio::awaitable<Status> deactivate(Client client, std::optional<boost::json::object> auth, bool erase) {
  co_return co_await api::deactivate_account(client.http(), std::move(auth), erase);
}

}  // namespace

// Not a coroutine itself: a member coroutine would keep just the `this` pointer, whereas this call
// copies the handle into the frame of create_room_with before returning. The members below do the
// same.
boost::asio::awaitable<Result<std::string>> Client::create_room(api::CreateRoom request) {
  return create_room_with(*this, std::move(request));
}

boost::asio::awaitable<Status> Client::join_room(std::string room_id) {
  return join_by_id(*this, std::move(room_id));
}

boost::asio::awaitable<Status> Client::leave_room(std::string room_id) {
  return leave_room_and_predecessors(*this, std::move(room_id));
}

boost::asio::awaitable<Status> Client::invite_user(std::string room_id, std::string user_id) {
  return invite(*this, std::move(room_id), std::move(user_id));
}

boost::asio::awaitable<Result<std::string>> Client::send_state_event(std::string room_id, std::string type,
                                                                     std::string state_key,
                                                                     boost::json::object content) {
  return send_state_to_joined(*this, std::move(room_id), std::move(type), std::move(state_key), std::move(content));
}

boost::asio::awaitable<Result<api::Profile>> Client::get_profile(std::string user_id) {
  return profile_of(*this, std::move(user_id));
}

boost::asio::awaitable<Status> Client::deactivate_account(std::optional<boost::json::object> auth, bool erase) {
  return deactivate(*this, std::move(auth), erase);
}

}  // namespace zirk::matrix::client
