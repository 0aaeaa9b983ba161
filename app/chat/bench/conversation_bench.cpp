// One frame of a conversation of 5,000 messages in the headless window: the render of the message list, the diff
// against the previous tree and the application of the edit batch to the page mirror, as the program runs them for
// every row list the core publishes. The list is drawn the way the pane draws it (every entry, keyed by row, through
// map_timeline_entries). References in the same run: a publication that changes nothing (the floor every frame
// pays to rebuild and compare the whole list), and the entry building alone.
#include <atomic>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "app/chat/entries.hpp"
#include "app/chat/rows.hpp"
#include "core/session/session.hpp"
#include "matrix/client/client.hpp"
#include "reactive/headless_host.hpp"
#include "runtime/broadcast.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::app::chat {
namespace {

using core::timeline::DayDividerRow;
using core::timeline::MessageRow;
using core::timeline::TextMessage;

constexpr int room_messages = 5000;
constexpr std::int64_t start_ms = 1'700'000'000'000;

SharedRow message(int i) {
  // Four senders taking turns in runs of three, a minute apart: author blocks of several messages.
  const int sender = (i / 3) % 4;
  return SharedRow(MessageRow{
      .kind = TextMessage{"message number " + std::to_string(i) + " with a few more words in it"},
      .id = "$event" + std::to_string(i),
      .sender = "@user" + std::to_string(sender) + ":localhost",
      .sender_name = "User " + std::to_string(sender),
      .timestamp_ms = start_ms + std::int64_t{i} * 60000,
      .own = sender == 0,
  });
}

TimelineRows room(int first, int count) {
  TimelineRows rows;
  rows.reserve(static_cast<std::size_t>(count) + 1);
  rows.emplace_back(DayDividerRow{.id = "day" + std::to_string(first), .timestamp_ms = start_ms});
  for (int i = first; i < first + count; ++i)
    rows.push_back(message(i));
  return rows;
}

struct ListProps {
  SharedSession session;
  reactive::Signal<TimelineRows> rows;
  bool operator==(const ListProps&) const = default;
};
reactive::Node MessageList(reactive::Scope&, const ListProps& props) {
  return reactive::el("div")
      .attr("id", "messages")
      .attr("class", "messages")
      .child(reactive::el("div")
                 .attr("class", "messages-inner")
                 .children(map_timeline_entries(build_timeline_entries(props.rows()), props.session)));
}

struct Window {
  Window() : rows(room(0, room_messages)) {
    matrix::client::ClientBuilder builder;
    builder.homeserver_url("http://127.0.0.1:9")
        .store(dir.path(), "a bench store passphrase", {.kdf = {.opslimit = 1, .memlimit = 8192}});
    auto client = builder.build(io.get_executor());
    if (!client) throw std::runtime_error(client.error().chain_text());
    session.emplace(core::session::Session{
        .profile_path = dir.path(),
        .client = std::move(*client),
        .verification_requests = runtime::broadcast_channel<core::verification::VerificationRequestNotice>(16).first,
        .notifications = runtime::broadcast_channel<core::notify::MessageNotification>(64).first,
        .first_sync_done = std::make_shared<std::atomic<bool>>(true),
    });
    host = std::make_unique<reactive::HeadlessHost>(
        io.get_executor(),
        reactive::component(MessageList, ListProps{std::make_shared<const core::session::Session>(*session), rows}));
    host->start();
    frame();
  }
  void frame() {
    host->dom().render_frame();
    io.restart();
    while (io.poll() > 0) {
    }
  }

  boost::asio::io_context io;
  zirk::testing::TempDir dir{"zirk-chat-bench"};
  std::optional<core::session::Session> session;
  reactive::Signal<TimelineRows> rows;
  std::unique_ptr<reactive::HeadlessHost> host;
};

// The measured path: one new message arrives at the end of the room.
void BM_NewMessageFrame(benchmark::State& state) {
  Window window;
  int next = room_messages;
  std::size_t batch_bytes = 0;
  for (auto _ : state) {
    window.rows.update([&](TimelineRows& rows) { rows.push_back(message(next++)); });
    window.frame();
    state.PauseTiming();
    batch_bytes = window.host->last_batch().size();
    window.rows.update([](TimelineRows& rows) { rows.pop_back(); });
    window.frame();
    state.ResumeTiming();
  }
  state.counters["batch_bytes"] = static_cast<double>(batch_bytes);
}
BENCHMARK(BM_NewMessageFrame)->Unit(benchmark::kMillisecond);

// Reference: the same list published again unchanged.
void BM_UnchangedListFrame(benchmark::State& state) {
  Window window;
  for (auto _ : state) {
    window.rows.set(window.rows.peek());
    window.frame();
  }
}
BENCHMARK(BM_UnchangedListFrame)->Unit(benchmark::kMillisecond);

// Reference: the entry building of one render on its own.
void BM_BuildEntries(benchmark::State& state) {
  const auto rows = room(0, room_messages);
  for (auto _ : state)
    benchmark::DoNotOptimize(build_timeline_entries(rows));
}
BENCHMARK(BM_BuildEntries)->Unit(benchmark::kMillisecond);

// Scrolling through history: a page of 40 older messages arrives at the start of the list.
void BM_HistoryPageFrame(benchmark::State& state) {
  Window window;
  for (auto _ : state) {
    state.PauseTiming();
    window.rows.set(room(40, room_messages - 40));
    window.frame();
    state.ResumeTiming();
    window.rows.set(room(0, room_messages));
    window.frame();
  }
}
BENCHMARK(BM_HistoryPageFrame)->Unit(benchmark::kMillisecond);

// Opening: the whole room drawn into an empty window.
void BM_OpenRoomFrame(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto window = std::make_unique<Window>();
    window->rows.set({});
    window->frame();
    state.ResumeTiming();
    window->rows.set(room(0, room_messages));
    window->frame();
    state.PauseTiming();
    window.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenRoomFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zirk::app::chat
