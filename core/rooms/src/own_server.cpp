#include "own_server.hpp"

#include <chrono>
#include <optional>

#include "runtime/time.hpp"

namespace zirk::core::rooms::detail {

namespace {

// Short against a sync's long poll, so that a new room is seen right after the sync that brings it.
constexpr std::chrono::milliseconds sync_check_interval{100};

}  // namespace

Result<std::string> own_user_id(const matrix::client::Client& client) {
  auto session = client.session();
  if (!session) return Error("not logged in");
  return std::move(session->user_id);
}

std::string own_server_name(std::string_view own_user_id) {
  const auto colon = own_user_id.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(own_user_id.substr(colon + 1));
}

boost::json::object megolm_settings() {
  return {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_ms", 604800000}, {"rotation_period_msgs", 100}};
}

boost::asio::awaitable<bool> wait_until_synced(matrix::client::Client client, std::string room_id) {
  using matrix::room::RoomState;
  // A room already left before the wait began says nothing until a later sync.
  const std::string token_before = client.sync_token();
  while (true) {
    const auto state = client.with_state([&](const matrix::room::AccountState* account) -> std::optional<RoomState> {
      const matrix::room::Room* room = account ? account->room(room_id) : nullptr;
      if (!room) return std::nullopt;
      return room->state();
    });
    if (state == RoomState::joined) co_return true;
    if (state == RoomState::left && client.sync_token() != token_before) co_return false;
    co_await runtime::sleep(sync_check_interval);
  }
}

}  // namespace zirk::core::rooms::detail
