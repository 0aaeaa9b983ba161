/*
 * Opens a room's timeline, pages it back until its start is reached or the page budget runs out,
 * and returns the rows converted from the timeline's items. A budget that ends first gives an
 * error, so a caller never gets a partial history.
 */
#include "core/timeline/history.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "core/timeline/actions.hpp"
#include "core/timeline/row_mirror.hpp"
#include "core/timeline/timeline.hpp"
#include "forward.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::timeline {

boost::asio::awaitable<Result<TimelineRows>> read_room_history(matrix::client::Client client, std::string room_id,
                                                               int page_limit) {
  ZIRK_CO_TRY(auto opened, co_await open_timeline(client, room_id));
  bool reached_start = false;
  // With a page_limit of zero or less the loop never runs, and the call fails below even for a
  // room without events.
  for (int page = 0; page < page_limit && !reached_start; ++page) {
    ZIRK_CO_TRY(reached_start, co_await paginate_back(opened.timeline, history_page_events));
  }
  if (!reached_start)
    co_return Error(fmt::format("the start of the room was not reached within {} pages", page_limit))
        .context("history not read completely");
  // Read from the timeline itself rather than the forwarder's latest list, which may not hold the last pages yet.
  co_return co_await runtime::spawn_blocking([&] {
    const auto& shared = *opened.timeline;
    return RowMirror(shared.timeline->items(), detail::conversion_context(client, room_id)).rows();
  });
}

}  // namespace zirk::core::timeline
