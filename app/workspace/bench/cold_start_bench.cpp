// Cold start from a restored profile of 1,000 rooms: the root restores the saved session and the workspace draws
// the room list from the local store. Beside it, in the same run, the restore alone, which is the part the core
// spends before the interface draws anything.
//
// Needs the Secret Service (the session's tokens live there) and the built-in homeserver address free:
//   testing/keyring/run-with-keyring.sh build/dev/app/workspace/app_workspace_cold_start_bench
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "app/main/profile.hpp"
#include "app/workspace/on_workers.hpp"
#include "app/workspace/root.hpp"
#include "core/session/homeserver.hpp"
#include "core/session/lifecycle.hpp"
#include "homeserver/homeserver.hpp"
#include "platform/credentials.hpp"
#include "reactive/headless_host.hpp"
#include "runtime/main_executor.hpp"
#include "test_support/run_coroutine.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::app::workspace {
namespace {

using namespace std::chrono_literals;
constexpr int room_count = 1000;

boost::asio::awaitable<bool> stopped(std::shared_ptr<core::session::SessionTasks> tasks) {
  co_await tasks->stop();
  co_return true;
}

void run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out");
    io.restart();
    io.run_for(1ms);
  }
}

// The homeserver on the built-in address with a user in 1,000 rooms, and a profile signed in and synced once, so
// that its store holds every room. Made once for the whole run.
struct Fixture {
  Fixture() {
    setenv("ZIRK_PASSPHRASE_STORE", "file", 1);
    const auto port = static_cast<std::uint16_t>(std::stoi(std::string(core::session::default_homeserver).substr(17)));
    if (!server.start(port)) throw std::runtime_error("the built-in homeserver address is taken");
    if (!server.create_user("bench", "bench-password")) throw std::runtime_error("creating the user");
    set_profile_dir(dir.path() / "profile");
    auto session =
        zirk::testing::run_coroutine(io, core::session::login(platform::secret_service(), profile_dir(),
                                                              server.base_url(), "bench", "bench-password", true));
    if (!session) throw std::runtime_error(session.error().chain_text());
    for (int i = 0; i < room_count; ++i) {
      auto created = zirk::testing::run_coroutine(
          io, session->client.http().request({.method = matrix::http::Method::post,
                                              .path = "/_matrix/client/v3/createRoom",
                                              .body = boost::json::object{{"name", "room " + std::to_string(i)}}}));
      if (!created) throw std::runtime_error(created.error().chain_text());
    }
    auto synced = zirk::testing::run_coroutine(io, session->client.sync_once({}));
    if (!synced) throw std::runtime_error(synced.error().chain_text());
    zirk::testing::run_coroutine(io, stopped(session->tasks));
    runtime::set_main_executor(io.get_executor());
  }
  homeserver::Homeserver server;
  zirk::testing::TempDir dir{"zirk-cold-start"};
  // The interface thread of the whole run, so that late completions of an unmounted workspace still find it.
  boost::asio::io_context io;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The room list is drawn once every room of the store has its row.
void BM_ColdStartToRoomListDrawn(benchmark::State& state) {
  fixture();
  auto& io = fixture().io;
  for (auto _ : state) {
    {
      reactive::HeadlessHost host(io.get_executor(), reactive::component(App, {}));
      host.start();
      run_until(io, [&] { return host.find_all(".channel").size() >= room_count; });
      state.PauseTiming();
    }
    // Unmounting stops the sync loop; the stores close once its last task has let go of the client.
    io.restart();
    io.run_for(200ms);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdStartToRoomListDrawn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The reference: restoring the session alone, with no interface.
void BM_RestoreOnly(benchmark::State& state) {
  auto& io = fixture().io;
  for (auto _ : state) {
    auto restored = zirk::testing::run_coroutine(
        io, on_workers(core::session::restore_session(platform::secret_service(), profile_dir(), true,
                                                      std::string(core::session::default_homeserver)),
                       "restore task failed"));
    if (!restored || !std::holds_alternative<core::session::Session>(*restored)) {
      state.SkipWithError("restore failed");
      break;
    }
    state.PauseTiming();
    zirk::testing::run_coroutine(io, stopped(std::get<core::session::Session>(*restored).tasks));
    restored = Error("released");
    io.restart();
    io.run_for(200ms);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RestoreOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace zirk::app::workspace
