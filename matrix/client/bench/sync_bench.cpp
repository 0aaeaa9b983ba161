#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "../tests/generated_sync.hpp"
#include "matrix/client/sync_processor.hpp"

namespace zirk::matrix::client {
namespace {

constexpr std::size_t room_count = 1000;
constexpr std::size_t messages_per_room = 45;  // plus five state events: 50,000 events in all

// The same store cost the client pays (the default Argon2id is paid once per open, not per sync).
class FreshStore {
 public:
  FreshStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zirk-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    auto stores = store::open_stores(dir_, "bench passphrase", {.kdf = {.opslimit = 1, .memlimit = 8192}});
    if (!stores) throw std::runtime_error(stores.error().chain_text());
    stores_ = std::move(*stores);
    processor_ = std::make_unique<SyncProcessor>(stores_.client);
    if (!processor_->start_account(testing::generated_user)) throw std::runtime_error("start_account failed");
  }
  ~FreshStore() {
    processor_.reset();
    stores_ = {};
    std::filesystem::remove_all(dir_);
  }
  SyncProcessor& processor() { return *processor_; }

 private:
  std::filesystem::path dir_;
  store::Stores stores_;
  std::unique_ptr<SyncProcessor> processor_;
};

void apply_body(SyncProcessor& processor, std::string_view body) {
  auto response = sync::parse_response(body);
  if (!response) throw std::runtime_error(response.error().chain_text());
  if (auto status = processor.process(*response); !status) throw std::runtime_error(status.error().chain_text());
}

void report_peak_memory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Parse, apply to the account state and save in one transaction, starting from an empty store.
void BM_InitialSyncToFreshStore(benchmark::State& state) {
  const std::string body = testing::initial_sync_body(room_count, messages_per_room, "s1");
  state.counters["body_mb"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<FreshStore>();
    state.ResumeTiming();
    apply_body(store->processor(), body);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  report_peak_memory(state);
}
BENCHMARK(BM_InitialSyncToFreshStore)->Unit(benchmark::kMillisecond)->Iterations(5);

// One new message in each of 100 of the 1,000 rooms, after the initial sync.
void BM_IncrementalSync(benchmark::State& state) {
  FreshStore store;
  apply_body(store.processor(), testing::initial_sync_body(room_count, messages_per_room, "s1"));
  const std::string body = testing::incremental_sync_body(100, room_count, "s2");
  for (auto _ : state)
    apply_body(store.processor(), body);
  report_peak_memory(state);
}
BENCHMARK(BM_IncrementalSync)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zirk::matrix::client
