/*
 * Checks how a flat room list is split into servers with their channels, Home rooms and direct
 * messages, and in what order each part comes. One table of inputs and expected ids serves two
 * tests: the first groups each input afresh, the second turns the groups of one input into those
 * of another in place and compares the result with a fresh grouping. A last test pins down the
 * lower-casing that the name order rests on.
 */
#include "app/workspace/grouping.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zirk::app::workspace {
namespace {

using core::sync::LastMessage;
using core::sync::RoomSummary;

RoomSummary room(std::string id, std::string name) {
  return RoomSummary{.room_id = std::move(id), .name = name};
}
// The children are ids alone, so a case can name rooms that its list does not contain.
RoomSummary space(std::string id, std::string name, std::vector<std::string> children) {
  auto r = room(std::move(id), std::move(name));
  r.is_space = true;
  r.children = std::move(children);
  return r;
}
RoomSummary dm(std::string id, std::string name, std::optional<std::uint64_t> ts) {
  auto r = room(std::move(id), std::move(name));
  r.is_direct = true;
  // Without a time there is no last message at all, which is what puts a conversation behind those
  // that have one.
  if (ts) r.last_message = LastMessage{.sender = "@a:x", .sender_name = "a", .body = "hi", .timestamp_ms = *ts};
  return r;
}

std::vector<std::string> ids(const std::vector<RoomSummary>& rooms) {
  std::vector<std::string> out;
  for (const auto& r : rooms)
    out.push_back(r.room_id);
  return out;
}
std::vector<std::string> server_ids(const RoomGroups& g) {
  std::vector<std::string> out;
  for (const auto& s : g.servers)
    out.push_back(s.space.room_id);
  return out;
}
using Ids = std::vector<std::string>;

struct GroupCase {
  const char* name;
  std::vector<RoomSummary> input;
  Ids servers;
  std::vector<Ids> channels;  // per server, in the servers' order
  Ids rooms;
  Ids dms;
};

std::vector<GroupCase> group_cases() {
  // The ids are chosen so that sorting by id would fail. In the sigma case both names lower-case
  // to the same text, so the input order "!2", "!1" stays. If each capital became the middle form,
  // the first name would end in a letter that sorts after the final sigma of the second, and "!1"
  // would come first.
  return {
      {"empty list", {}, {}, {}, {}, {}},
      {"space without children, children missing or spaces",
       {space("!s", "S", {"!gone", "!inner"}), space("!inner", "Inner", {}), space("!e", "E", {})},
       {"!e", "!inner", "!s"},
       {{}, {}, {}},
       {},
       {}},
      {"channels follow the space's order, not the list's, and leave Home",
       {room("!b", "b"), room("!a", "a"), space("!s", "S", {"!b", "!missing", "!a"}), room("!c", "c")},
       {"!s"},
       {{"!b", "!a"}},
       {"!c"},
       {}},
      {"a room of two spaces, a child listed twice, a DM as a channel",
       {space("!s1", "One", {"!r", "!r"}), space("!s2", "Two", {"!r", "!d"}), room("!r", "r"), dm("!d", "Bob", 5)},
       {"!s1", "!s2"},
       {{"!r", "!r"}, {"!r", "!d"}},
       {},
       {}},
      {"servers differing in case keep input order; accented E after Z; a prefix first",
       {space("!2", "abc", {}), space("!1", "ABC", {}), space("!e", "\xC3\x89lan", {}), space("!z", "Zeta", {}),
        space("!ab", "ab", {})},
       {"!ab", "!2", "!1", "!z", "!e"},
       {{}, {}, {}, {}, {}},
       {},
       {}},
      {"final sigma lower-cases like a small sigma in the middle of a word",
       {room("!2", "\xCE\xA3\xCE\xA3"), room("!1", "\xCF\x83\xCF\x82")},
       {},
       {},
       {"!2", "!1"},
       {}},
      {"DMs newest first, ties by name, without a message last by name",
       {dm("!none-b", "b", std::nullopt), dm("!old", "x", 10), dm("!new-b", "b", 20), dm("!new-a", "A", 20),
        dm("!none-a", "a", std::nullopt)},
       {},
       {},
       {},
       {"!new-a", "!new-b", "!old", "!none-a", "!none-b"}},
  };
}

TEST(GroupRooms, SplitsAndOrdersTheRoomList) {
  for (const auto& c : group_cases()) {
    SCOPED_TRACE(c.name);
    const auto input = c.input;
    auto groups = group_rooms(c.input);
    EXPECT_EQ(c.input, input) << "the input is left as it was";
    EXPECT_EQ(server_ids(groups), c.servers);
    // Stops the test on a mismatch, because the loop below indexes the servers by the number of
    // expected channel lists.
    ASSERT_EQ(groups.servers.size(), c.channels.size());
    for (std::size_t i = 0; i < c.channels.size(); ++i)
      EXPECT_EQ(ids(groups.servers[i].channels), c.channels[i]);
    EXPECT_EQ(ids(groups.rooms), c.rooms);
    EXPECT_EQ(ids(groups.dms), c.dms);
  }
}

TEST(GroupRooms, RegroupingInPlaceGivesWhatGroupingAfreshGives) {
  auto inputs = std::vector<std::vector<RoomSummary>>{};
  for (const auto& c : group_cases())
    inputs.push_back(c.input);
  // The same rooms as the last input but one, with a newer message that moves a conversation to the top.
  auto newer = inputs.back();
  // This is "!old": its time goes from 10 to 30, past the 20 shared by the two "!new"
  // conversations.
  newer[1].last_message->timestamp_ms = 30;
  newer[1].last_message->body = "newer";
  inputs.push_back(newer);
  // A channel renamed and a room gone.
  auto renamed = inputs[2];
  // The renamed room is "!b", which keeps its place because channels follow the space's order. The
  // room dropped is "!c", the one Home room of that input.
  renamed[0].name = "z";
  renamed.pop_back();
  inputs.push_back(renamed);

  for (std::size_t from = 0; from < inputs.size(); ++from) {
    // Nine inputs give 81 pairs, among them each input with itself, where regrouping must report
    // no change.
    for (std::size_t to = 0; to < inputs.size(); ++to) {
      SCOPED_TRACE(::testing::Message() << "from input " << from << " to input " << to);
      auto groups = group_rooms(inputs[from]);
      // Worked out before the call below, which overwrites `groups`.
      const bool differ = groups != group_rooms(inputs[to]);
      EXPECT_EQ(regroup_rooms(groups, inputs[to]), differ) << "the result tells whether the groups changed";
      EXPECT_EQ(groups, group_rooms(inputs[to]));
    }
  }
}

TEST(GroupRooms, SortNameUsesTheFullUnicodeMapping) {
  EXPECT_EQ(sort_name("General"), "general");
  // Two bytes become three, so the mapping cannot write its result over the input byte for byte.
  EXPECT_EQ(sort_name("\xC4\xB0"), "i\xCC\x87") << "dotted capital I becomes two code points";
  // The same capital gives one form at the end of the first word and another at the start of the
  // second, so the mapping has to look at a letter's neighbours.
  EXPECT_EQ(sort_name("\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x9F"), "\xCE\xBF\xCF\x82 \xCF\x83\xCE\xBF") << "final sigma";
}

}  // namespace
}  // namespace zirk::app::workspace
