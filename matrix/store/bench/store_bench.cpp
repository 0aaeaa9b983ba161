/*
 * Measures the encrypted store with Google Benchmark: batched puts, list appends, cache eviction
 * and single reads. Each benchmark opens its own store in a temporary folder and does its setup
 * before the timed loop, so key derivation and filling are not measured. A store that fails to
 * open, or a failing write, skips the benchmark with the error text.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/try.hpp"
#include "matrix/store/store.hpp"

namespace zirk::matrix::store {
namespace {

struct BenchStore {
  BenchStore() {
    // mkdtemp needs the six trailing X characters and overwrites them in place, so the pattern has
    // to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "zirk-store-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir = pattern;
    auto opened = open_stores(dir / "store", "bench passphrase");
    // On failure both pointers stay null, which each benchmark tests before it starts.
    if (opened) stores = std::move(*opened);
  }
  ~BenchStore() {
    // Drops the stores first, so that their files are closed before the folder is removed. The
    // error_code overload keeps the destructor from throwing.
    stores = {};
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  Stores stores;
};

// Puts in transactions of `range(0)` writes of 500-byte values, the size of a typical event.
void BM_Put(benchmark::State& state) {
  BenchStore bench;
  if (!bench.stores.client) return state.SkipWithError("store did not open");
  const std::string value(500, 'e');
  const auto batch = state.range(0);
  // Keeps counting across iterations, so each put inserts a new key and never replaces one; the
  // table grows during the run.
  std::int64_t n = 0;
  for (auto _ : state) {
    auto status = bench.stores.client->write([&](Writer& w) -> Status {
      for (std::int64_t i = 0; i < batch; ++i) {
        if (auto s = w.put("events", "!room:example.org", "$event" + std::to_string(n++), value); !s) return s;
      }
      return {};
    });
    if (!status) return state.SkipWithError(status.error().chain_text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
// A batch of 1 pays for a commit with each write, while 1000 spreads that cost; comparing the two
// shows the transaction overhead.
BENCHMARK(BM_Put)->Arg(1)->Arg(1000);

// Appends to the event lists of 100 rooms in transactions of 1000 events, as a sync response does.
void BM_PushBack(benchmark::State& state) {
  BenchStore bench;
  if (!bench.stores.client) return state.SkipWithError("store did not open");
  const std::string value(500, 'e');
  std::int64_t n = 0;
  for (auto _ : state) {
    auto status = bench.stores.client->write([&](Writer& w) -> Status {
      // `n` never repeats, which matters because push_back refuses a key already in the list.
      // Taken modulo 100, it gives each room 10 events per transaction.
      for (int i = 0; i < 1000; ++i, ++n) {
        ZIRK_TRY(w.push_back("events", "!room" + std::to_string(n % 100) + ":example.org", "$event" + std::to_string(n),
                             value));
      }
      return {};
    });
    if (!status) return state.SkipWithError(status.error().chain_text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PushBack);

// A full cache of `range(0)` 64 KiB files taking in one more: put, touch and evict the one used longest ago, in
// one transaction, as the media cache does for each download.
void BM_CachePutEvict(benchmark::State& state) {
  BenchStore bench;
  if (!bench.stores.media) return state.SkipWithError("store did not open");
  const std::string value(64 * 1024, 'm');
  const auto entries = state.range(0);
  // Captured by reference in `add`, so the value set after filling is the one that evict uses.
  std::uint64_t bound = 0;
  std::int64_t n = 0;
  auto add = [&](bool evict) {
    return bench.stores.media->write([&](Writer& w) -> Status {
      const std::string key = "mxc://example.org/media" + std::to_string(n++);
      if (auto s = w.put("media_cache", key, "file", value); !s) return s;
      // Without the touch the new entry would count as never used and be evicted before all the
      // older ones.
      ZIRK_TRY(w.touch("media_cache", key, "file"));
      if (!evict) return {};
      ZIRK_TRY(w.evict("media_cache", bound));
      return {};
    });
  };
  for (std::int64_t i = 0; i < entries; ++i) {
    if (auto status = add(false); !status) return state.SkipWithError(status.error().chain_text().c_str());
  }
  auto total = bench.stores.media->read([](const Reader& r) { return r.stored_bytes("media_cache"); });
  if (!total) return state.SkipWithError(total.error().chain_text().c_str());
  // The bound is the exact size of the full cache. All values are equally long, so one more entry
  // exceeds it by one: with 100 entries, adding media100 evicts media0.
  bound = *total;
  for (auto _ : state) {
    if (auto status = add(true); !status) return state.SkipWithError(status.error().chain_text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachePutEvict)->Arg(100)->Arg(2000);

void BM_Get(benchmark::State& state) {
  BenchStore bench;
  if (!bench.stores.client) return state.SkipWithError("store did not open");
  constexpr int count = 10000;
  auto status = bench.stores.client->write([](Writer& w) -> Status {
    const std::string value(500, 'e');
    for (int i = 0; i < count; ++i) {
      if (auto s = w.put("events", "!room:example.org", "$event" + std::to_string(i), value); !s) return s;
    }
    return {};
  });
  if (!status) return state.SkipWithError(status.error().chain_text().c_str());
  int i = 0;
  for (auto _ : state) {
    auto value = bench.stores.client->read(
        [&](const Reader& r) { return r.get("events", "!room:example.org", "$event" + std::to_string(i)); });
    benchmark::DoNotOptimize(value);
    // 7919 shares no factor with 10000, so the index visits all keys before repeating, in
    // scattered order: 0, 7919, 5838, 3757.
    i = (i + 7919) % count;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get);

}  // namespace
}  // namespace zirk::matrix::store
