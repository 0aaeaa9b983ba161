/*
 * Builds Matrix /sync response bodies in memory as Boost.JSON trees and returns them as serialized
 * strings. The output depends only on the arguments, with no clock or random source, so equal
 * calls give equal bodies. The initial and incremental builders share one room id scheme, so an
 * incremental body updates rooms from an earlier initial body as long as its `of` is no larger
 * than that body's room count.
 */
#pragma once

// Generated /sync bodies for the crash test and the benchmark: `rooms` joined rooms, each with five or six state
// events and `messages` timeline messages.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace zirk::matrix::client::testing {

inline constexpr const char* generated_user = "@me:example.org";

inline std::string generated_room_id(std::size_t r) {
  return "!room" + std::to_string(r) + ":example.org";
}

// `tag` goes into room names and message bodies, so two bodies of the same rooms give different states.
inline std::string initial_sync_body(std::size_t rooms, std::size_t messages, const std::string& next_batch,
                                     const std::string& tag = "") {
  boost::json::object join;
  for (std::size_t r = 0; r < rooms; ++r) {
    boost::json::array state;
    // The event id takes its suffix from the array size before the push, so room 0 with an empty
    // tag gets $s0_0, $s0_1 and so on in call order. Reordering the calls below changes the ids.
    auto state_event = [&](std::string type, std::string state_key, boost::json::object content) {
      state.push_back(
          boost::json::object{{"type", type},
                              {"state_key", state_key},
                              {"sender", generated_user},
                              {"event_id", "$s" + tag + std::to_string(r) + "_" + std::to_string(state.size())},
                              {"origin_server_ts", 1700000000000 + static_cast<std::int64_t>(r)},
                              {"content", std::move(content)}});
    };
    // Other members repeat every 50 rooms: rooms 0 and 50 both get @user0, so one user appears in
    // several rooms.
    const std::string other = "@user" + std::to_string(r % 50) + ":example.org";
    state_event("m.room.create", "", {{"room_version", "10"}});
    state_event("m.room.member", generated_user, {{"membership", "join"}, {"displayname", "Me"}});
    state_event("m.room.member", other, {{"membership", "join"}, {"displayname", "User " + std::to_string(r % 50)}});
    // Rooms 0, 3, 6 and so on have a name and no topic; the rest have a topic and no name, leaving
    // a client to derive their display name from the heroes in the summary.
    if (r % 3 == 0) state_event("m.room.name", "", {{"name", "Room " + tag + std::to_string(r)}});
    state_event("m.room.power_levels", "", {{"users", {{generated_user, 100}}}});
    if (r % 3 != 0) state_event("m.room.topic", "", {{"topic", "A topic " + tag + " for room " + std::to_string(r)}});
    boost::json::array timeline;
    for (std::size_t m = 0; m < messages; ++m) {
      // Senders rotate from the room's other member: in room 49, message 0 is from @user49 and
      // message 1 from @user0. Message 1's sender has no member event in this body.
      timeline.push_back(boost::json::object{
          {"type", "m.room.message"},
          {"sender", "@user" + std::to_string((r + m) % 50) + ":example.org"},
          {"event_id", "$m" + tag + std::to_string(r) + "_" + std::to_string(m)},
          {"origin_server_ts", 1700000000000 + static_cast<std::int64_t>(m)},
          {"content", {{"msgtype", "m.text"}, {"body", "Message " + tag + std::to_string(m) + " in this room"}}}});
    }
    // `state` and `timeline` are moved from here, so this must stay the last use of both in the
    // iteration. The joined count of 2 matches the two member events above.
    join.emplace(generated_room_id(r),
                 boost::json::object{
                     {"summary", {{"m.heroes", {other}}, {"m.joined_member_count", 2}, {"m.invited_member_count", 0}}},
                     {"state", {{"events", std::move(state)}}},
                     {"timeline", {{"events", std::move(timeline)}, {"limited", true}, {"prev_batch", "p"}}},
                     {"unread_notifications", {{"notification_count", 1}, {"highlight_count", 0}}}});
  }
  return boost::json::serialize(
      boost::json::object{{"next_batch", next_batch}, {"rooms", {{"join", std::move(join)}}}});
}

// One new message in each of `rooms` rooms spread over the first `of` rooms.
inline std::string incremental_sync_body(std::size_t rooms, std::size_t of, const std::string& next_batch) {
  boost::json::object join;
  for (std::size_t r = 0; r < rooms; ++r) {
    boost::json::array events;
    // The timestamp is later than those of the initial body, so the message sorts as newer. Having
    // `next_batch` in the id keeps a room's messages distinct across batches.
    events.push_back(boost::json::object{{"type", "m.room.message"},
                                         {"sender", "@user1:example.org"},
                                         {"event_id", "$n" + next_batch + std::to_string(r)},
                                         {"origin_server_ts", 1800000000000},
                                         {"content", {{"msgtype", "m.text"}, {"body", "new"}}}});
    boost::json::object room;
    room["timeline"] = boost::json::object{{"events", std::move(events)}};
    // Multiplying before dividing spreads the rooms evenly: 3 rooms of 10 give indexes 0, 3 and 6.
    // With `rooms` above `of`, indexes repeat and emplace keeps the first entry, so 4 of 2 yields
    // just two rooms.
    join.emplace(generated_room_id(r * of / rooms), std::move(room));
  }
  return boost::json::serialize(
      boost::json::object{{"next_batch", next_batch}, {"rooms", {{"join", std::move(join)}}}});
}

}  // namespace zirk::matrix::client::testing
