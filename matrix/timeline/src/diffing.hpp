#pragma once

#include <cstdint>
#include <memory>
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
  // Shared so that the published list stays readable after the timeline dropped the record.
  std::shared_ptr<const Record> record;
  // Virtual items only; events use the record's id.
  std::string id;
  std::int64_t timestamp_ms = 0;
  std::uint64_t revision = 0;

  const std::string& item_id() const { return record ? record->id : id; }
};

TimelineItem item_of(const Slot& slot);

// The changes that turn `before` into `after`: items keep their place where they can, an item changed in place is
// one Set, and new items at the ends become pushes and appends.
std::vector<VectorDiff<TimelineItem>> diff_slots(const std::vector<Slot>& before, const std::vector<Slot>& after);

}  // namespace zirk::matrix::timeline::detail
