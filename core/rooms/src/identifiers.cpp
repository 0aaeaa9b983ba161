/*
 * Turns typed user names and room IDs into identifiers the other operations can send, without any
 * request. User names are completed and then validated; room IDs must be well formed and also
 * known to the client.
 */
#include <utility>

#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/rooms/rooms.hpp"
#include "matrix/api/ids.hpp"

namespace zirk::core::rooms {

namespace {

// The text after the first ":" of a user ID.
std::string_view server_name_of(std::string_view user_id) {
  // Only the first ":" divides the ID, so "@alice:localhost:8008" gives "localhost:8008" with its
  // port.
  const auto colon = user_id.find(':');
  return colon == std::string_view::npos ? std::string_view() : user_id.substr(colon + 1);
}

}  // namespace

Result<std::string> parse_user_id(const matrix::client::Client& client, std::string_view typed) {
  // Form fields come as UTF-8; anything else cannot name a user, and the message shows it as best it can.
  auto trimmed = unicode::trim(typed);
  const std::string shown = trimmed ? *trimmed : unicode::to_utf8_lossy(typed);
  const auto invalid = [&] { return Error("\u201c" + shown + "\u201d isn't a valid user id"); };
  if (!trimmed) return invalid();
  std::string candidate;
  if (shown.find(':') != std::string::npos) {
    // "bob:localhost" becomes "@bob:localhost", while an ID that has its "@" stays as it is.
    candidate = shown.starts_with('@') ? shown : "@" + shown;
  } else {
    const auto session = client.session();
    if (!session) return Error("not logged in");
    // All leading "@" are dropped: for a user on localhost, "bob", "@bob" and "@@bob" all become
    // "@bob:localhost".
    const auto name_start = shown.find_first_not_of('@');
    const std::string_view name =
        name_start == std::string::npos ? std::string_view() : std::string_view(shown).substr(name_start);
    candidate = "@" + std::string(name) + ":" + std::string(server_name_of(session->user_id));
  }
  // Both branches are checked here, because completing a name does not make its characters valid.
  if (!matrix::api::is_valid_user_id(candidate)) return invalid();
  return candidate;
}

Result<std::string> resolve_room(const matrix::client::Client& client, std::string_view room_id) {
  ZIRK_TRY_CONTEXT("invalid room id", matrix::api::check_room_id(room_id));
  // Mere presence in the state is enough, so invitations and rooms already left pass too; before
  // any state is loaded every room is unknown.
  const bool known = client.with_state(
      [&](const matrix::room::AccountState* state) { return state != nullptr && state->room(room_id) != nullptr; });
  if (!known) return Error("unknown room");
  return std::string(room_id);
}

}  // namespace zirk::core::rooms
