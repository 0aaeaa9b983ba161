/*
 * Lets a request be answered once through any copy of its Responder, since copies share one state,
 * and splits a path for routing.
 */
#include "reactive/request.hpp"

namespace zirk::reactive {

Responder::Responder(std::function<void(Response)> send) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

bool Responder::respond(Response response) const {
  if (state_->answered) return false;
  // Set before sending, so a nested call already gets false.
  state_->answered = true;
  auto send = std::move(state_->send);
  send(std::move(response));
  return true;
}

bool Responder::answered() const {
  return state_->answered;
}

std::string_view first_path_segment(std::string_view uri) {
  // "/app/x.css?v=1" gives "app"; "/" gives an empty view. The result points into uri.
  auto path = uri.substr(0, uri.find_first_of("?#"));
  if (path.starts_with('/')) path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

}  // namespace zirk::reactive
