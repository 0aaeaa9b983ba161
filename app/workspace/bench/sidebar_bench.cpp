#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "../tests/fake_services.hpp"
#include "app/workspace/workspace.hpp"
#include "matrix/client/client.hpp"
#include "reactive/headless_host.hpp"
#include "runtime/broadcast.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::app::workspace {
namespace {

using core::sync::LastMessage;
using core::sync::RoomSummary;

// 1,000 rooms: ten servers of fifty channels, 300 channels outside servers and 190 direct messages.
SyncState thousand_rooms() {
  SyncState state;
  state.status = core::sync::Online{};
  auto message = [](int i) {
    return LastMessage{.sender = "@user" + std::to_string(i) + ":localhost",
                       .sender_name = "User " + std::to_string(i),
                       .body = "message number " + std::to_string(i),
                       .timestamp_ms = 1'700'000'000'000ull + static_cast<std::uint64_t>(i) * 1000};
  };
  for (int s = 0; s < 10; ++s) {
    RoomSummary space{.room_id = "!space" + std::to_string(s) + ":localhost", .name = "Server " + std::to_string(s)};
    space.is_space = true;
    for (int c = 0; c < 50; ++c) {
      space.children.push_back("!s" + std::to_string(s) + "c" + std::to_string(c) + ":localhost");
    }
    state.rooms.push_back(space);
    for (int c = 0; c < 50; ++c) {
      RoomSummary channel{.room_id = space.children[c], .name = "channel " + std::to_string(c)};
      channel.last_message = message(s * 50 + c);
      state.rooms.push_back(channel);
    }
  }
  for (int r = 0; r < 300; ++r) {
    RoomSummary room{.room_id = "!home" + std::to_string(r) + ":localhost", .name = "room " + std::to_string(r)};
    room.last_message = message(r);
    state.rooms.push_back(room);
  }
  for (int d = 0; d < 190; ++d) {
    RoomSummary dm{.room_id = "!dm" + std::to_string(d) + ":localhost", .name = "Person " + std::to_string(d)};
    dm.is_direct = true;
    dm.dm_user_id = "@person" + std::to_string(d) + ":localhost";
    dm.last_message = message(d);
    state.rooms.push_back(dm);
  }
  return state;
}

void settle(boost::asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

Session bench_session(boost::asio::io_context& io, const std::filesystem::path& dir) {
  matrix::client::ClientBuilder builder;
  builder.homeserver_url("http://127.0.0.1:9")
      .store(dir, "a bench store passphrase", {.kdf = {.opslimit = 1, .memlimit = 8192}});
  auto client = builder.build(io.get_executor());
  if (!client) throw std::runtime_error(client.error().chain_text());
  return Session{
      .profile_path = dir,
      .client = std::move(*client),
      .verification_requests = runtime::broadcast_channel<core::verification::VerificationRequestNotice>(16).first,
      .notifications = runtime::broadcast_channel<core::notify::MessageNotification>(64).first,
      .first_sync_done = std::make_shared<std::atomic<bool>>(true),
  };
}

// One frame of the workspace after the sync loop published a state in which one room of the 1,000 has a new
// message: the watch channel, the copy into the workspace's state, the grouping, the render of the lists, the diff
// and the edits applied to the page's mirror. The sync loop builds and publishes its list on a worker, so that
// publication is left out of the timing: what is timed is the interface thread's work once the channel changed.
void BM_SidebarFrameAfterOneRoomChangedAmong1000(benchmark::State& state) {
  boost::asio::io_context io;
  zirk::testing::TempDir dir("zirk-sidebar-bench");
  auto services = std::make_shared<testing::FakeServices>();
  reactive::HeadlessHost host(
      io.get_executor(),
      reactive::component(Workspace, WorkspaceProps{.session = bench_session(io, dir.path() / "store"),
                                                    .on_signed_out = [](std::optional<std::string>) {},
                                                    .services = services}));
  host.start();
  auto rooms = thousand_rooms();
  (void)services->sync.first.send(rooms);
  settle(io);
  // A channel outside the servers, shown in the Home list.
  auto changed = std::find_if(rooms.rooms.begin(), rooms.rooms.end(),
                              [](const RoomSummary& r) { return r.room_id == "!home150:localhost"; });
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    changed->unread_count = static_cast<std::uint64_t>(round);
    changed->last_message->body = "new message " + std::to_string(round);
    (void)services->sync.first.send(rooms);
    state.ResumeTiming();
    settle(io);
  }
  state.counters["rows"] = static_cast<double>(host.find_all("#room-list .channel").size());
  state.counters["batch_bytes"] = static_cast<double>(host.last_batch().size());
}
BENCHMARK(BM_SidebarFrameAfterOneRoomChangedAmong1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference: the framework alone redrawing a keyed list of 1,000 plain rows in which one row changed.
struct PlainRow {
  std::string id;
  std::string name;
  std::string preview;
  bool operator==(const PlainRow&) const = default;
};
std::optional<reactive::Signal<std::vector<PlainRow>>> plain_rows;

reactive::Node PlainRowView(reactive::Scope&, const PlainRow& row) {
  return reactive::el("div")
      .attr("class", "channel")
      .child(reactive::el("span").attr("class", "name").child(reactive::text(row.name)))
      .child(reactive::el("span").attr("class", "row-preview").child(reactive::text(row.preview)));
}

reactive::Node PlainList(reactive::Scope& scope, const reactive::NoProps&) {
  auto rows = scope.use_signal([] {
    std::vector<PlainRow> r;
    for (int i = 0; i < 1000; ++i)
      r.push_back({std::to_string(i), "room " + std::to_string(i), "message"});
    return r;
  });
  plain_rows = rows;
  std::vector<reactive::Node> items;
  for (const auto& row : rows())
    items.push_back(reactive::component(PlainRowView, row).key(row.id));
  return reactive::el("div").children(std::move(items));
}

void BM_ReferencePlainKeyedListOneRowChangedAmong1000(benchmark::State& state) {
  boost::asio::io_context io;
  reactive::HeadlessHost host(io.get_executor(), reactive::component(PlainList, reactive::NoProps{}));
  host.start();
  int round = 0;
  for (auto _ : state) {
    ++round;
    plain_rows->update([&](std::vector<PlainRow>& r) { r[150].preview = "new message " + std::to_string(round); });
    settle(io);
  }
}
BENCHMARK(BM_ReferencePlainKeyedListOneRowChangedAmong1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace zirk::app::workspace
