/*
 * Measures the cost of one frame over a mounted 2,000-row list. Mounting runs List, which
 * publishes its signal through a global; each benchmark copies that handle after start(), then
 * alternates a signal write with an explicit render_frame(), so both are timed.
 */
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "reactive/headless_host.hpp"

namespace zirk::reactive {
namespace {

struct Row {
  int id;
  std::string label;
  // Component properties must be equality comparable; comparing both fields makes a changed label
  // render its row again.
  friend bool operator==(const Row&, const Row&) = default;
};

std::optional<Signal<std::vector<Row>>> rows_signal;

Node RowView(Scope&, const Row& row) {
  return el("li").attr("class", "row").children({el("span").child(text(row.label)), el("button").attr("class", "x")});
}

Node List(Scope& s, const NoProps&) {
  auto rows = s.use_signal([] {
    std::vector<Row> r;
    for (int i = 0; i < 2000; ++i)
      r.push_back({i, "row " + std::to_string(i)});
    return r;
  });
  rows_signal = rows;
  std::vector<Node> items;
  items.reserve(rows().size());
  // Keys come from the id, not the position, so a swapped row keeps its identity.
  for (const auto& row : rows())
    items.push_back(component(RowView, row).key(std::to_string(row.id)));
  return el("ul").children(std::move(items));
}

// One frame: 1% of a 2,000-row keyed list changes (20 labels), is diffed, serialised and applied to the mirror.
void BM_KeyedList2000OnePercentChanged(benchmark::State& state) {
  boost::asio::io_context io;
  HeadlessHost host(io.get_executor(), component(List, NoProps{}));
  host.start();
  // Must follow start(), since the first render of List fills the optional.
  auto rows = *rows_signal;
  int round = 0;
  for (auto _ : state) {
    ++round;
    rows.update([&](std::vector<Row>& r) {
      // Round 1 relabels indices 1, 101, up to 1901; the round number makes each label new.
      for (int i = 0; i < 20; ++i)
        r[(i * 100 + round) % r.size()].label = "changed " + std::to_string(round);
    });
    host.dom().render_frame();
  }
  state.counters["batches"] = static_cast<double>(host.batches());
}
BENCHMARK(BM_KeyedList2000OnePercentChanged)->Unit(benchmark::kMicrosecond);

// One frame in which two rows of the 2,000 swap places: the keyed path with its key map and two moves.
void BM_KeyedList2000TwoRowsSwapped(benchmark::State& state) {
  boost::asio::io_context io;
  HeadlessHost host(io.get_executor(), component(List, NoProps{}));
  host.start();
  auto rows = *rows_signal;
  std::size_t round = 0;
  for (auto _ : state) {
    ++round;
    // Round 1 swaps indices 1 and 1007.
    rows.update([&](std::vector<Row>& r) { std::swap(r[round % r.size()], r[(round * 7 + 1000) % r.size()]); });
    host.dom().render_frame();
  }
  // A total over all iterations, not a per-frame figure.
  state.counters["moved"] = static_cast<double>(host.moved());
}
BENCHMARK(BM_KeyedList2000TwoRowsSwapped)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zirk::reactive
