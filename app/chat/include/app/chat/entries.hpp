#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "core/timeline/rows.hpp"

// The display entries of a message list: which message opens an author block, and which runs of state notices fold
// into one group. Pure functions of the row list.
namespace zirk::app::chat {

using core::timeline::SharedRow;
using core::timeline::TimelineRows;

// The largest gap between two messages of one sender that keeps them in one author block.
inline constexpr std::uint64_t AUTHOR_BLOCK_GAP_MS = 420000;
// The fewest consecutive state notices that fold into one group.
inline constexpr std::size_t NOTICE_GROUP_MIN = 3;

struct SingleEntry {
  SharedRow row;
  // Only a message can open an author block.
  bool head = false;
  bool operator==(const SingleEntry&) const = default;
};
// Never fewer than NOTICE_GROUP_MIN state notices, in timeline order.
struct GroupEntry {
  std::vector<SharedRow> rows;
  bool operator==(const GroupEntry&) const = default;
};
using TimelineEntry = std::variant<SingleEntry, GroupEntry>;

std::vector<TimelineEntry> build_timeline_entries(const TimelineRows& rows);

// Whether the start-of-room block replaces the history controls: paging reached the start, or the list holds the
// timeline's start row.
bool show_welcome(const TimelineRows& rows, bool reached_start);

}  // namespace zirk::app::chat
