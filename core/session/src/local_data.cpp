#include <chrono>

#include "base/log.hpp"
#include "base/try.hpp"
#include "core/secrets/store_passphrase.hpp"
#include "core/session/lifecycle.hpp"
#include "core/session/session_file.hpp"
#include "matrix/store/store.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::session {

namespace {

using namespace std::chrono_literals;

// How long a removal waits for the last holder of the stores (a task that is just unwinding) to let go.
constexpr auto store_close_wait = 2s;

Result<bool> is_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return os_error(ec.value());
  return std::filesystem::exists(status);
}

Status remove_session_file(const std::filesystem::path& profile_dir) {
  const auto path = session_file_path(profile_dir);
  if (!ZIRK_TRY(is_present(path))) return {};
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return os_error(ec.value()).context("removing session");
  return {};
}

Status remove_session_tokens(platform::CredentialStore& store, const std::filesystem::path& profile_dir) {
  auto entry = ZIRK_TRY(session_token_entry(profile_dir));
  // A missing entry is as good as a removed one.
  ZIRK_TRY_CONTEXT("removing the session's tokens", store.remove(entry));
  return {};
}

Status remove_stores(const std::filesystem::path& profile_dir) {
  const auto dir = store_dir_path(profile_dir);
  if (!ZIRK_TRY(is_present(dir))) return {};
  return matrix::store::remove_stores(dir, store_close_wait).context("removing store");
}

// What would restore the session goes first, so that a failure half-way never leaves a session file that restores
// over half-removed stores.
Status remove_session(platform::CredentialStore& store, const std::filesystem::path& profile_dir) {
  ZIRK_TRY(remove_session_file(profile_dir));
  return remove_session_tokens(store, profile_dir);
}

// Stops what the session runs and lets go of its client, so that its stores close.
boost::asio::awaitable<void> end_session(Session session) {
  if (session.tasks) co_await session.tasks->stop();
}

}  // namespace

boost::asio::awaitable<Status> remove_local_data(platform::CredentialStore& store, std::filesystem::path profile_dir,
                                                 bool passphrase_in_file) {
  ZIRK_CO_TRY_STATUS(co_await runtime::spawn_blocking([&] { return remove_session(store, profile_dir); }));
  // The passphrase before the stores: stores that cannot be removed yet (a client still holds them) are left
  // unreadable rather than with their key beside them.
  ZIRK_CO_TRY_STATUS(co_await secrets::remove_store_passphrase(store, passphrase_in_file, profile_dir));
  co_return co_await runtime::spawn_blocking([&] { return remove_stores(profile_dir); });
}

boost::asio::awaitable<Status> logout(platform::CredentialStore& store, Session session) {
  if (auto done = co_await session.client.logout(); !done) {
    log::warn(log_target, "server-side logout failed; removing local data anyway",
              {{"error", done.error().chain_text()}});
  }
  co_return co_await discard_session(store, std::move(session));
}

boost::asio::awaitable<Status> discard_session(platform::CredentialStore& store, Session session) {
  const auto profile_dir = session.profile_path;
  const bool passphrase_in_file = session.passphrase_in_file;
  co_await end_session(std::move(session));
  co_return co_await remove_local_data(store, profile_dir, passphrase_in_file);
}

}  // namespace zirk::core::session
