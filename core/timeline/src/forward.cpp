#include "forward.hpp"

#include <variant>

namespace zirk::core::timeline::detail {

ConversionContext conversion_context(const matrix::client::Client& client, const std::string& room_id) {
  ConversionContext context;
  if (auto session = client.session()) context.own_user_id = std::move(session->user_id);
  context.room_encrypted = client.is_room_encrypted(room_id);
  return context;
}

namespace {

// Falling too far behind the timeline costs the batches in between: start again from its current items.
bool catch_up(Forwarder& forwarder) {
  auto timeline = forwarder.timeline.lock();
  if (!timeline) return false;
  auto subscription = timeline->subscribe();
  forwarder.batches = std::move(subscription.batches);
  forwarder.mirror.reset(std::move(subscription.items));
  return true;
}

}  // namespace

boost::asio::awaitable<void> forward_timeline(Forwarder forwarder) {
  for (;;) {
    auto next = co_await forwarder.batches.recv();
    if (std::holds_alternative<runtime::Closed>(next)) break;
    if (std::holds_alternative<runtime::Lagged>(next)) {
      if (!catch_up(forwarder)) break;
    } else {
      forwarder.mirror.apply(std::get<matrix::timeline::Batch>(next));
    }
    // The room may have turned on encryption with this batch.
    forwarder.mirror.set_context(conversion_context(forwarder.client, forwarder.room_id));
    if (!PendingUploads::publish(*forwarder.uploads, *forwarder.sender, forwarder.mirror.rows())) break;
  }
}

}  // namespace zirk::core::timeline::detail
