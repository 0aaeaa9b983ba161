/*
 * Computes the steps that bring a subscriber's item list from one layout to the next. diff_slots
 * first handles empty lists, then trims the equal head and tail with same_slot, and walks the
 * middle while tracking the index and length the list has after the steps so far. Each step
 * therefore assumes that the ones before it were applied in order. item_of builds the full item
 * only for slots that go into a step.
 */
#include "diffing.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zirk::matrix::timeline::detail {

namespace {

using Diff = VectorDiff<TimelineItem>;

}  // namespace

// Events compare by record and revision, so an item changed without a new revision would look
// unchanged. Virtual items compare by id and timestamp.
bool same_slot(const Slot& a, const Slot& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == SlotKind::event) return a.record == b.record && a.revision == b.revision;
  return a.id == b.id && a.timestamp_ms == b.timestamp_ms;
}

TimelineItem item_of(const Slot& slot) {
  switch (slot.kind) {
    case SlotKind::event:
      return TimelineItem{slot.record->id, slot.record->item};
    case SlotKind::day:
      return TimelineItem{slot.id, VirtualItem{DayDivider{slot.timestamp_ms}}};
    case SlotKind::marker:
      return TimelineItem{slot.id, VirtualItem{ReadMarker{}}};
    case SlotKind::start:
      return TimelineItem{slot.id, VirtualItem{TimelineStart{}}};
  }
  return {};
}

std::vector<Diff> diff_slots(std::span<const Slot> before, std::span<const Slot> after, std::size_t offset) {
  std::vector<Diff> out;
  const std::size_t n = before.size();
  const std::size_t m = after.size();
  if (n == 0 && m == 0) return out;
  // An empty tail of a longer list must keep the first `offset` items, hence Truncate instead of
  // Clear.
  if (m == 0) {
    if (offset == 0)
      out.push_back(Diff{typename Diff::Clear{}});
    else
      out.push_back(Diff{typename Diff::Truncate{offset}});
    return out;
  }
  if (n == 0) {
    std::vector<TimelineItem> items;
    items.reserve(m);
    for (const auto& slot : after)
      items.push_back(item_of(slot));
    out.push_back(Diff{typename Diff::Append{std::move(items)}});
    return out;
  }

  std::size_t prefix = 0;
  while (prefix < n && prefix < m && same_slot(before[prefix], after[prefix]))
    ++prefix;
  std::size_t suffix = 0;
  // The bounds stop the suffix from running into the prefix: for [A] to [A, B] the prefix takes A
  // and leaves the suffix nothing to count.
  while (suffix < n - prefix && suffix < m - prefix && same_slot(before[n - 1 - suffix], after[m - 1 - suffix]))
    ++suffix;
  const std::size_t before_end = n - suffix;
  const std::size_t after_end = m - suffix;

  // The views point at ids held by the slots or their records, which must stay alive through the
  // call.
  std::unordered_set<std::string_view> before_ids;
  std::unordered_set<std::string_view> after_ids;
  for (std::size_t i = prefix; i < before_end; ++i)
    before_ids.insert(before[i].item_id());
  for (std::size_t j = prefix; j < after_end; ++j)
    after_ids.insert(after[j].item_id());

  bool shared = false;
  for (auto id : after_ids)
    shared = shared || before_ids.contains(id);
  // Replaces everything at once when nothing can be kept. With an offset this is ruled out, since
  // items before the tail would be lost.
  if (offset == 0 && prefix == 0 && suffix == 0 && !shared) {
    std::vector<TimelineItem> items;
    items.reserve(m);
    for (const auto& slot : after)
      items.push_back(item_of(slot));
    out.push_back(Diff{typename Diff::Reset{std::move(items)}});
    return out;
  }

  // Ids taken out so far, so that a moved item can go in again. For [A, B] to [B, A], A is popped
  // from the front, B stays, and A is pushed at the back.
  std::unordered_set<std::string_view> removed;
  std::size_t i = prefix;
  std::size_t j = prefix;
  std::size_t at = offset + prefix;
  std::size_t length = offset + n;
  while (i < before_end || j < after_end) {
    if (i < before_end && j < after_end && before[i].item_id() == after[j].item_id()) {
      if (!same_slot(before[i], after[j])) out.push_back(Diff{typename Diff::Set{at, item_of(after[j])}});
      ++i, ++j, ++at;
    } else if (j < after_end &&
               (!before_ids.contains(after[j].item_id()) || removed.contains(after[j].item_id()) || i == before_end)) {
      // New items at the very end go out as one Append; a single one falls through to PushBack.
      if (at == length && j + 1 < after_end && i == before_end) {
        std::vector<TimelineItem> items;
        for (; j < after_end; ++j, ++at, ++length)
          items.push_back(item_of(after[j]));
        out.push_back(Diff{typename Diff::Append{std::move(items)}});
        continue;
      }
      if (at == 0)
        out.push_back(Diff{typename Diff::PushFront{item_of(after[j])}});
      else if (at == length)
        out.push_back(Diff{typename Diff::PushBack{item_of(after[j])}});
      else
        out.push_back(Diff{typename Diff::Insert{at, item_of(after[j])}});
      ++j, ++at, ++length;
    } else {
      // Nothing more to add and no suffix to protect, so the rest is cut in one step. One leftover
      // item becomes a PopBack instead.
      if (j == after_end && suffix == 0 && before_end - i > 1) {
        out.push_back(Diff{typename Diff::Truncate{at}});
        length = at;
        i = before_end;
        continue;
      }
      removed.insert(before[i].item_id());
      if (at == 0)
        out.push_back(Diff{typename Diff::PopFront{}});
      else if (at + 1 == length)
        out.push_back(Diff{typename Diff::PopBack{}});
      else
        out.push_back(Diff{typename Diff::Remove{at}});
      ++i, --length;
    }
  }
  return out;
}

}  // namespace zirk::matrix::timeline::detail
