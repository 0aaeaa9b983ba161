/*
 * Turns a confirmed dialog into one room or account operation and tells the host what to change in
 * the window. Each branch awaits its operation first and calls the navigation, notice or account
 * callbacks only after success, so a failed action leaves the dialog open with what was typed. The
 * meaning of the two text fields depends on the dialog kind.
 */
#include "core/rooms/dialog_action.hpp"

#include <utility>

#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/rooms/rooms.hpp"

namespace zirk::core::rooms {

namespace {

// Empty when the text is only white space (or not text at all).
bool has_text(std::string_view text) {
  // Trimming gives nothing for text that is not valid UTF-8, which counts as blank here.
  auto trimmed = unicode::trim(text);
  return trimmed && !trimmed->empty();
}

std::string trimmed_or_empty(std::string_view text) {
  auto trimmed = unicode::trim(text);
  return trimmed ? std::move(*trimmed) : std::string();
}

}  // namespace

boost::asio::awaitable<Status> run_modal_action(platform::CredentialStore& store, session::Session session,
                                                DialogTarget dialog, std::string a, std::string b, DialogHost host) {
  switch (dialog.kind) {
    case DialogKind::create_server: {
      ZIRK_CO_TRY(auto space_id, co_await create_server(session.client, std::move(a)));
      host.on_navigate(std::move(space_id), std::nullopt);
      co_return Status{};
    }
    case DialogKind::create_channel: {
      std::optional<std::string> topic;
      // A blank topic is left out instead of being sent empty; any other is passed on as typed,
      // spaces included.
      if (has_text(b)) topic = std::move(b);
      ZIRK_CO_TRY(auto channel_id,
                  co_await create_channel(session.client, dialog.space_id, std::move(a), std::move(topic)));
      // The server's ID was copied into the call above because it is still needed here to select
      // the server.
      host.on_navigate(std::move(dialog.space_id), std::move(channel_id));
      co_return Status{};
    }
    case DialogKind::invite: {
      // The typed name is not moved, since the notice below shows it.
      ZIRK_CO_TRY_STATUS(co_await invite_user(session.client, std::move(dialog.room_id), a));
      host.set_info(host.tr("Invitation sent to {}.", {trimmed_or_empty(a)}));
      host.run_script("document.getElementById('modal-a').value = ''");
      co_return Status{};
    }
    case DialogKind::new_dm: {
      ZIRK_CO_TRY(auto room_id, co_await create_dm(session.client, std::move(a)));
      host.on_navigate(std::nullopt, std::move(room_id));
      co_return Status{};
    }
    case DialogKind::leave_server: {
      ZIRK_CO_TRY_STATUS(co_await leave_room(session.client, std::move(dialog.space_id)));
      host.on_navigate(std::nullopt, std::nullopt);
      co_return Status{};
    }
    case DialogKind::security:
    case DialogKind::protection:
      host.on_close();
      co_return Status{};
    // The word is checked before any request, so a wrong one leaves the account untouched.
    case DialogKind::delete_account: {
      // The confirmation word is typed in the interface language.
      if (trimmed_or_empty(b) != host.tr("DELETE", {})) co_return Error(host.tr("Type DELETE to confirm.", {}));
      // Last use of the session, which `delete_account` takes over and releases.
      ZIRK_CO_TRY_STATUS(co_await delete_account(store, std::move(session), std::move(a), host.stop_sync));
      host.on_account_deleted();
      co_return Status{};
    }
    case DialogKind::sign_out:
      host.on_close();
      host.on_sign_out();
      co_return Status{};
  }
  // Every listed kind returns above, so only a value outside the enum gets here.
  co_return Error("unknown dialog");
}

}  // namespace zirk::core::rooms
