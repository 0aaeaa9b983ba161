#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/session/session.hpp"
#include "core/timeline/rows.hpp"
#include "matrix/client/client.hpp"
#include "matrix/timeline/timeline.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

// Opening a room's timeline for the interface: its rows, kept current by a forwarding task while anybody reads them.
namespace zirk::core::timeline {

namespace detail {
struct PendingUploads;
}  // namespace detail

// One room's timeline as the actions use it: the library's timeline, with the client and room it acts through.
// Shared by everybody who holds the room's `RoomTimeline`.
struct SharedTimeline {
  matrix::client::Client client;
  std::string room_id;
  std::shared_ptr<matrix::timeline::Timeline> timeline;
  // Attachments still uploading, shown as local echoes until the send queue's own echo takes their place.
  std::shared_ptr<detail::PendingUploads> uploads;
};

using TimelineHandle = std::shared_ptr<SharedTimeline>;

// One open room timeline. Dropping it cancels the forwarding task, then releases the timeline and the receiver.
struct RoomTimeline {
  TimelineHandle timeline;
  // The room's whole row list, oldest first. Starts at the rows present at opening (not marked as changed); each
  // later value replaces the list. Closed once the forwarder has ended.
  runtime::WatchReceiver<TimelineRows> rows;
  // Nobody awaits it; dropping it cancels it.
  runtime::JoinHandle<void> forward_task;
};

// Opens the timeline of `room_id` and starts its forwarder on the runtime's workers. Fails with "invalid room id"
// when the text is empty, does not begin with "!" or holds a NUL, with "unknown room <id>" when the client does not
// know the room, and with "opening timeline" over the library's error when the timeline cannot be built.
boost::asio::awaitable<Result<RoomTimeline>> open_timeline(const session::Session& session, std::string room_id);

// The same, given the client alone (the export reads histories with it).
boost::asio::awaitable<Result<RoomTimeline>> open_timeline(matrix::client::Client client, std::string room_id);

}  // namespace zirk::core::timeline
