#include "reactive/tasks.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include <boost/system/system_error.hpp>

#include "base/log.hpp"

namespace zirk::reactive {

namespace {

constexpr std::string_view log_target = "zirk::reactive";

// Runs `task` and reports how it failed, since nobody joins a component's task; an abort is how tasks end at unmount.
boost::asio::awaitable<void> logged(boost::asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) {
      log::error(log_target, "a task failed", {{"error", e.what()}});
    }
  } catch (const std::exception& e) {
    log::error(log_target, "a task failed", {{"error", e.what()}});
  } catch (...) {
    log::error(log_target, "a task failed", {{"error", "not a std::exception"}});
  }
}

}  // namespace

TaskGroup::TaskGroup(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), running_(std::make_shared<Handles>()) {}

void TaskGroup::spawn(boost::asio::awaitable<void> task) {
  auto id = next_id_++;
  auto leave = [](std::weak_ptr<Handles> registry, std::uint64_t id,
                  boost::asio::awaitable<void> task) -> boost::asio::awaitable<void> {
    co_await logged(std::move(task));
    // The task is in its last step: its handle goes without aborting it.
    auto handles = registry.lock();
    if (!handles) co_return;
    if (auto it = handles->find(id); it != handles->end()) {
      it->second.detach();
      handles->erase(it);
    }
  };
  running_->emplace(id, runtime::spawn(executor_, leave(running_, id, std::move(task))));
}

void TaskGroup::cancel_all() {
  // Handles destroyed here abort their tasks; a task ending meanwhile finds its handle gone.
  auto tasks = std::exchange(*running_, {});
}

void Spawner::spawn(boost::asio::awaitable<void> task) const {
  if (auto group = group_.lock()) group->spawn(std::move(task));
}

}  // namespace zirk::reactive
