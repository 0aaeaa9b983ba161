#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/task.hpp"

namespace zirk::reactive {

// The tasks of one owner, a mounted component: each is spawned with `runtime::spawn` and the group holds its
// JoinHandle, so destroying the group, or `cancel_all`, aborts every task at its next await. A task that ends leaves
// the group; its failure is logged, its abort is not. The group, its tasks and its executor share one thread, the
// main one.
class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(boost::asio::awaitable<void> task);
  void cancel_all();
  std::size_t running() const { return running_->size(); }

 private:
  using Handles = std::map<std::uint64_t, runtime::JoinHandle<void>>;

  boost::asio::any_io_executor executor_;
  std::uint64_t next_id_ = 0;
  std::shared_ptr<Handles> running_;
};

// A weak handle through which event and request handlers start tasks owned by their component; after the
// component unmounted, `spawn` drops the task unstarted.
class Spawner {
 public:
  explicit Spawner(std::weak_ptr<TaskGroup> group) : group_(std::move(group)) {}
  void spawn(boost::asio::awaitable<void> task) const;

 private:
  std::weak_ptr<TaskGroup> group_;
};

}  // namespace zirk::reactive
