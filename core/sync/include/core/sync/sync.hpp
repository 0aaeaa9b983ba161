#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/sync/sync_state.hpp"
#include "matrix/client/client.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

// The sync loop: keeps the signed-in client in step with the homeserver and publishes the room list, the
// invitations and the connection status through one watch channel.
namespace zirk::core::sync {

// How long the loop waits before it tries again after a failed sync. Tests give one that records the waits instead of
// sleeping; the loop's default sleeps on the runtime's timer.
using RetryWait = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

struct SyncOptions {
  // Empty: sleep for the whole wait.
  RetryWait retry_wait;
  // The long-poll time of every sync after the first successful one.
  std::chrono::milliseconds long_poll = std::chrono::seconds(30);
  // Starts the loop's task; empty: on the runtime's workers. A session passes its own tasks' spawn, so that ending
  // the session waits for the loop to let go of the client.
  std::function<runtime::JoinHandle<void>(boost::asio::awaitable<void>)> spawn;
};

// What `start_sync` hands the interface. Destroying it (or `task.abort()`) stops the loop at its next await (a sync
// already under way finishes first), so a logout never leaves a loop syncing on with a dead token; a logout that
// removes the stores joins the task first. The loop also ends on its own when the homeserver rejects the token, and
// after the cycle in which the last receiver went.
struct SyncHandle {
  runtime::JoinHandle<void> task;
  // Has already seen the initial value (no rooms, no invitations, Connecting): its first change is the loop's first
  // publication. Copies start at the same position.
  runtime::WatchReceiver<SyncState> receiver;
};

// Creates the sync-state channel and spawns the loop on the runtime's workers; returns at once and never fails.
// The loop sets `first_sync_done` after every successful sync.
[[nodiscard]] SyncHandle start_sync(matrix::client::Client client, std::shared_ptr<std::atomic<bool>> first_sync_done,
                                    SyncOptions options = {});

}  // namespace zirk::core::sync
