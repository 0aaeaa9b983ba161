/*
 * Turns the timeline's rows into the entries the pane shows, in two passes. The first wraps rows
 * as single entries and marks the messages that open an author block; the second collects runs of
 * adjacent state notices and folds the long ones into a group. Row order is kept throughout.
 */
#include "app/chat/entries.hpp"

#include <optional>
#include <string>

namespace zirk::app::chat {

namespace {

using core::timeline::DayDividerRow;
using core::timeline::MessageRow;
using core::timeline::StateNoticeRow;
using core::timeline::TimelineStartRow;

bool is_notice(const TimelineEntry& entry) {
  const auto* single = std::get_if<SingleEntry>(&entry);
  return single != nullptr && std::holds_alternative<StateNoticeRow>(*single->row);
}

// Which messages open an author block; the start row is left out and does not end a block.
std::vector<TimelineEntry> author_blocks(const TimelineRows& rows) {
  std::vector<TimelineEntry> entries;
  entries.reserve(rows.size());
  // Points into a message owned by the caller's rows, which outlive this loop, so no string is
  // copied.
  const std::string* previous_sender = nullptr;
  std::uint64_t previous_time = 0;
  for (const auto& row : rows) {
    if (std::holds_alternative<TimelineStartRow>(*row)) continue;
    const auto* message = std::get_if<MessageRow>(&*row);
    if (message == nullptr) {
      entries.emplace_back(SingleEntry{row, false});
      // Any other row ends the block: the next message is a head even from the same sender.
      previous_sender = nullptr;
      continue;
    }
    // Compared as unsigned, as the block rule is written: an earlier time than the predecessor's is a gap of 0.
    const auto time = static_cast<std::uint64_t>(message->timestamp_ms);
    bool head = true;
    if (previous_sender != nullptr && *previous_sender == message->sender) {
      const std::uint64_t gap = time >= previous_time ? time - previous_time : 0;
      // A gap of exactly AUTHOR_BLOCK_GAP_MS still belongs to the block.
      head = gap > AUTHOR_BLOCK_GAP_MS;
    }
    previous_sender = &message->sender;
    previous_time = time;
    entries.emplace_back(SingleEntry{row, head});
  }
  return entries;
}

// Shorter runs come out as single rows. The vector may have been moved from, so clear() puts it
// back into a known empty state for the next run.
void flush(std::vector<SharedRow>& pending, std::vector<TimelineEntry>& out) {
  if (pending.size() >= NOTICE_GROUP_MIN) {
    out.emplace_back(GroupEntry{std::move(pending)});
  } else {
    for (auto& row : pending)
      out.emplace_back(SingleEntry{std::move(row), false});
  }
  pending.clear();
}

}  // namespace

std::vector<TimelineEntry> build_timeline_entries(const TimelineRows& rows) {
  auto singles = author_blocks(rows);
  std::vector<TimelineEntry> out;
  out.reserve(singles.size());
  std::vector<SharedRow> pending;
  for (auto& entry : singles) {
    if (is_notice(entry)) {
      pending.push_back(std::move(std::get<SingleEntry>(entry).row));
      continue;
    }
    // The run must go out before the entry that ended it, or the order would change.
    flush(pending, out);
    out.push_back(std::move(entry));
  }
  // A run at the very end has no following entry to flush it.
  flush(pending, out);
  return out;
}

bool show_welcome(const TimelineRows& rows, bool reached_start) {
  if (reached_start) return true;
  for (const auto& row : rows) {
    if (std::holds_alternative<TimelineStartRow>(*row)) return true;
  }
  return false;
}

}  // namespace zirk::app::chat
