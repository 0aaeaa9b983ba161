#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/workspace/services.hpp"
#include "base/result.hpp"
#include "reactive/callback.hpp"

// Deleting the account from its dialog.
namespace zirk::app::modals {

// The deletion dialog's action. Checks the typed confirmation word (in the interface language, surrounding white
// space ignored) and the signed-in user before anything is sent, then runs `delete_account_task` as a task of its
// own: closing the dialog does not stop it, since once the server has deactivated the account nothing may stay
// half done. Fails with "Type DELETE to confirm.", "not logged in" or the deactivation's error; the account is then
// untouched.
boost::asio::awaitable<Status> delete_account_action(workspace::Session session, std::string password,
                                                     std::string confirmation,
                                                     reactive::Callback<void()> on_account_deleted);

// Deactivates the account at the server with the password; on success removes the saved recovery key, stops the
// session's tasks, calls `on_account_deleted` (the window lets go of the session, so that its stores can close) and
// then removes the local data and the profile's marker files. A failure of that clean-up is logged as such: the
// account is deleted all the same. Returns the deactivation's result.
boost::asio::awaitable<Status> delete_account_task(workspace::Session session, std::string password,
                                                   reactive::Callback<void()> on_account_deleted);

// Removes the marker files of the profile ("identity-reset" and every "seen-" file); other files stay.
Status remove_marker_files(const std::filesystem::path& profile);

}  // namespace zirk::app::modals
