#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/workspace/services.hpp"
#include "base/result.hpp"
#include "reactive/signal.hpp"
#include "updater/check.hpp"

// The restart onto a staged update. The workspace's "Restart to update" button installs the staged build over the
// running executable; the program then closes its window, lets the session's stores close, and starts the new build
// in this process's place with the arguments it was started with. No shell is involved at any step.
//
// Threads: everything here runs on the main thread: the interface's while its loop runs, the last two after it ended.
namespace zirk::app::workspace {

// The button's task: installs and quits; a failure shows as "Update failed: {}" in `update_status`, where it stays.
boost::asio::awaitable<void> restart_to_update_task(std::shared_ptr<Services> services, Session session,
                                                    updater::ReadyUpdate update,
                                                    reactive::Signal<std::optional<std::string>> update_status);

// How the program ends its main loop; installed once at start-up. Without one (tests) nothing quits.
void set_quit_main_loop(std::function<void()> quit);

// Remembers the installed executable and the session's store folder, and ends the main loop.
void quit_to_relaunch(std::filesystem::path executable, std::filesystem::path store_dir);

// Runs once the main loop has ended and the window is gone. When an update was installed, runs `iterate` (one turn
// of the interface loop that does not block, on which the closed window's aborted tasks end) until the session's
// stores have closed, for at most `close_wait`; a store still open then is logged, and the restart goes on, since the
// old build is gone from disk. Does nothing otherwise.
void let_stores_close_for_update(const std::function<void()>& iterate,
                                 std::chrono::milliseconds close_wait = std::chrono::seconds(10));

// Replaces this process with the installed update's executable, given `argv` as main received it. Returns nothing
// when no update was installed; otherwise returns only the error of a start that failed.
std::optional<Error> relaunch_installed_update(char* const argv[]);

}  // namespace zirk::app::workspace
