/*
 * Keeps converted rows in step with a timeline's items by replaying its diffs. Both lists run in
 * parallel, one slot per item, with an empty slot for an item that draws nothing, so that a diff's
 * index fits either; the empty slots are left out only when the rows are read. Shared handles are
 * kept where an item or its row is found unchanged.
 */
#include "core/timeline/row_mirror.hpp"

#include <string_view>
#include <unordered_map>

namespace zirk::core::timeline {

namespace mt = matrix::timeline;

RowMirror::RowMirror(std::vector<mt::TimelineItem> items, ConversionContext context) : context_(std::move(context)) {
  reset(std::move(items));
}

std::optional<SharedRow> RowMirror::convert(const mt::TimelineItem& item) const {
  auto row = convert_timeline_item(item, context_);
  if (!row) return std::nullopt;
  return SharedRow(std::move(*row));
}

namespace {

// The new row, unless it equals the one there already: then that one's handle stays.
void replace_row(std::optional<SharedRow>& slot, std::optional<SharedRow> row) {
  // Rows are compared by value, not by handle. An item that starts or stops drawing always gets
  // past this line.
  if (slot && row && **slot == **row) return;
  slot = std::move(row);
}

}  // namespace

void RowMirror::apply(const mt::Batch& batch) {
  for (const auto& diff : batch)
    apply_change(diff);
}

void RowMirror::apply_change(const mt::VectorDiff<mt::TimelineItem>& diff) {
  using D = mt::VectorDiff<mt::TimelineItem>;
  // The rows change first, while items_ still holds the old state, because Set compares the
  // incoming item with the old one. items_ follows in apply_diff below.
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        auto at = [](auto& list, std::size_t index) { return list.begin() + static_cast<std::ptrdiff_t>(index); };
        if constexpr (std::is_same_v<C, typename D::Append>) {
          for (const auto& item : c.values)
            rows_.push_back(convert(item));
        } else if constexpr (std::is_same_v<C, typename D::Clear>) {
          rows_.clear();
        } else if constexpr (std::is_same_v<C, typename D::PushFront>) {
          rows_.insert(rows_.begin(), convert(c.value));
        } else if constexpr (std::is_same_v<C, typename D::PushBack>) {
          rows_.push_back(convert(c.value));
        } else if constexpr (std::is_same_v<C, typename D::PopFront>) {
          // Needs at least one item, as PopBack does. Indices and lengths are likewise taken to
          // fit the list as the batch's earlier diffs left it.
          rows_.erase(rows_.begin());
        } else if constexpr (std::is_same_v<C, typename D::PopBack>) {
          rows_.pop_back();
        } else if constexpr (std::is_same_v<C, typename D::Insert>) {
          rows_.insert(at(rows_, c.index), convert(c.value));
        } else if constexpr (std::is_same_v<C, typename D::Set>) {
          // The library republishes an item it touched even when nothing drawn changed; keep the row then.
          if (!(items_[c.index] == c.value)) replace_row(rows_[c.index], convert(c.value));
        } else if constexpr (std::is_same_v<C, typename D::Remove>) {
          rows_.erase(at(rows_, c.index));
        } else if constexpr (std::is_same_v<C, typename D::Truncate>) {
          rows_.erase(at(rows_, c.length), rows_.end());
        }
      },
      diff.change);
  // A reset matches none of the branches above, so both lists still line up here, as reset needs
  // for reusing rows. It replaces both itself, hence the return before apply_diff.
  if (const auto* replaced = std::get_if<typename D::Reset>(&diff.change)) {
    reset(replaced->values);
    return;
  }
  mt::apply_diff(items_, diff);
}

void RowMirror::reset(std::vector<mt::TimelineItem> items) {
  // The keys are views into the ids of items_, so the map is good only until items_ is replaced at
  // the end.
  std::unordered_map<std::string_view, std::size_t> before;
  for (std::size_t i = 0; i < items_.size(); ++i)
    before.emplace(items_[i].id, i);
  std::vector<std::optional<SharedRow>> rows;
  rows.reserve(items.size());
  for (const auto& item : items) {
    auto found = before.find(item.id);
    // The whole item must match, not just its id: an item edited under the same id has to be
    // converted again.
    if (found != before.end() && items_[found->second] == item)
      rows.push_back(std::move(rows_[found->second]));
    else
      rows.push_back(convert(item));
  }
  items_ = std::move(items);
  rows_ = std::move(rows);
}

void RowMirror::set_context(ConversionContext context) {
  // The context feeds into each conversion, so a new one means converting every item again; rows
  // that come out equal keep their handles.
  if (context == context_) return;
  context_ = std::move(context);
  for (std::size_t i = 0; i < items_.size(); ++i)
    replace_row(rows_[i], convert(items_[i]));
}

TimelineRows RowMirror::rows() const {
  TimelineRows out;
  out.reserve(rows_.size());
  for (const auto& row : rows_)
    if (row) out.push_back(*row);
  return out;
}

}  // namespace zirk::core::timeline
