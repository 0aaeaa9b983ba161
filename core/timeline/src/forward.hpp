#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/timeline/row_mirror.hpp"
#include "matrix/client/client.hpp"
#include "matrix/timeline/timeline.hpp"
#include "pending_uploads.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/watch.hpp"

namespace zirk::core::timeline::detail {

// What the forwarder owns: nobody else touches it.
struct Forwarder {
  matrix::client::Client client;
  std::string room_id;
  // Weak, so that only the holders of the room's timeline keep it; the forwarder needs it only to subscribe again.
  std::weak_ptr<matrix::timeline::Timeline> timeline;
  runtime::BroadcastReceiver<matrix::timeline::Batch> batches;
  RowMirror mirror;
  std::shared_ptr<runtime::WatchSender<TimelineRows>> sender;
  std::shared_ptr<PendingUploads> uploads;
};

// The context rows of the room are converted in now. Reads the client's state: off the interface thread.
ConversionContext conversion_context(const matrix::client::Client& client, const std::string& room_id);

// Applies each batch of the room's timeline and publishes the whole row list after it, until the timeline's stream
// ends or nobody receives the list; then the channel closes.
boost::asio::awaitable<void> forward_timeline(Forwarder forwarder);

}  // namespace zirk::core::timeline::detail
