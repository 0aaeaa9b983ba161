/*
 * Times two costs: a log record, either dropped by the filter or written in full, and a JSON body,
 * either parsed or written canonically. Each benchmark builds its logger, text or parsed value
 * before the state loop, so only the call inside the loop is measured. Both JSON benchmarks take
 * their input from one generator and so work on the same 1000 events.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <spdlog/sinks/null_sink.h>

#include "base/json.hpp"
#include "base/log.hpp"

namespace zirk {
namespace {

// A record the default filter drops: the cost every debug line pays in a normal run.
void BM_LogFilteredOut(benchmark::State& state) {
  const log::Logger logger(log::Filter::default_filter(), false, std::make_shared<spdlog::sinks::null_sink_mt>());
  const std::string error = "timed out";
  for (auto _ : state) {
    logger.write(log::Level::debug, "zirk_core::sync", "sync response", {{"rooms", 42}, {"error", error}});
  }
}
BENCHMARK(BM_LogFilteredOut);

void BM_LogWritten(benchmark::State& state) {
  const log::Logger logger(log::Filter::default_filter(), false, std::make_shared<spdlog::sinks::null_sink_mt>());
  const std::string error = "timed out";
  for (auto _ : state) {
    // Warn passes the `zirk_core=info` directive, so the whole line is built; the null sink then
    // discards it, which keeps terminal or disk speed out of the figure.
    logger.write(log::Level::warn, "zirk_core::sync", "sync failed", {{"attempt", 3}, {"error", error}});
  }
}
BENCHMARK(BM_LogWritten);

// A sync-like body of many small events, read strictly and written canonically.
std::string sample_events(int count) {
  std::string text = "{\"events\":[";
  for (int i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += R"({"type":"m.room.message","sender":"@alice:example.org","origin_server_ts":1700000000000,)"
            R"("event_id":"$abcdefghijklmnopqrstuvwxyz0123456789","content":{"msgtype":"m.text","body":"h\u00e9llo"}})";
  }
  return text + "]}";
}

void BM_JsonParseStrict(benchmark::State& state) {
  const std::string text = sample_events(1000);
  const json::ReadOptions options{.reject_duplicate_keys = true};
  for (auto _ : state)
    benchmark::DoNotOptimize(json::parse(text, options));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseStrict);

void BM_JsonCanonical(benchmark::State& state) {
  // Moves the value out of the temporary Result, so nothing refers to it once the statement ends.
  const auto value = *json::parse(sample_events(1000));
  for (auto _ : state)
    benchmark::DoNotOptimize(json::canonical(value));
}
BENCHMARK(BM_JsonCanonical);

}  // namespace
}  // namespace zirk
