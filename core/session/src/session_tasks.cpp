#include "core/session/session_tasks.hpp"

#include <vector>

#include "runtime/runtime.hpp"

namespace zirk::core::session {

std::shared_ptr<SessionTasks> SessionTasks::create() {
  return std::shared_ptr<SessionTasks>(new SessionTasks());
}

// Two tasks per spawn: `run` does the work and is the one `stop` aborts; `follow` is what the caller's handle
// controls, so that dropping the handle aborts the work and joining it waits for the work's end.
runtime::JoinHandle<void> SessionTasks::spawn(boost::asio::awaitable<void> task) {
  auto [ended, on_end] = runtime::oneshot_channel<bool>();
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  running_.first.send_modify([](std::size_t& count) { ++count; });
  auto work = runtime::spawn(runtime::executor(), run(weak_from_this(), id, std::move(task), std::move(ended)));
  if (stopped_) {
    work.abort();
    work.detach();
  } else {
    handles_.emplace(id, std::move(work));
  }
  return runtime::spawn(runtime::executor(), follow(weak_from_this(), id, std::move(on_end)));
}

boost::asio::awaitable<void> SessionTasks::run(std::weak_ptr<SessionTasks> owner, std::uint64_t id,
                                               boost::asio::awaitable<void> task, runtime::OneshotSender<bool> ended) {
  try {
    // The task's frame, and what it holds, is gone at the end of this block, before anyone hears that it ended.
    auto running = std::move(task);
    co_await std::move(running);
  } catch (...) {
    // An aborted or failed task ends like one that returned: what matters here is that it is over.
  }
  if (auto tasks = owner.lock()) {
    tasks->forget(id);
    tasks->running_.first.send_modify([](std::size_t& count) { --count; });
  }
  (void)std::move(ended).send(true);
}

boost::asio::awaitable<void> SessionTasks::follow(std::weak_ptr<SessionTasks> owner, std::uint64_t id,
                                                  runtime::OneshotReceiver<bool> ended) {
  try {
    (void)co_await ended.recv();
  } catch (...) {
    if (auto tasks = owner.lock()) tasks->abort(id);
    throw;
  }
}

void SessionTasks::abort(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = handles_.find(id);
  if (found == handles_.end()) return;
  found->second.abort();
  found->second.detach();
  handles_.erase(found);
}

void SessionTasks::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = handles_.find(id);
  if (found == handles_.end()) return;
  // The task is ending by itself: its handle must not abort what is left of it.
  found->second.detach();
  handles_.erase(found);
}

boost::asio::awaitable<void> SessionTasks::stop() {
  std::vector<runtime::JoinHandle<void>> aborting;
  runtime::WatchReceiver<std::size_t> running = [&] {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [id, handle] : handles_)
      aborting.push_back(std::move(handle));
    handles_.clear();
    return running_.second;
  }();
  for (auto& handle : aborting) {
    handle.abort();
    handle.detach();
  }
  while (*running.borrow() != 0) {
    if (!co_await running.changed()) break;
  }
}

bool SessionTasks::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::size_t SessionTasks::running() const {
  return *runtime::WatchReceiver<std::size_t>(running_.second).borrow();
}

}  // namespace zirk::core::session
