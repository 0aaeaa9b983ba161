#include <benchmark/benchmark.h>

#include <string>

#include "app/i18n/translate.hpp"

namespace zirk::app::i18n {
namespace {

// Every shown text goes through this on each render, so it must stay a hash and a compare.
void BM_TrStrHit(benchmark::State& state) {
  const std::string text = "Messages in this room are end-to-end encrypted";
  for (auto _ : state)
    benchmark::DoNotOptimize(tr_str(Language::It, text));
}
BENCHMARK(BM_TrStrHit);

void BM_TrStrMiss(benchmark::State& state) {
  const std::string text = "A room name that no table holds";
  for (auto _ : state)
    benchmark::DoNotOptimize(tr_str(Language::It, text));
}
BENCHMARK(BM_TrStrMiss);

void BM_TrFill(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(tr(Language::It, "{} and {} other changes", {"Alice", "12"}));
}
BENCHMARK(BM_TrFill);

}  // namespace
}  // namespace zirk::app::i18n
