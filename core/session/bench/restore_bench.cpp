#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/secrets/store_passphrase.hpp"
#include "core/session/lifecycle.hpp"
#include "core/session/session_file.hpp"
#include "generated_sync.hpp"
#include "matrix/client/sync_processor.hpp"
#include "matrix/store/store.hpp"
#include "test_support/run_coroutine.hpp"
#include "test_support/temp_dir.hpp"

// Needs the Secret Service: run it under testing/keyring/run-with-keyring.sh.
namespace zirk::core::session {
namespace {

constexpr std::size_t room_count = 1000;
constexpr std::size_t messages_per_room = 45;
// No request is needed to restore; the background cross-signing attempt finds nobody listening here.
constexpr const char* homeserver = "http://127.0.0.1:9/";
constexpr const char* passphrase = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A profile as a signed-in user with 1,000 joined rooms leaves it: the session file, the token entry, the store
// passphrase and stores holding the rooms (with the client's default store key derivation).
class Profile {
 public:
  Profile() {
    {
      auto stores = matrix::store::open_stores(session::store_dir_path(dir_.path()), passphrase);
      if (!stores) throw std::runtime_error(stores.error().chain_text());
      matrix::client::SyncProcessor processor(stores->client);
      if (!processor.start_account(matrix::client::testing::generated_user))
        throw std::runtime_error("start_account failed");
      auto response =
          matrix::sync::parse_response(matrix::client::testing::initial_sync_body(room_count, messages_per_room, "s1"));
      if (!response || !processor.process(*response)) throw std::runtime_error("applying the sync failed");
    }
    auto saved = run(secrets::save_store_passphrase(platform::secret_service(), false, dir_.path(), passphrase));
    auto written = run(write_session_file(platform::secret_service(), session_file_path(dir_.path()),
                                          SavedSession{.stored = {.homeserver = homeserver,
                                                                  .user_id = matrix::client::testing::generated_user,
                                                                  .device_id = "BENCH"},
                                                       .access_token = "bench-token"}));
    if (!saved || !written) throw std::runtime_error("writing the profile failed");
    // The first restore creates the device's crypto account; every start after it only reads.
    close(restore());
  }
  ~Profile() { (void)run(remove_local_data(platform::secret_service(), dir_.path(), false)); }

  Session restore() {
    auto restored = run(restore_session(platform::secret_service(), dir_.path(), false, homeserver));
    if (!restored || !std::holds_alternative<Session>(*restored)) throw std::runtime_error("restore failed");
    return std::move(std::get<Session>(*restored));
  }
  void close(Session session) {
    auto tasks = session.tasks;
    { Session gone = std::move(session); }
    run([](std::shared_ptr<SessionTasks> tasks) -> boost::asio::awaitable<bool> {
      co_await tasks->stop();
      co_return true;
    }(tasks));
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return zirk::testing::run_coroutine(io_, std::move(operation));
  }

  boost::asio::io_context io_;
  zirk::testing::TempDir dir_{"zirk-restore-bench"};
};

Profile& profile() {
  static Profile shared;
  return shared;
}

// Restore as the start-up task runs it: session file, tokens and passphrase from the Secret Service, the stores
// opened and their state loaded, the session restored into the client, the session's services started.
void BM_RestoreSessionOf1000Rooms(benchmark::State& state) {
  for (auto _ : state) {
    Session session = profile().restore();
    state.PauseTiming();
    profile().close(std::move(session));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RestoreSessionOf1000Rooms)->Unit(benchmark::kMillisecond)->Iterations(10);

// The reference: opening the same stores alone (the key derivation and the first read), nothing loaded.
void BM_OpenTheSameStoresOnly(benchmark::State& state) {
  const auto dir = store_dir_path(profile().path());
  for (auto _ : state) {
    auto stores = matrix::store::open_stores(dir, passphrase);
    if (!stores) throw std::runtime_error(stores.error().chain_text());
  }
}
BENCHMARK(BM_OpenTheSameStoresOnly)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace zirk::core::session
