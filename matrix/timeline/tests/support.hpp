/*
 * Builds Matrix events, a room and a paged server history in memory, and runs timeline coroutines
 * to completion inside ordinary synchronous tests. The event builders write JSON and pass it
 * through event(), which parses it into a sync::Event; these go into a chunk() or into
 * InMemoryHistory::events. config() ties a history to the same room and user ids that
 * members_room() uses. run() drives one coroutine on a private io_context, drain() uses it to
 * collect batches, and the last helpers reduce timeline items to strings that are easy to compare.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "matrix/room/room.hpp"
#include "matrix/timeline/timeline.hpp"

namespace zirk::matrix::timeline::testing {

// Milliseconds since the Unix epoch. By default edits are stamped 1 ms later and redactions 2 ms
// later, so text, edit, redaction sort in that order.
inline constexpr std::int64_t base_ts = 1'781'000'000'000;  // 2026-06-09, mid-day UTC

// Boost.JSON turns a braced list into an object when its elements are all pairs that start with a
// string, which is why even one-key contents need double braces.
inline sync::Event event(boost::json::object object) {
  auto parsed = sync::Event::from_json(boost::json::value(std::move(object)), sync::EventShape::room);
  EXPECT_TRUE(parsed) << parsed.error().chain_text();
  return std::move(*parsed);
}

inline sync::Event text(const std::string& id, const std::string& sender, const std::string& body,
                        std::int64_t ts = base_ts) {
  return event({{"event_id", id},
                {"type", "m.room.message"},
                {"sender", sender},
                {"origin_server_ts", ts},
                {"content", {{"msgtype", "m.text"}, {"body", body}}}});
}

// The new text appears twice: body "hi" gives a fallback body of "* hi" and an m.new_content body
// of "hi".
inline sync::Event edit(const std::string& id, const std::string& sender, const std::string& target,
                        const std::string& body, std::int64_t ts = base_ts + 1) {
  return event({{"event_id", id},
                {"type", "m.room.message"},
                {"sender", sender},
                {"origin_server_ts", ts},
                {"content",
                 {{"msgtype", "m.text"},
                  {"body", "* " + body},
                  {"m.new_content", {{"msgtype", "m.text"}, {"body", body}}},
                  {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}}}});
}

// The target id sits inside content, the layout of room version 11, which create_event() declares.
inline sync::Event redaction(const std::string& id, const std::string& sender, const std::string& target) {
  return event({{"event_id", id},
                {"type", "m.room.redaction"},
                {"sender", sender},
                {"origin_server_ts", base_ts + 2},
                {"content", {{"redacts", target}}}});
}

inline sync::Event create_event(const std::string& id) {
  return event({{"event_id", id},
                {"type", "m.room.create"},
                {"sender", "@alice:x"},
                {"state_key", ""},
                {"origin_server_ts", base_ts},
                {"content", {{"room_version", "11"}}}});
}

// The event id derives from the user, as in "$m-@alice:x", so two calls for one user share an id
// even if the names differ.
inline sync::Event member_event(const std::string& user, const std::string& name) {
  return event({{"event_id", "$m-" + user},
                {"type", "m.room.member"},
                {"sender", user},
                {"state_key", user},
                {"origin_server_ts", base_ts},
                {"content", {{"membership", "join"}, {"displayname", name}}}});
}

inline sync::Timeline chunk(std::vector<sync::Event> events, bool limited = false,
                            std::optional<std::string> prev_batch = std::nullopt) {
  return sync::Timeline{std::move(events), limited, std::move(prev_batch)};
}

// A room whose members are Alice and Bob.
inline room::Room members_room() {
  room::Room room("!r:x");
  sync::JoinedRoom joined;
  joined.state.push_back(member_event("@alice:x", "Alice"));
  joined.state.push_back(member_event("@bob:x", "Bob"));
  room.apply_joined(joined);
  return room;
}

// The room's history on the server, oldest first, served backwards by position tokens "t<N>" (the events before
// index N). Stands in for /messages, which needs the HTTP client.
class InMemoryHistory : public HistoryFetcher {
 public:
  std::vector<sync::Event> events;
  // Whether the page that reaches the first event still carries an end token (servers differ).
  bool token_at_start = false;
  // How many of `events` the server has so far; paging without a token starts there.
  std::optional<std::size_t> live_end;
  int calls = 0;

  std::string token_before(std::size_t index) const { return "t" + std::to_string(index); }

  // Returns events newest first. With 10 events, limit 4 and no token, it serves indexes 9 to 6
  // and the token "t6"; "t6" then gives 5 to 2 and "t2"; "t2" gives 1 and 0 with no token, unless
  // token_at_start adds "t0", whose page is empty. Tokens are absolute indexes, so appending to
  // events keeps them valid while prepending shifts them. Neither a token nor live_end may exceed
  // events.size().
  boost::asio::awaitable<Result<HistoryPage>> messages_backward(std::string, std::optional<std::string> from,
                                                                std::uint16_t limit) override {
    ++calls;
    std::size_t before = live_end.value_or(events.size());
    if (from) before = std::stoul(from->substr(1));
    // The comparison keeps the unsigned subtraction from wrapping when fewer than limit events
    // remain.
    std::size_t start = before > limit ? before - limit : 0;
    HistoryPage page;
    for (std::size_t i = before; i-- > start;)
      page.events.push_back(events[i]);
    if (start > 0 || token_at_start) page.end = token_before(start);
    co_return page;
  }
};

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  // The task and the result reference are parameters, not captures, so they live in the coroutine
  // frame; result outlasts it because io.run() returns before this scope ends.
  auto wrapper = [](boost::asio::awaitable<T> task, std::optional<T>& result) -> boost::asio::awaitable<void> {
    result.emplace(co_await std::move(task));
  };
  // Rethrowing here sends the task's exception out of io.run() to the caller, so the empty result
  // is not read.
  boost::asio::co_spawn(io, wrapper(std::move(task), result), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*result);
}

// Every batch published so far, read until the channel is empty.
inline std::vector<Batch> drain(runtime::BroadcastReceiver<Batch>& rx, std::size_t count) {
  // Stops after count items, or earlier at an item that is not a Batch, which is consumed and
  // dropped.
  std::vector<Batch> out;
  for (std::size_t i = 0; i < count; ++i) {
    // The lambda temporary lives until the full expression ends, after run() returns, so its
    // reference captures stay valid while the coroutine runs.
    auto item = run([&]() -> boost::asio::awaitable<runtime::BroadcastItem<Batch>> { co_return co_await rx.recv(); }());
    if (!std::holds_alternative<Batch>(item)) break;
    out.push_back(std::get<Batch>(std::move(item)));
  }
  return out;
}

inline std::vector<std::string> ids(const std::vector<TimelineItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    out.push_back(item.id);
  return out;
}

// An empty string can mean a virtual item, an event that is not a Message, or a message with an
// empty body.
inline std::string body_of(const TimelineItem& item) {
  const auto* ev = item.event();
  if (!ev) return "";
  if (const auto* message = std::get_if<Message>(&ev->content)) return message->body;
  return "";
}

// Event items' ids only, without virtual items.
inline std::vector<std::string> event_ids(const std::vector<TimelineItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (item.event()) out.push_back(item.id);
  return out;
}

inline TimelineConfig config(std::shared_ptr<HistoryFetcher> fetcher = nullptr) {
  TimelineConfig c;
  c.room_id = "!r:x";
  c.own_user_id = "@alice:x";
  // The default history has no events, so its pages are empty and carry no end token. To inspect
  // calls, pass in a fetcher and keep a pointer to it.
  c.fetcher = fetcher ? std::move(fetcher) : std::make_shared<InMemoryHistory>();
  return c;
}

}  // namespace zirk::matrix::timeline::testing
