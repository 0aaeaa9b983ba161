#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "matrix/timeline/diff.hpp"
#include "matrix/timeline/item.hpp"
#include "record.hpp"

namespace zirk::matrix::timeline::detail {

enum class SlotKind { event, day, marker, start };

// One published item, light enough to lay the whole timeline out again after every change.
struct Slot {
  SlotKind kind = SlotKind::event;
  // The timeline keeps a record alive while a published slot points at it.
  const Record* record = nullptr;
  // Virtual items only; events use the record's id.
  std::string id;
  std::int64_t timestamp_ms = 0;
  std::uint64_t revision = 0;

  const std::string& item_id() const { return record ? record->id : id; }
};

TimelineItem item_of(const Slot& slot);

bool same_slot(const Slot& a, const Slot& b);

// The changes that turn `before` into `after`, both the tail of the list from index `offset`: items keep their
// place where they can, an item changed in place is one Set, and new items at the ends become pushes and appends.
std::vector<VectorDiff<TimelineItem>> diff_slots(std::span<const Slot> before, std::span<const Slot> after,
                                                 std::size_t offset);

}  // namespace zirk::matrix::timeline::detail
