#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/timeline/rows.hpp"
#include "matrix/client/client.hpp"

// A room's whole history, read once, for the data export.
namespace zirk::core::timeline {

inline constexpr std::uint16_t history_page_events = 100;
inline constexpr int history_page_limit = 500;

// Opens the room's timeline, pages back until the start of the room (at most `page_limit` pages of
// history_page_events each) and returns every row of the history, oldest first, read from the timeline once the
// last page is in. The timeline is released before it returns. Fails with open_timeline's errors, with a page's
// error unchanged, and with "history not read completely" when the start was not reached within the limit, so a
// partial history is never taken for the whole.
boost::asio::awaitable<Result<TimelineRows>> read_room_history(matrix::client::Client client, std::string room_id,
                                                               int page_limit = history_page_limit);

}  // namespace zirk::core::timeline
