#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "matrix/room/account_state.hpp"
#include "matrix/sync/response.hpp"

namespace {

using namespace zirk::matrix;

constexpr const char* own_user = "@me:x";

// Reads every view the room list uses, so a fault in any of them shows here.
void read_views(const room::AccountState& account) {
  for (const auto& [room_id, room] : account.rooms()) {
    (void)room.display_name(own_user).display_text();
    (void)room.members();
    (void)room.space_children();
    (void)room.space_parents();
    (void)room.tags();
    (void)room.inviter(own_user);
    (void)room.topic();
    (void)room.avatar_url();
    (void)room.read_position(own_user);
    (void)room.unread_counts();
    (void)room.awaiting_decryption();
    (void)room.typing_user_ids();
    (void)room.call_memberships(0);
    (void)account.is_direct(room);
    (void)account.direct_targets(room_id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto response = sync::parse_response(body);
  if (!response) return 0;
  room::AccountState account(own_user);
  account.apply(*response);
  // The same response again stands for a repeated delivery and exercises the transitions from every state.
  account.apply(*response);
  read_views(account);

  // Whatever was applied must come back whole from the store's form.
  const auto stored = account.to_json();
  const auto restored = room::AccountState::from_json(stored);
  if (!restored || restored->to_json() != stored) std::abort();
  read_views(*restored);
  return 0;
}
