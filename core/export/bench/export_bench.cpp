#include <benchmark/benchmark.h>

#include <string>

#include <boost/json/serialize.hpp>

#include "core/export/export_file.hpp"

namespace zirk::core::exports {
namespace {

// One room's history of `count` text messages, as the timeline publishes it.
timeline::TimelineRows sample_rows(int count) {
  timeline::TimelineRows rows;
  for (int i = 0; i < count; ++i) {
    timeline::MessageRow row;
    row.kind = timeline::TextMessage{"message number " + std::to_string(i) + " with \"quotes\", a tab\tand é"};
    row.id = "$event" + std::to_string(i);
    row.sender = "@alice:example.org";
    row.sender_name = "Alice";
    row.timestamp_ms = 1'700'000'000'000 + i;
    rows.emplace_back(std::move(row));
  }
  return rows;
}

// Ten rooms of 5,000 messages each.
boost::json::object sample_document() {
  const auto rows = sample_rows(5000);
  boost::json::array rooms;
  for (int i = 0; i < 10; ++i)
    rooms.push_back(
        export_room(sync::RoomSummary{.room_id = "!room" + std::to_string(i) + ":example.org"}, export_messages(rows)));
  return {{"format", format_tag}, {"rooms", std::move(rooms)}};
}

void BM_ExportMessages(benchmark::State& state) {
  const auto rows = sample_rows(5000);
  for (auto _ : state)
    benchmark::DoNotOptimize(export_messages(rows));
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_ExportMessages);

// The export's writer: indented, keys sorted by byte.
void BM_WriteExport(benchmark::State& state) {
  const auto document = sample_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = write_export(document);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteExport)->Unit(benchmark::kMillisecond);

// Reference: Boost.JSON's compact serialiser on the same document, with no indentation or key order.
void BM_BoostJsonSerialize(benchmark::State& state) {
  const auto document = sample_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = boost::json::serialize(document);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BoostJsonSerialize)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zirk::core::exports
