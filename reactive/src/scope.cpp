/*
 * Runs a component's render and owns what belongs to it: its tasks, request handlers and hooks.
 * Hooks are matched by call position, so every render must make the same calls.
 */
#include "reactive/scope.hpp"

namespace zirk::reactive {

namespace detail {

void hook_order_violated() {
  std::fputs("zirk: a component called its hooks in another order or number than at its first render\n", stderr);
  std::abort();
}

}  // namespace detail

Scope::Scope(detail::ScopeHost& host, Scope* parent, std::shared_ptr<const ComponentBase> component)
    : host_(host),
      parent_(parent),
      depth_(parent == nullptr ? 0 : parent->depth_ + 1),
      id_(0),
      component_(std::move(component)),
      tasks_(std::make_shared<TaskGroup>(host.executor())),
      observer_(std::make_shared<RenderObserver>(*this)) {}

Scope::~Scope() {
  // Tasks are cancelled while the hooks still exist; hooks then go in reverse order, so a later
  // one can still rely on earlier ones.
  tasks_->cancel_all();
  host_.remove_request_handlers(id_);
  while (!hooks_.empty())
    hooks_.pop_back();
}

void Scope::use_request_handler(std::string name, RequestHandler handler) {
  hook<detail::ValueHook<bool>>([&] {
    host_.add_request_handler(std::move(name), id_, std::move(handler));
    return true;
  });
}

Node Scope::render() {
  detail::Tracking tracking(observer_.get());
  next_hook_ = 0;
  Node node = component_->render(*this);
  // Catches a render that stops short, such as two hook calls after a first render with three.
  if (!first_render_ && next_hook_ != hooks_.size()) detail::hook_order_violated();
  first_render_ = false;
  return node;
}

}  // namespace zirk::reactive
