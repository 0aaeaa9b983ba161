/*
 * Deletes an account first at the server and then on this device. delete_account_action checks the
 * input, starts delete_account_task as a task of its own and waits for its result. The task
 * touches the saved key, the session and the files only after the server has deactivated the
 * account; from then on a failure to remove local data is logged and the result stays a success.
 */
#include "app/modals/deletion.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "app/i18n/translate.hpp"
#include "app/workspace/on_workers.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/rooms/rooms.hpp"
#include "core/secrets/recovery_key.hpp"
#include "core/session/lifecycle.hpp"
#include "platform/credentials.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace zirk::app::modals {

namespace {

using workspace::Session;

constexpr std::string_view log_target = "zirk::ui";

boost::asio::awaitable<Status> remove_local_data(Session session) {
  // Copied first, since the session is moved away before the markers are removed.
  const auto profile = session.profile_path;
  // Stores the window still holds go once it lets go of them: the core waits for that itself.
  auto discard = core::session::discard_session(platform::secret_service(), std::move(session));
  // A failure returns here, and the marker files then stay.
  ZIRK_CO_TRY_STATUS(co_await std::move(discard));
  // Named before the await, and its path shared (runtime/COROUTINES.md, rules 2 and 4).
  auto remove_markers = [folder = std::make_shared<const std::filesystem::path>(profile)] {
    return remove_marker_files(*folder);
  };
  co_return co_await runtime::spawn_blocking(remove_markers);
}

}  // namespace

Status remove_marker_files(const std::filesystem::path& profile) {
  std::error_code error;
  std::filesystem::directory_iterator it(profile, error);
  if (error) {
    // A profile folder that is already gone has no markers left, which counts as success.
    if (error == std::errc::no_such_file_or_directory) return Status{};
    return Error(error.message()).context("removing marker files");
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the check
  // after it reports the error.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    // For example, "seen-abc" is removed while "unseen-abc" stays.
    if (name != core::session::identity_reset_marker && !name.starts_with("seen-")) continue;
    std::filesystem::remove_all(it->path(), error);
    if (error) return Error(error.message()).context("removing " + name);
  }
  if (error) return Error(error.message()).context("removing marker files");
  return Status{};
}

boost::asio::awaitable<Status> delete_account_task(workspace::Session session, std::string password,
                                                   reactive::Callback<void()> on_account_deleted) {
  auto deactivate = core::rooms::deactivate_account(session.client, std::move(password));
  ZIRK_CO_TRY_STATUS(co_await std::move(deactivate));
  if (auto signed_in = session.client.session()) {
    auto forget_key = core::secrets::remove_recovery_key(platform::secret_service(), signed_in->user_id);
    co_await std::move(forget_key);
  }
  if (session.tasks) co_await session.tasks->stop();
  // Must come before the removal, which waits for the window to let go of the stores.
  on_account_deleted();
  auto removal = workspace::on_workers(remove_local_data(std::move(session)), "removal task failed");
  if (auto removed = co_await std::move(removal); !removed) {
    log::error(log_target, "the account was deleted, but removing its local data failed",
               {{"error", removed.error().chain_text()}});
  }
  co_return Status{};
}

boost::asio::awaitable<Status> delete_account_action(workspace::Session session, std::string password,
                                                     std::string confirmation,
                                                     reactive::Callback<void()> on_account_deleted) {
  auto typed = unicode::trim(confirmation);
  if (!typed || *typed != i18n::tr_str("DELETE")) co_return Error(i18n::tr_string("Type DELETE to confirm."));
  if (!session.client.session()) co_return Error("not logged in");
  auto executor = co_await boost::asio::this_coro::executor;
  auto task = runtime::spawn(
      executor, delete_account_task(std::move(session), std::move(password), std::move(on_account_deleted)));
  // Detached before the wait, so that the task carries on if this coroutine is ended while it
  // waits in the join.
  task.detach();
  auto joined = co_await task.join();
  // Two results are nested: the outer one tells whether the task itself could be joined, the inner
  // one is the status it returned.
  if (!joined) co_return Error("deleting the account: " + joined.error().chain_text());
  co_return std::move(*joined);
}

}  // namespace zirk::app::modals
