#include "reactive/tasks.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"

namespace zirk::reactive {

namespace {
constexpr std::string_view log_target = "zirk::reactive";
}  // namespace

TaskGroup::TaskGroup(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), running_(std::make_shared<std::vector<std::shared_ptr<Task>>>()) {}

TaskGroup::~TaskGroup() {
  cancel_all();
}

void TaskGroup::spawn(boost::asio::awaitable<void> task) {
  auto entry = std::make_shared<Task>();
  running_->push_back(entry);
  std::weak_ptr<std::vector<std::shared_ptr<Task>>> registry = running_;
  // The completion handler keeps the task's cancellation signal alive until the coroutine has finished with it.
  auto slot = entry->signal.slot();
  boost::asio::co_spawn(executor_, std::move(task),
                        boost::asio::bind_cancellation_slot(slot, [entry, registry](std::exception_ptr error) {
                          if (auto r = registry.lock()) std::erase(*r, entry);
                          if (!error) return;
                          try {
                            std::rethrow_exception(error);
                          } catch (const boost::system::system_error& e) {
                            if (e.code() != boost::asio::error::operation_aborted) {
                              log::error(log_target, "a task failed", {{"error", e.what()}});
                            }
                          } catch (const std::exception& e) {
                            log::error(log_target, "a task failed", {{"error", e.what()}});
                          } catch (...) {
                            // Letting it out of the handler would end the process from inside the event loop.
                            log::error(log_target, "a task failed", {{"error", "not a std::exception"}});
                          }
                        }));
}

void TaskGroup::cancel_all() {
  auto tasks = std::move(*running_);
  running_->clear();
  for (auto& t : tasks)
    t->signal.emit(boost::asio::cancellation_type::terminal);
}

void Spawner::spawn(boost::asio::awaitable<void> task) const {
  if (auto group = group_.lock()) group->spawn(std::move(task));
}

}  // namespace zirk::reactive
