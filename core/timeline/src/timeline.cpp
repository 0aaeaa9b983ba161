/*
 * Opens a room's timeline and starts the task that forwards its changes. Once the room ID has
 * passed its checks and the client knows the room, the subscription's first items fill a row
 * mirror, whose rows become the first value of a watch channel. The forwarder takes over the
 * mirror and the batches, while the caller gets the shared timeline, the receiving end and the
 * task.
 */
#include "core/timeline/timeline.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "forward.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::timeline {

namespace {

Status check_room_id(std::string_view room_id) {
  // The empty check has to come first, since front() needs a character.
  if (room_id.empty()) return Error("the room ID is empty");
  if (room_id.front() != '!') return Error("a room ID begins with \"!\"");
  if (room_id.find('\0') != std::string_view::npos) return Error("the room ID holds a NUL character");
  return {};
}

bool knows_room(const matrix::client::Client& client, const std::string& room_id) {
  return client.with_state(
      [&](const matrix::room::AccountState* state) { return state != nullptr && state->room(room_id) != nullptr; });
}

}  // namespace

boost::asio::awaitable<Result<RoomTimeline>> open_timeline(const session::Session& session, std::string room_id) {
  return open_timeline(session.client, std::move(room_id));
}

boost::asio::awaitable<Result<RoomTimeline>> open_timeline(matrix::client::Client client, std::string room_id) {
  ZIRK_CO_TRY_STATUS(check_room_id(room_id).context("invalid room id"));
  // The client's state and store are read on the blocking pool: this may be awaited on the interface thread.
  if (!co_await runtime::spawn_blocking([&] { return knows_room(client, room_id); }))
    co_return Error(fmt::format("unknown room {}", room_id));
  ZIRK_CO_TRY_CONTEXT(auto timeline, "opening timeline", co_await client.timeline(room_id));

  auto handle = std::make_shared<SharedTimeline>(
      SharedTimeline{client, room_id, timeline, std::make_shared<detail::PendingUploads>()});
  auto forwarder = co_await runtime::spawn_blocking([&] {
    // The mirror is filled from the same subscription that supplies the batches, since a batch can
    // only be replayed on the list it was made against.
    auto subscription = timeline->subscribe();
    return detail::Forwarder{client,
                             room_id,
                             timeline,
                             std::move(subscription.batches),
                             RowMirror(std::move(subscription.items), detail::conversion_context(client, room_id)),
                             nullptr,
                             handle->uploads};
  });
  // The channel needs the mirror's rows as its first value, so the forwarder is built with a null
  // sender. That sender and the uploads' weak pointer to it must both be set before the spawn
  // below, which moves the forwarder away.
  auto [sender, rows] = runtime::watch_channel<TimelineRows>(forwarder.mirror.rows());
  forwarder.sender = std::make_shared<runtime::WatchSender<TimelineRows>>(std::move(sender));
  handle->uploads->sender = forwarder.sender;
  auto task = runtime::spawn(runtime::executor(), detail::forward_timeline(std::move(forwarder)));
  co_return RoomTimeline{std::move(handle), std::move(rows), std::move(task)};
}

}  // namespace zirk::core::timeline
