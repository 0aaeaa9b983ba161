#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/session/session.hpp"
#include "platform/credentials.hpp"

// The one operation behind every dialog's confirm button. The core never translates: the dialog host hands in its
// translator, and its own callbacks for what a successful action changes in the window.
namespace zirk::core::rooms {

// The open dialog as far as its action reads it: the kind, in the dialogs' order, and the room it targets.
enum class DialogKind : std::uint8_t {
  create_server,
  create_channel,
  invite,
  new_dm,
  leave_server,
  security,
  protection,
  delete_account,
  sign_out,
};

struct DialogTarget {
  DialogKind kind = DialogKind::create_server;
  // The server's room ID for `create_channel` and `leave_server`.
  std::string space_id;
  // The room's ID for `invite`.
  std::string room_id;
};

// What the dialog host supplies. Called on the thread that awaits the action.
struct DialogHost {
  // Closes the dialog and selects a server and a room (either may be absent).
  std::function<void(std::optional<std::string> space_id, std::optional<std::string> room_id)> on_navigate;
  // Sets the dialog's notice.
  std::function<void(std::string)> set_info;
  // Runs a script in the page without waiting for it.
  std::function<void(std::string)> run_script;
  std::function<void()> on_account_deleted;
  std::function<void()> on_close;
  std::function<void()> on_sign_out;
  // Ends the sync loop before the account's local data goes (see `delete_account`).
  std::function<boost::asio::awaitable<void>()> stop_sync;
  // An English interface text in the active language, with each "{}" filled by the next argument in turn; without
  // arguments, the text alone translated.
  std::function<std::string(std::string_view text, std::vector<std::string> args)> tr;
};

// Validates the dialog's fields `a` and `b` (as typed), runs the dialog kind's operation and reports its success
// through `host`; an error of the operation is returned unchanged and `host` is then not called.
boost::asio::awaitable<Status> run_modal_action(platform::CredentialStore& store, session::Session session,
                                                DialogTarget dialog, std::string a, std::string b, DialogHost host);

}  // namespace zirk::core::rooms
