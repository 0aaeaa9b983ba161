#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace zirk::core::session {

// The long-lived tasks of one signed-in session: the sync loop, the restore-time cross-signing attempt, the keeper of
// refreshed tokens. Each holds the session's client, and the client's stores stay open while any copy of it lives,
// so ending a session stops them all and waits for them before its local data is removed: on Linux an open SQLite
// file can be deleted under a running sync, which would go on writing into the removed files.
//
// Threads: every member may be called from any thread. Tasks run on the runtime's workers.
class SessionTasks : public std::enable_shared_from_this<SessionTasks> {
 public:
  static std::shared_ptr<SessionTasks> create();

  // Starts `task` on the runtime's workers. The handle works as runtime::spawn's does (destroying it aborts the task
  // unless detached; `join` gives its end); `stop` aborts the task whatever became of the handle. Once the session
  // has stopped, a new task is aborted before its first step.
  [[nodiscard]] runtime::JoinHandle<void> spawn(boost::asio::awaitable<void> task);

  // Aborts every task and resumes once each has ended, and so let go of what it held. Idempotent.
  boost::asio::awaitable<void> stop();

  bool stopped() const;
  // Tasks that have not ended yet.
  std::size_t running() const;

 private:
  SessionTasks() = default;
  void abort(std::uint64_t id);
  void forget(std::uint64_t id);
  static boost::asio::awaitable<void> run(std::weak_ptr<SessionTasks> owner, std::uint64_t id,
                                          boost::asio::awaitable<void> task, runtime::OneshotSender<bool> ended);
  static boost::asio::awaitable<void> follow(std::weak_ptr<SessionTasks> owner, std::uint64_t id,
                                             runtime::OneshotReceiver<bool> ended);

  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, runtime::JoinHandle<void>> handles_;
  std::pair<runtime::WatchSender<std::size_t>, runtime::WatchReceiver<std::size_t>> running_ =
      runtime::watch_channel<std::size_t>(0);
};

}  // namespace zirk::core::session
