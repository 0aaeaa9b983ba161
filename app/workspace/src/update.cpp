/*
 * Carries an update from the running interface over to the start of the new build.
 * quit_to_relaunch records what was installed and ends the main loop. After the loop,
 * let_stores_close_for_update must run before relaunch_installed_update, because the latter takes
 * the record away. Both do nothing if no update was recorded.
 */
#include "app/workspace/update.hpp"

#include <utility>

#include "app/i18n/errors.hpp"
#include "app/i18n/translate.hpp"
#include "base/log.hpp"
#include "matrix/store/store.hpp"
#include "updater/install.hpp"

namespace zirk::app::workspace {

namespace {

struct InstalledUpdate {
  std::filesystem::path executable;
  std::filesystem::path store_dir;
};

// Written on the interface thread before the main loop ends, read on the same thread after it ended.
std::function<void()>& quit_main_loop() {
  static std::function<void()> quit;
  return quit;
}

std::optional<InstalledUpdate>& installed_update() {
  static std::optional<InstalledUpdate> installed;
  return installed;
}

}  // namespace

boost::asio::awaitable<void> restart_to_update_task(std::shared_ptr<Services> services, Session session,
                                                    updater::ReadyUpdate update,
                                                    reactive::Signal<std::optional<std::string>> update_status) {
  // Named before the await (runtime/COROUTINES.md, rule 2).
  auto install = services->install_and_quit(std::move(session), std::move(update));
  auto installed = co_await std::move(install);
  if (!installed) update_status.set(i18n::tr("Update failed: {}", {i18n::friendly_error(installed.error())}));
}

void set_quit_main_loop(std::function<void()> quit) {
  quit_main_loop() = std::move(quit);
}

void quit_to_relaunch(std::filesystem::path executable, std::filesystem::path store_dir) {
  // Recorded before the loop is told to quit, as the steps after the loop look for it. With no
  // quit function set, the record is kept but the loop isn't ended.
  installed_update() = InstalledUpdate{std::move(executable), std::move(store_dir)};
  if (quit_main_loop()) quit_main_loop()();
}

void let_stores_close_for_update(const std::function<void()>& iterate, std::chrono::milliseconds close_wait) {
  const auto& installed = installed_update();
  if (!installed) return;
  const auto deadline = std::chrono::steady_clock::now() + close_wait;
  // The deadline is tested last, so even a close_wait of 0 gives one iterate and one wait of 20
  // ms.
  for (;;) {
    iterate();
    if (matrix::store::wait_stores_closed(installed->store_dir, std::chrono::milliseconds(20))) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  log::warn("zirk::update", "the session's stores are still open; starting the new build anyway");
}

std::optional<Error> relaunch_installed_update(char* const argv[]) {
  // Empties the record, so a second call returns nothing and starts nothing.
  auto installed = std::exchange(installed_update(), std::nullopt);
  if (!installed) return std::nullopt;
  // Any return from relaunch is taken as a failure, so there is no success path after it.
  Error failure = updater::relaunch(installed->executable, argv);
  log::error("zirk::update", "starting the new build failed", {{"error", failure.chain_text()}});
  return failure;
}

}  // namespace zirk::app::workspace
