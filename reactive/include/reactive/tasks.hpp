#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace zirk::reactive {

// Coroutines started on one executor, each bound to its own cancellation signal, so that all of them can be
// cancelled together (at their next await) when their owner goes away. Destroying the group cancels them.
class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(boost::asio::awaitable<void> task);
  void cancel_all();
  std::size_t running() const { return running_->size(); }

 private:
  struct Task {
    boost::asio::cancellation_signal signal;
  };
  boost::asio::any_io_executor executor_;
  std::shared_ptr<std::vector<std::shared_ptr<Task>>> running_;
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
