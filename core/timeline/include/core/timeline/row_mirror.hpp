#pragma once

#include <optional>
#include <vector>

#include "core/timeline/convert.hpp"
#include "core/timeline/rows.hpp"
#include "matrix/timeline/item.hpp"
#include "matrix/timeline/timeline.hpp"

namespace zirk::core::timeline {

// A copy of a timeline's items with the row of each, kept in step by replaying the timeline's batches. An item is
// converted when it arrives or changes, and its row is kept while it stays as it is, so a batch costs the conversion
// of the items it touches and not of the whole list; a row that converts the same keeps its handle. Owned by one
// task; not thread-safe.
class RowMirror {
 public:
  RowMirror(std::vector<matrix::timeline::TimelineItem> items, ConversionContext context);

  // Replays one batch, in order.
  void apply(const matrix::timeline::Batch& batch);
  // Starts over from a new item list, keeping the rows of items that did not change.
  void reset(std::vector<matrix::timeline::TimelineItem> items);
  // Converts every item again when the context changed.
  void set_context(ConversionContext context);

  // The rows in item order, the items that draw nothing left out.
  TimelineRows rows() const;
  const std::vector<matrix::timeline::TimelineItem>& items() const { return items_; }

 private:
  std::optional<SharedRow> convert(const matrix::timeline::TimelineItem& item) const;
  void apply_change(const matrix::timeline::VectorDiff<matrix::timeline::TimelineItem>& diff);

  std::vector<matrix::timeline::TimelineItem> items_;
  // One entry per item, in the same order.
  std::vector<std::optional<SharedRow>> rows_;
  ConversionContext context_;
};

}  // namespace zirk::core::timeline
