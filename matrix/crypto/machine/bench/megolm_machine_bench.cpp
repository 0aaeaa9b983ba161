// Megolm decryptions per second through the machine: session lookup, payload checks and the replay table, with
// the replay entries written to a real store.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "../tests/fake_key_server.hpp"

namespace zirk::matrix::crypto {
namespace {

constexpr std::string_view room = "!bench:example.org";

// Alice and Bob on one server, with events from Alice ready for Bob to decrypt. The clients refer
// to the server and their clocks capture `this`, so the server and `now` are declared first and a
// Pair must stay where it was built.
struct Pair {
  testing::FakeKeyServer server;
  std::int64_t now = 1'000'000;
  testing::Client alice{server, "@alice:example.org", "ALICE", [this] { return now; }};
  testing::Client bob{server, "@bob:example.org", "BOB", [this] { return now; }};
  std::vector<boost::json::object> events;

  explicit Pair(int count) {
    for (auto* c : {&alice, &bob})
      c->flush();
    for (auto* c : {&alice, &bob}) {
      (void)c->machine().update_tracked_users({"@alice:example.org", "@bob:example.org"});
      c->flush();
    }
    alice.claim_sessions({"@bob:example.org"});
    // Far above the 200 messages used here, so the message count does not bring on a new room key
    // midway.
    RoomEncryptionSettings settings{.rotation_period_msgs = 100000};
    auto shared = alice.machine().share_room_key(room, {"@bob:example.org"}, settings);
    testing::check(bool(shared), shared ? "" : shared.error().chain_text());
    for (const auto& request : *shared)
      alice.send(request);
    // Bob syncs after Alice's key requests went out and before any event reaches him, so that he
    // has the room key when decryption starts.
    bob.sync();
    for (int i = 0; i < count; ++i) {
      boost::json::object content{
          {"msgtype", "m.text"},
          {"body", "A message of about the length people write in a chat, number " + std::to_string(i)}};
      auto encrypted = alice.machine().encrypt_room_event(room, "m.room.message", content);
      testing::check(bool(encrypted), encrypted ? "" : encrypted.error().chain_text());
      // Distinct event ids and rising timestamps make each event a new one for Bob.
      events.push_back(boost::json::object{{"type", "m.room.encrypted"},
                                           {"event_id", "$event" + std::to_string(i)},
                                           {"sender", "@alice:example.org"},
                                           {"origin_server_ts", 1000 + i},
                                           {"content", std::move(*encrypted)}});
    }
  }
};

// Each event decrypted for the first time: its replay entry is written (one store transaction each).
void BM_DecryptNewEvents(benchmark::State& state) {
  const int count = 200;
  std::unique_ptr<Pair> pair;
  for (auto _ : state) {
    state.PauseTiming();
    // Dropped first, while the clock is paused, so that neither tearing down the old pair nor
    // building the new one is measured and the two do not exist side by side.
    pair.reset();
    pair = std::make_unique<Pair>(count);
    state.ResumeTiming();
    for (const auto& event : pair->events)
      benchmark::DoNotOptimize(pair->bob.machine().decrypt_room_event(room, event));
  }
  state.SetItemsProcessed(state.iterations() * count);
}
// A fixed count, because each iteration needs a new pair: 3 iterations decrypt 600 events. Left to
// itself, the library would repeat the untimed setup until it had measured long enough.
BENCHMARK(BM_DecryptNewEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same, a page at a time: one transaction for the page's replay entries.
void BM_DecryptNewEventsBatched(benchmark::State& state) {
  const int count = 200;
  std::unique_ptr<Pair> pair;
  for (auto _ : state) {
    state.PauseTiming();
    pair.reset();
    pair = std::make_unique<Pair>(count);
    state.ResumeTiming();
    // Pages start at 0, 50, 100 and 150. The end of a page is not clamped, so `count` must remain
    // a multiple of 50. Copying the page is part of the measured time.
    for (std::size_t start = 0; start < pair->events.size(); start += 50) {
      std::vector<boost::json::object> page(pair->events.begin() + start, pair->events.begin() + start + 50);
      benchmark::DoNotOptimize(pair->bob.machine().decrypt_room_events(room, page));
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_DecryptNewEventsBatched)->Unit(benchmark::kMillisecond)->Iterations(3);

// Events decrypted again (a timeline shown again): the replay table answers from memory.
void BM_DecryptSeenEvents(benchmark::State& state) {
  Pair pair(200);
  // Untimed first pass: it makes the events known to Bob before the measured loop starts.
  for (const auto& event : pair.events)
    (void)pair.bob.machine().decrypt_room_event(room, event);
  std::size_t i = 0;
  for (auto _ : state) {
    // Goes round the 200 events again and again, one per iteration, which is why the item count
    // below is the plain number of iterations.
    benchmark::DoNotOptimize(pair.bob.machine().decrypt_room_event(room, pair.events[i++ % pair.events.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecryptSeenEvents)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zirk::matrix::crypto
