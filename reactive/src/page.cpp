#include "reactive/page.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "reactive/dom.hpp"

namespace zirk::reactive {

namespace detail {

void Bridge::evaluate(std::string script, Done done) {
  auto id = next_id_++;
  pending_.emplace(id, std::move(done));
  host_.evaluate(id, std::move(script));
}

void Bridge::run(std::string script) {
  host_.evaluate(0, std::move(script));
}

void Bridge::answer(std::uint64_t id, Result<boost::json::value> result) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  auto done = std::move(it->second);
  pending_.erase(it);
  // Resumed from the executor, not from inside the host's message delivery.
  boost::asio::post(executor_, [done = std::move(done), result = std::move(result)]() mutable {
    std::move(done)(std::move(result));
  });
}

}  // namespace detail

boost::asio::awaitable<Result<boost::json::value>> Page::eval(std::string script) const {
  if (bridge_.expired()) co_return Error("the page is gone");
  // The bridge owns the waiting handler; holding the bridge from here would make a cycle through this frame.
  // The initiation is a named local (runtime/COROUTINES.md, rule 2).
  auto initiation = [weak = bridge_, script = std::move(script)](auto handler) mutable {
    if (auto bridge = weak.lock()) bridge->evaluate(std::move(script), detail::Bridge::Done(std::move(handler)));
  };
  auto result =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<boost::json::value>)>(
          std::move(initiation), boost::asio::use_awaitable);
  co_return result;
}

void Page::run(std::string script) const {
  if (auto bridge = bridge_.lock()) bridge->run(std::move(script));
}

}  // namespace zirk::reactive
