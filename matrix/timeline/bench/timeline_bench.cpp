// Cost of feeding a subscribed timeline: each sync chunk is applied, its batch received by a subscriber and replayed
// on the subscriber's own list, as the interface's forwarder does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "matrix/room/room.hpp"
#include "matrix/store/store.hpp"
#include "matrix/timeline/timeline.hpp"

namespace {

using namespace zirk::matrix;

// The bench's fixed amount of work: each round feeds this many events whatever the chunk size, so
// results for different chunk sizes compare directly.
constexpr int event_count = 10'000;

class NoHistory : public timeline::HistoryFetcher {
 public:
  // An empty page without an `end` token tells the timeline that the server has nothing older.
  boost::asio::awaitable<zirk::Result<timeline::HistoryPage>> messages_backward(std::string, std::optional<std::string>,
                                                                                std::uint16_t) override {
    co_return timeline::HistoryPage{};
  }
};

// Sender and state key are the same user, so the event is a join by that member. Its display name
// gives the timeline a sender profile to attach.
sync::Event member(const std::string& user) {
  return *sync::Event::from_json(
      boost::json::value{{"event_id", "$m" + user},
                         {"type", "m.room.member"},
                         {"sender", user},
                         {"state_key", user},
                         {"origin_server_ts", 0},
                         {"content", {{"membership", "join"}, {"displayname", "User " + user}}}},
      sync::EventShape::state);
}

std::vector<sync::Event> make_events() {
  std::vector<sync::Event> events;
  events.reserve(event_count);
  // Events lie 60'000 ms apart, so 10'000 of them span just under seven days and the list crosses
  // several day boundaries.
  const std::int64_t start = 1'781'000'000'000;
  for (int i = 0; i < event_count; ++i) {
    // The modulus must match the number of members in `make_room`, so that every sender is found
    // in the room: event 9 comes from @user2.
    std::string sender = "@user" + std::to_string(i % 7) + ":example.org";
    boost::json::object content{{"msgtype", "m.text"},
                                {"body", "message number " + std::to_string(i) + " with some words"}};
    // One message in ten also carries an HTML body, 1'000 of the 10'000.
    if (i % 10 == 0) {
      content["format"] = "org.matrix.custom.html";
      content["formatted_body"] = "<b>message</b> number " + std::to_string(i);
    }
    // The index keeps event IDs distinct, so no event passes for a repeat of another.
    events.push_back(
        *sync::Event::from_json(boost::json::value{{"event_id", "$event" + std::to_string(i) + ":example.org"},
                                                   {"type", "m.room.message"},
                                                   {"sender", sender},
                                                   {"origin_server_ts", start + std::int64_t{i} * 60'000},
                                                   {"content", std::move(content)}},
                                sync::EventShape::room));
  }
  return events;
}

room::Room make_room() {
  room::Room room("!bench:example.org");
  sync::JoinedRoom joined;
  for (int i = 0; i < 7; ++i)
    joined.state.push_back(member("@user" + std::to_string(i) + ":example.org"));
  room.apply_joined(joined);
  return room;
}

void feed(benchmark::State& state, const std::shared_ptr<store::Store>& cache) {
  const auto events = make_events();
  const auto room = make_room();
  // Must be above zero, or the loop below would never advance.
  const auto chunk_size = static_cast<std::size_t>(state.range(0));
  std::vector<sync::Timeline> chunks;
  for (std::size_t at = 0; at < events.size(); at += chunk_size) {
    auto end = std::min(events.size(), at + chunk_size);
    chunks.push_back(sync::Timeline{
        {events.begin() + static_cast<std::ptrdiff_t>(at), events.begin() + static_cast<std::ptrdiff_t>(end)},
        false,
        std::nullopt});
  }
  std::size_t mirrored = 0;
  // The previous round's timeline is dropped while the clock is stopped: only feeding is measured.
  std::shared_ptr<timeline::TimelineController> tl;
  std::vector<timeline::TimelineItem> items;
  for (auto _ : state) {
    state.PauseTiming();
    tl.reset();
    items.clear();
    // The timeline shows cached events on opening, so a round must not find those of the round
    // before. The list and its metadata go in one write.
    if (cache)
      (void)cache->write([](store::Writer& w) {
        if (auto s = w.clear_list("timeline_events", "!bench:example.org"); !s) return s;
        return w.remove_group("timeline_meta", "!bench:example.org");
      });
    auto opened = timeline::TimelineController::open(timeline::TimelineConfig{
        "!bench:example.org", "@me:example.org", std::make_shared<NoHistory>(), nullptr, cache});
    tl = std::move(*opened);
    // Subscribing before the first chunk leaves no batch unseen.
    auto subscription = tl->subscribe();
    state.ResumeTiming();

    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          items = std::move(subscription.items);
          for (const auto& chunk : chunks) {
            // Feeding and receiving alternate, so about one batch waits at a time. Publishing all
            // 10'000 one-event chunks first would overrun the default capacity of 256 batches.
            tl->apply_sync(chunk, room);
            auto batch = co_await subscription.batches.recv();
            // `std::get` throws if the receiver yields something other than a batch. The detached
            // coroutine then ends before `mirrored` is set.
            timeline::apply_diffs(items, std::get<timeline::Batch>(batch));
          }
          mirrored = items.size();
        },
        boost::asio::detached);
    // Blocks until the coroutine ends, which keeps the locals it captured by reference alive.
    io.run();
  }
  // Virtual items such as day dividers may push the count above `event_count`, so only a shortfall
  // is an error.
  if (mirrored < event_count) state.SkipWithError("the subscriber missed items");
  state.SetItemsProcessed(state.iterations() * event_count);
  // Inverting the rate gives time per event: a 20 ms round shows as 2 µs.
  state.counters["per_event"] =
      benchmark::Counter(event_count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ApplyEvents(benchmark::State& state) {
  feed(state, nullptr);
}
BENCHMARK(BM_ApplyEvents)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ApplyEventsWithCache(benchmark::State& state) {
  // The process ID keeps simultaneous runs out of each other's stores.
  auto dir = std::filesystem::temp_directory_path() / ("zirk-timeline-bench-" + std::to_string(getpid()));
  {
    // Low key-derivation costs keep setup short; opening happens outside the timed loop anyway.
    auto stores = store::open_stores(dir, "passphrase", store::OpenOptions{.kdf = {.opslimit = 1, .memlimit = 8192}});
    if (!stores) {
      state.SkipWithError(stores.error().chain_text().c_str());
      return;
    }
    feed(state, stores->client);
  }
  // The inner scope has closed the bench's hold on the stores before their files are deleted.
  std::filesystem::remove_all(dir);
}
// The iteration count is fixed at two instead of being chosen by the library.
BENCHMARK(BM_ApplyEventsWithCache)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
