/*
 * Measures how long a new message takes to become published sync state, and how long the first
 * room list takes from the local store, against a homeserver the program starts itself. One
 * account with 1,000 rooms is built on first use and shared by all benchmarks, so messages sent by
 * one stay in the room for the next. The sync cycle is timed with an incremental list, with a full
 * rebuild and as the sync alone; opening the store is timed with and without the summaries. Errors
 * passed through the throwing helper end the run.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sync/publish.hpp"
#include "core/sync/room_list.hpp"
#include "homeserver/homeserver.hpp"
#include "matrix/client/client.hpp"
#include "runtime/runtime.hpp"
#include "test_support/block_on.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::core::sync {
namespace {

using namespace std::chrono_literals;
using zirk::testing::block_on;

constexpr int room_count = 1000;

template <class T>
T value_or_throw(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().chain_text());
  return std::move(*result);
}

// The folder and the passphrase must stay the same for every client built here, because the
// restart benchmarks reopen the store that the first login created.
matrix::client::ClientBuilder builder(const std::string& url, const std::filesystem::path& dir) {
  matrix::client::ClientBuilder builder;
  builder.homeserver_url(url).store(dir, "bench passphrase", {.kdf = {.opslimit = 1, .memlimit = 8192}});
  return builder;
}

// An account in 1,000 rooms, each with a name and a message, synced once; made once for every benchmark.
struct World {
  // All rooms and messages exist before the single sync at the end, so that sync brings them into
  // the store and the syncs timed later carry just what was sent since.
  World() {
    if (!server.start()) throw std::runtime_error("homeserver did not start");
    value_or_throw(server.create_user("alice", "alice-password"));
    alice.emplace(value_or_throw(block_on(
        builder(server.base_url(), dir.path()).login_password(runtime::executor(), "alice", "alice-password", "PC"))));
    for (int i = 0; i < room_count; ++i) {
      boost::json::object body{{"name", "Room " + std::to_string(i)}};
      auto created = value_or_throw(block_on(alice->http().request(
          {.method = matrix::http::Method::post, .path = "/_matrix/client/v3/createRoom", .body = std::move(body)})));
      room_ids.emplace_back(created.at("room_id").as_string());
      send(room_ids.back(), "hello");
    }
    value_or_throw(block_on(alice->sync_once({})));
  }

  // Each send takes a fresh transaction ID, because Matrix treats a repeated one as a retry and
  // creates no new event. Setup uses b1 to b1000, so the first benchmark message is b1001.
  void send(const std::string& room_id, const std::string& text) {
    boost::json::object content{{"msgtype", "m.text"}, {"body", text}};
    value_or_throw(
        block_on(alice->http().request({.method = matrix::http::Method::put,
                                        .path = "/_matrix/client/v3/rooms/" + matrix::http::path_segment(room_id) +
                                                "/send/m.room.message/b" + std::to_string(++txn),
                                        .body = std::move(content)})));
  }

  // Members are destroyed in reverse order, so the client goes before the folder that holds its
  // store and before the server it talks to.
  homeserver::Homeserver server;
  zirk::testing::TempDir dir{"zirk-sync-bench"};
  std::optional<matrix::client::Client> alice;
  std::vector<std::string> room_ids;
  int txn = 0;
};

// Benchmarks call this before their loop, so the costly setup is not timed.
World& world() {
  static World instance;
  return instance;
}

// One new message in one room of 1,000: the sync cycle from the request to the published state, as the loop runs it
// (sync, room list update from the sync's changes, invitations, publication).
void BM_IncrementalSyncOneRoomToPublishedState(benchmark::State& state) {
  World& w = world();
  RoomList list;
  // The full build happens outside the timed loop and gives the updates a complete list to start
  // from.
  list.rebuild(*w.alice);
  auto [sender, receiver] = runtime::watch_channel(SyncState{});
  for (auto _ : state) {
    // Sending is not part of the cycle being measured; the message is on the server before the
    // clock resumes.
    state.PauseTiming();
    w.send(w.room_ids[0], "new");
    state.ResumeTiming();
    auto changes = value_or_throw(block_on(w.alice->sync_once({})));
    auto rooms = list.update(*w.alice, changes);
    publish_synced(sender, std::move(rooms), collect_invites(*w.alice));
  }
  // Shows in the output how many rooms the last published state held; 1,000 is expected, and a
  // smaller number means the times cover less work.
  state.counters["rooms"] = static_cast<double>(receiver.borrow()->rooms.size());
}
// The fixed count limits what one run adds to the shared room to 50 messages.
BENCHMARK(BM_IncrementalSyncOneRoomToPublishedState)->Unit(benchmark::kMillisecond)->Iterations(50);

// Reference: the library's sync alone, for the same response.
void BM_Reference_SyncOnceOneRoom(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.send(w.room_ids[0], "new");
    state.ResumeTiming();
    benchmark::DoNotOptimize(value_or_throw(block_on(w.alice->sync_once({}))));
  }
}
BENCHMARK(BM_Reference_SyncOnceOneRoom)->Unit(benchmark::kMillisecond)->Iterations(50);

// For comparison: the same cycle summarizing every room again instead of the changed one.
void BM_IncrementalSyncOneRoomFullRebuild(benchmark::State& state) {
  World& w = world();
  auto [sender, receiver] = runtime::watch_channel(SyncState{});
  for (auto _ : state) {
    state.PauseTiming();
    w.send(w.room_ids[0], "new");
    state.ResumeTiming();
    value_or_throw(block_on(w.alice->sync_once({})));
    // A new list has no earlier entries to reuse, so all 1,000 rooms are summarized in each pass.
    auto rooms = RoomList().rebuild(*w.alice);
    publish_synced(sender, std::move(rooms), collect_invites(*w.alice));
  }
}
BENCHMARK(BM_IncrementalSyncOneRoomFullRebuild)->Unit(benchmark::kMillisecond)->Iterations(10);

// The first publication of a restart: the client opened on its store, and the 1,000 rooms summarized from it.
void BM_InitialPublicationFromStore(benchmark::State& state) {
  World& w = world();
  const auto session = *w.alice->session();
  auto [sender, receiver] = runtime::watch_channel(SyncState{});
  for (auto _ : state) {
    // Opening the store blocks, so it runs on the blocking pool. Capturing by reference works
    // because `block_on` waits for the result before this scope can end.
    auto client = value_or_throw(block_on(runtime::spawn_blocking([&] {
      auto built = builder(w.server.base_url(), w.dir.path()).build(runtime::executor());
      if (built) (void)built->restore_session(session);
      return built;
    })));
    auto rooms = block_on(runtime::spawn_blocking([&] { return RoomList().rebuild(client); }));
    // No sync has taken place, so this publishes the lists without setting the status to Online.
    publish_rooms(sender, std::move(rooms), collect_invites(client));
  }
  state.counters["rooms"] = static_cast<double>(receiver.borrow()->rooms.size());
}
BENCHMARK(BM_InitialPublicationFromStore)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reference: opening the client on its store alone.
void BM_Reference_OpenClientOnStore(benchmark::State& state) {
  World& w = world();
  const auto session = *w.alice->session();
  for (auto _ : state) {
    // The client is destroyed at the end of each pass with the clock still running, so closing it
    // counts too, as it does in the benchmark above.
    auto client = value_or_throw(block_on(runtime::spawn_blocking([&] {
      auto built = builder(w.server.base_url(), w.dir.path()).build(runtime::executor());
      if (built) (void)built->restore_session(session);
      return built;
    })));
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_Reference_OpenClientOnStore)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zirk::core::sync
