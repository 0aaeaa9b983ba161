#include <chrono>

#include "base/log.hpp"
#include "base/try.hpp"
#include "core/secrets/store_passphrase.hpp"
#include "core/session/lifecycle.hpp"
#include "core/session/session_file.hpp"
#include "local_data_lock.hpp"
#include "matrix/store/store.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::session {

namespace {

using namespace std::chrono_literals;

// How long a removal waits for the last holder of the stores (a task that is just unwinding) to let go.
constexpr auto store_close_wait = 2s;
// How long the stores of an ended session may stay open after its end: the interface lets go of its copies of the
// session once it has been told that the session ended, which follows at once.
constexpr auto store_release_wait = 30s;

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

// Everything of the local data but the stores. The passphrase goes before the stores: stores that cannot be removed
// yet (a client still holds them) are left unreadable rather than with their key beside them.
boost::asio::awaitable<Status> remove_all_but_stores(platform::CredentialStore& store,
                                                     const std::filesystem::path& profile_dir,
                                                     bool passphrase_in_file) {
  ZIRK_CO_TRY_STATUS(co_await runtime::spawn_blocking([&] { return remove_session(store, profile_dir); }));
  co_return co_await secrets::remove_store_passphrase(store, passphrase_in_file, profile_dir);
}

// Stops what the session runs and lets go of its client, so that its stores close.
boost::asio::awaitable<void> end_session(Session session) {
  if (session.tasks) co_await session.tasks->stop();
}

// Removes the stores of an ended session once the last holder of its client has let go, keeping the profile's local
// data to itself until then.
boost::asio::awaitable<void> remove_released_stores(std::filesystem::path profile_dir,
                                                    [[maybe_unused]] runtime::AsyncMutex::Guard guard) {
  auto removed = co_await runtime::spawn_blocking([&] {
    return matrix::store::remove_stores(store_dir_path(profile_dir), store_release_wait).context("removing store");
  });
  if (!removed) {
    log::error(log_target, "removing the ended session's stores failed", {{"error", removed.error().chain_text()}});
  }
}

}  // namespace

runtime::AsyncMutex& local_data_lock() {
  static runtime::AsyncMutex lock;
  return lock;
}

boost::asio::awaitable<Status> remove_local_data(platform::CredentialStore& store, std::filesystem::path profile_dir,
                                                 bool passphrase_in_file) {
  ZIRK_CO_TRY_STATUS(co_await remove_all_but_stores(store, profile_dir, passphrase_in_file));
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
  auto guard = co_await local_data_lock().lock();
  co_await end_session(std::move(session));
  ZIRK_CO_TRY_STATUS(co_await remove_all_but_stores(store, profile_dir, passphrase_in_file));
  if (matrix::store::wait_stores_closed(store_dir_path(profile_dir), {})) {
    co_return co_await runtime::spawn_blocking([&] { return remove_stores(profile_dir); });
  }
  // An interface that showed the session still holds copies of it, and lets go of them only once told that the
  // session ended: the stores go then.
  runtime::spawn(runtime::executor(), remove_released_stores(profile_dir, std::move(guard))).detach();
  co_return Status{};
}

}  // namespace zirk::core::session
