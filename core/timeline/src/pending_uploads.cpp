/*
 * Keeps the echo rows and splices them onto the tail of the published list. An addition or removal
 * notes how many echoes there were before it, and republish swaps just that many rows at the end
 * for the current ones; publish appends the echoes to a fresh list instead. All of this runs under
 * one mutex, so the count matches the tail of the last list.
 */
#include "pending_uploads.hpp"

#include <algorithm>

namespace zirk::core::timeline::detail {

void PendingUploads::add(MessageRow row) {
  std::lock_guard lock(mutex);
  const std::size_t before = rows.size();
  rows.emplace_back(TimelineRow(std::move(row)));
  republish(before);
}

void PendingUploads::remove(const std::string& id) {
  std::lock_guard lock(mutex);
  const std::size_t before = rows.size();
  std::erase_if(rows, [&](const SharedRow& row) { return row_id(*row) == id; });
  // An id that matches no echo publishes nothing, so receivers are not woken for an unchanged
  // list.
  if (rows.size() != before) republish(before);
}

void PendingUploads::republish(std::size_t echoes_before) {
  auto current = sender.lock();
  if (!current || current->is_closed()) return;
  current->send_modify([&](TimelineRows& published) {
    published.erase(published.end() - static_cast<std::ptrdiff_t>(std::min(echoes_before, published.size())),
                    published.end());
    published.insert(published.end(), rows.begin(), rows.end());
  });
}

bool PendingUploads::publish(PendingUploads& uploads, runtime::WatchSender<TimelineRows>& sender, TimelineRows rows) {
  std::lock_guard lock(uploads.mutex);
  rows.insert(rows.end(), uploads.rows.begin(), uploads.rows.end());
  return static_cast<bool>(sender.send(std::move(rows)));
}

}  // namespace zirk::core::timeline::detail
