#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/timeline/convert.hpp"
#include "core/timeline/row_mirror.hpp"
#include "runtime/watch.hpp"

// The forwarder's hot path: a 5,000-item timeline converted once, then single-item batches, each followed by the
// publication of the whole row list. The reference is a bare copy of that list, which every publication includes.
namespace zirk::core::timeline {
namespace {

namespace mt = matrix::timeline;

constexpr int timeline_items = 5000;
constexpr int batches = 100;

mt::TimelineItem message_item(int n) {
  mt::EventItem event;
  event.event_id = "$event" + std::to_string(n) + "_abcdefghijklmnopqrstuvwxyz012345";
  event.sender = "@user" + std::to_string(n % 7) + ":example.org";
  event.sender_profile =
      mt::Profile{"User " + std::to_string(n % 7), "mxc://example.org/avatar" + std::to_string(n % 7)};
  event.timestamp_ms = 1700000000000 + n * 1000;
  mt::Message message;
  message.msgtype = "m.text";
  message.body = "Message number " + std::to_string(n) + " with **some** words in it";
  if (n % 3 == 0) {
    message.format = "org.matrix.custom.html";
    message.formatted_body = "<p>Message number " + std::to_string(n) +
                             " with <strong>some</strong> words and <a href=\"https://example.org\">a link</a></p>";
  }
  event.content = std::move(message);
  if (n % 50 == 0) event.content = mt::MembershipEvent{event.sender, "User", mt::MembershipChange::joined};
  return mt::TimelineItem{*event.event_id, std::move(event)};
}

std::vector<mt::TimelineItem> timeline(int count) {
  std::vector<mt::TimelineItem> items;
  items.reserve(count);
  for (int n = 0; n < count; ++n)
    items.push_back(message_item(n));
  return items;
}

const ConversionContext context{"@user0:example.org", false};

void BM_ConvertWholeTimeline(benchmark::State& state) {
  const auto items = timeline(timeline_items);
  for (auto _ : state) {
    RowMirror mirror(items, context);
    benchmark::DoNotOptimize(mirror.rows());
  }
  state.counters["items"] = timeline_items;
}
BENCHMARK(BM_ConvertWholeTimeline)->Unit(benchmark::kMillisecond);

// Per batch: apply one new item and publish the whole row list on the watch channel.
void BM_ApplySingleItemBatchAndPublish(benchmark::State& state) {
  RowMirror mirror(timeline(timeline_items), context);
  auto [sender, receiver] = runtime::watch_channel<TimelineRows>(mirror.rows());
  std::vector<mt::Batch> pending;
  for (int n = 0; n < batches; ++n)
    pending.push_back({mt::VectorDiff<mt::TimelineItem>{
        typename mt::VectorDiff<mt::TimelineItem>::PushBack{message_item(timeline_items + n)}}});
  for (auto _ : state) {
    for (const auto& batch : pending) {
      mirror.apply(batch);
      (void)sender.send(mirror.rows());
    }
    state.PauseTiming();
    mirror.reset(timeline(timeline_items));
    state.ResumeTiming();
  }
  state.counters["batches"] = batches;
}
BENCHMARK(BM_ApplySingleItemBatchAndPublish)->Unit(benchmark::kMillisecond);

// One in-place change (an edit, a send confirmation) of the newest item, then the publication.
void BM_ApplyInPlaceChangeAndPublish(benchmark::State& state) {
  auto items = timeline(timeline_items);
  RowMirror mirror(items, context);
  auto [sender, receiver] = runtime::watch_channel<TimelineRows>(mirror.rows());
  std::vector<mt::Batch> versions;
  for (int n = 0; n < 2; ++n) {
    auto changed = items.back();
    std::get<mt::Message>(std::get<mt::EventItem>(changed.kind).content).body = "edited " + std::to_string(n);
    versions.push_back({mt::VectorDiff<mt::TimelineItem>{
        typename mt::VectorDiff<mt::TimelineItem>::Set{items.size() - 1, std::move(changed)}}});
  }
  std::size_t next = 0;
  for (auto _ : state) {
    mirror.apply(versions[next++ % 2]);
    (void)sender.send(mirror.rows());
  }
}
BENCHMARK(BM_ApplyInPlaceChangeAndPublish)->Unit(benchmark::kMicrosecond);

// The reference: copying the published 5,000-row list, the least a publication of the whole list costs.
void BM_CopyRowList(benchmark::State& state) {
  RowMirror mirror(timeline(timeline_items), context);
  const auto rows = mirror.rows();
  for (auto _ : state) {
    TimelineRows copy = rows;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyRowList)->Unit(benchmark::kMicrosecond);

// For comparison: the same list with every row copied as a value, as publishing would cost without shared rows.
void BM_CopyRowValues(benchmark::State& state) {
  RowMirror mirror(timeline(timeline_items), context);
  std::vector<TimelineRow> values;
  for (const auto& row : mirror.rows())
    values.push_back(*row);
  for (auto _ : state) {
    auto copy = values;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyRowValues)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zirk::core::timeline
