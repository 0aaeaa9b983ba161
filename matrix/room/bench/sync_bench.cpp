#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <boost/json/serialize.hpp>

#include <string>

#include "matrix/room/account_state.hpp"
#include "matrix/sync/response.hpp"

namespace zirk::matrix::room {
namespace {

constexpr std::size_t room_count = 1000;
constexpr std::size_t messages_per_room = 45;
constexpr const char* own_user = "@me:example.org";

// An initial sync of 1,000 rooms with 50 events each (five state events, 45 messages): 50,000 events.
std::string initial_sync() {
  boost::json::object join;
  for (std::size_t r = 0; r < room_count; ++r) {
    const std::string room_id = "!room" + std::to_string(r) + ":example.org";
    boost::json::array state;
    auto state_event = [&](std::string type, std::string state_key, boost::json::object content) {
      state.push_back(boost::json::object{{"type", type},
                                          {"state_key", state_key},
                                          {"sender", own_user},
                                          {"event_id", "$s" + std::to_string(r) + "_" + std::to_string(state.size())},
                                          {"origin_server_ts", 1700000000000 + static_cast<std::int64_t>(r)},
                                          {"content", std::move(content)}});
    };
    state_event("m.room.create", "", {{"room_version", "10"}});
    state_event("m.room.member", own_user, {{"membership", "join"}, {"displayname", "Me"}});
    state_event("m.room.member", "@user" + std::to_string(r % 50) + ":example.org",
                {{"membership", "join"}, {"displayname", "User " + std::to_string(r % 50)}});
    if (r % 3 == 0) state_event("m.room.name", "", {{"name", "Room " + std::to_string(r)}});
    state_event("m.room.power_levels", "", {{"users", {{own_user, 100}}}});
    if (r % 3 != 0) state_event("m.room.topic", "", {{"topic", "A topic for room " + std::to_string(r)}});
    boost::json::array timeline;
    for (std::size_t m = 0; m < messages_per_room; ++m) {
      timeline.push_back(boost::json::object{
          {"type", "m.room.message"},
          {"sender", "@user" + std::to_string((r + m) % 50) + ":example.org"},
          {"event_id", "$m" + std::to_string(r) + "_" + std::to_string(m)},
          {"origin_server_ts", 1700000000000 + static_cast<std::int64_t>(m)},
          {"content", {{"msgtype", "m.text"}, {"body", "Message number " + std::to_string(m) + " in this room"}}}});
    }
    join.emplace(room_id, boost::json::object{
                              {"summary",
                               {{"m.heroes", {"@user" + std::to_string(r % 50) + ":example.org"}},
                                {"m.joined_member_count", 2},
                                {"m.invited_member_count", 0}}},
                              {"state", {{"events", std::move(state)}}},
                              {"timeline", {{"events", std::move(timeline)}, {"limited", true}, {"prev_batch", "p"}}},
                              {"unread_notifications", {{"notification_count", 1}, {"highlight_count", 0}}}});
  }
  return boost::json::serialize(boost::json::object{{"next_batch", "s1"}, {"rooms", {{"join", std::move(join)}}}});
}

// An incremental sync: one new message in each of 100 rooms.
std::string incremental_sync() {
  boost::json::object join;
  for (std::size_t r = 0; r < 100; ++r) {
    boost::json::object message{{"type", "m.room.message"},
                                {"sender", "@user1:example.org"},
                                {"event_id", "$n" + std::to_string(r)},
                                {"origin_server_ts", 1800000000000},
                                {"content", {{"msgtype", "m.text"}, {"body", "new"}}}};
    boost::json::array events;
    events.push_back(std::move(message));
    boost::json::object room;
    room["timeline"] = boost::json::object{{"events", std::move(events)}};
    join.emplace("!room" + std::to_string(r * 7) + ":example.org", std::move(room));
  }
  return boost::json::serialize(boost::json::object{{"next_batch", "s2"}, {"rooms", {{"join", std::move(join)}}}});
}

void report_peak_memory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_InitialSyncParseAndApply(benchmark::State& state) {
  const std::string body = initial_sync();
  for (auto _ : state) {
    auto response = sync::parse_response(body);
    AccountState account(own_user);
    account.apply(*response);
    benchmark::DoNotOptimize(account.rooms().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  report_peak_memory(state);
}
BENCHMARK(BM_InitialSyncParseAndApply)->Unit(benchmark::kMillisecond);

void BM_IncrementalSyncParseAndApply(benchmark::State& state) {
  AccountState account(own_user);
  account.apply(*sync::parse_response(initial_sync()));
  const std::string body = incremental_sync();
  for (auto _ : state) {
    auto response = sync::parse_response(body);
    account.apply(*response);
  }
  report_peak_memory(state);
}
BENCHMARK(BM_IncrementalSyncParseAndApply)->Unit(benchmark::kMicrosecond);

void BM_DisplayNamesOfAllRooms(benchmark::State& state) {
  AccountState account(own_user);
  account.apply(*sync::parse_response(initial_sync()));
  for (auto _ : state) {
    for (const auto& [room_id, room] : account.rooms())
      benchmark::DoNotOptimize(room.display_name(own_user));
  }
}
BENCHMARK(BM_DisplayNamesOfAllRooms)->Unit(benchmark::kMillisecond);

void BM_StateToAndFromJson(benchmark::State& state) {
  AccountState account(own_user);
  account.apply(*sync::parse_response(initial_sync()));
  for (auto _ : state) {
    auto restored = AccountState::from_json(account.to_json());
    benchmark::DoNotOptimize(restored);
  }
}
BENCHMARK(BM_StateToAndFromJson)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zirk::matrix::room
