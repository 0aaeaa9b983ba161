/*
 * Draws the rows of the room list one at a time in a headless window and checks their classes,
 * texts, badges and clicks. Most tests go through a table: each case is mounted in place of the
 * previous one and then looked up by selector. The session and the services reach a row through
 * the context that the wrapper provides, not through its properties. One test works without a
 * window and checks when the row cache hands back the same component instead of a new one.
 */
#include "app/workspace/rows.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace zirk::app::workspace::testing {
namespace {

using core::sync::InviteSummary;
using core::sync::LastMessage;
using core::sync::RoomSummary;
using reactive::HeadlessHost;

class RowsOnFakeCore : public WorkspaceTest {
 protected:
  // Each call replaces the window of the fixture, so lookups afterwards see the newest drawing and
  // node ids from an earlier one must not be used.
  HeadlessHost& draw(reactive::Node node) {
    return mount(reactive::component(Provided, ProvidedProps{*session, services, std::move(node)}));
  }
};

// Leaves the counts, flags and last message at their defaults, so a test sets just what it is
// about.
RoomSummary summary(std::string id, std::string name) {
  return RoomSummary{.room_id = std::move(id), .name = name};
}

TEST_F(RowsOnFakeCore, RailItemClassesAndBadges) {
  struct Case {
    const char* name;
    bool active, unread;
    std::uint64_t mentions;
    std::string cls;
    std::optional<std::string> badge;
  };
  // The first case sets both flags and expects "active" alone. The last has a count above the
  // 32-bit range, which must appear in full, neither cut nor shortened.
  const std::vector<Case> cases = {
      {"active wins over unread", true, true, 0, "rail-item active", std::nullopt},
      {"unread", false, true, 0, "rail-item unread", std::nullopt},
      {"plain with a huge count", false, false, 123456789012, "rail-item", "123456789012"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    draw(reactive::component(RailItem, RailItemProps{.title = "t",
                                                     .active = c.active,
                                                     .unread = c.unread,
                                                     .mentions = c.mentions,
                                                     .onclick = [](const reactive::Event&) {}}));
    EXPECT_EQ(class_of("div"), c.cls);
    // Both parts are expected in every state, so a style can rely on them being there.
    EXPECT_TRUE(host->find(".pill") && host->find(".rail-icon"));
    auto badge = host->find(".mention-badge");
    EXPECT_EQ(badge.has_value(), c.badge.has_value());
    // Guarded because the check above does not stop the test when the two disagree.
    if (badge && c.badge) {
      EXPECT_EQ(host->text(*badge), *c.badge);
    }
  }
}

TEST_F(RowsOnFakeCore, ServerIconCountsItsChannelsOnlyAndReportsItsSpaceOnClick) {
  auto space = summary("!space:x", "Team");
  // A count on the space itself, there to show that it is ignored: the badge must be 2 + 3 = 5,
  // not 12.
  space.notification_count = 7;
  auto a = summary("!a:x", "a");
  a.notification_count = 2;
  auto b = summary("!b:x", "b");
  b.notification_count = 3;
  b.unread_count = 1;
  std::vector<std::string> clicked;
  draw(reactive::component(ServerIcon, ServerIconProps{.group = {space, {a, b}},
                                                       .active = false,
                                                       .onclick = [&](std::string id) { clicked.push_back(id); }}));
  EXPECT_EQ(class_of(".rail-item"), "rail-item unread");
  EXPECT_EQ(text_of(".mention-badge"), "5");
  EXPECT_EQ(host->attribute(find(".rail-item"), "title"), "Team");
  EXPECT_EQ(class_of(".avatar"), "avatar pic server-pic");
  host->click(find(".rail-item"));
  // Runs the handlers the click has made ready before the recorded ids are compared.
  settle();
  EXPECT_EQ(clicked, std::vector<std::string>{"!space:x"});

  // Without channels there is nothing to count, so the space's own 7 gives neither a badge nor the
  // unread class.
  draw(reactive::component(ServerIcon, ServerIconProps{.group = {space, {}}, .onclick = [](std::string) {}}));
  EXPECT_EQ(class_of(".rail-item"), "rail-item");
  EXPECT_FALSE(host->find(".mention-badge"));
}

TEST_F(RowsOnFakeCore, ChannelRowCountsClassesAndPreviews) {
  // Taken from the signed-in client, because the row compares the sender with this id to decide
  // whether to write "You".
  const std::string me = session->client.session()->user_id;
  auto message = [](std::string sender, std::string name, std::string body) {
    return LastMessage{.sender = std::move(sender),
                       .sender_name = std::move(name),
                       .body = std::move(body),
                       .timestamp_ms = 1'700'000'000'000};
  };
  struct Case {
    const char* name;
    RoomSummary room;
    bool active;
    std::string cls;
    std::optional<std::string> row_count;
    std::optional<std::string> badge;
    std::optional<std::string> preview;
  };
  auto room = [](bool direct, std::uint64_t unread, std::uint64_t mentions, std::optional<LastMessage> last) {
    RoomSummary r{.room_id = "!r:x", .name = "general"};
    r.is_direct = direct;
    r.unread_count = unread;
    r.notification_count = mentions;
    r.last_message = std::move(last);
    // A direct conversation also names its partner, which a channel has no use for.
    if (direct) r.dm_user_id = "@bob:x";
    return r;
  };
  // With 3 unread and 1 mention, a direct message shows 3 beside the name and 1 in the badge,
  // while a channel shows 1 in both. With 4 unread and no mentions, a channel shows no number and
  // just takes the unread class. Previews name the sender in channels, leave the partner's name
  // out in direct messages, and write "You" for own messages in both.
  const std::vector<Case> cases = {
      {"direct message: the larger count next to the name, mentions in the badge",
       room(true, 3, 1, message("@bob:x", "Bob", "hey")), false, "channel unread", "3", "1", "hey"},
      {"channel: mentions in both", room(false, 3, 1, message("@bob:x", "Bob", "Photo")), false, "channel unread", "1",
       "1", "Bob: Photo"},
      {"unread without mentions has no count", room(false, 4, 0, std::nullopt), false, "channel unread", std::nullopt,
       std::nullopt, std::nullopt},
      {"the open room is active, not unread", room(false, 4, 0, message(me, "Alice", "File: notes.pdf")), true,
       "channel active", std::nullopt, std::nullopt, "You: File: notes.pdf"},
      {"own message in a direct message", room(true, 0, 0, message(me, "Alice", "File:x")), false, "channel",
       std::nullopt, std::nullopt, "You: File:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    draw(reactive::component(ChannelRow,
                             ChannelRowProps{.room = c.room, .active = c.active, .onclick = [](std::string) {}}));
    EXPECT_EQ(class_of(".channel"), c.cls);
    EXPECT_EQ(host->attribute(find(".channel"), "title"), "!r:x");
    auto count = host->find(".row-count");
    // Turns a missing element into std::nullopt, so that "not drawn" and "drawn with the wrong
    // text" both fail in one comparison.
    EXPECT_EQ(count ? std::optional(host->text(*count)) : std::nullopt, c.row_count);
    auto badge = host->find(".mention-badge");
    EXPECT_EQ(badge ? std::optional(host->text(*badge)) : std::nullopt, c.badge);
    if (badge) {
      EXPECT_EQ(class_of(".mention-badge"), "mention-badge inline desktop-only");
    }
    auto preview = host->find(".row-preview");
    EXPECT_EQ(preview ? std::optional(host->text(*preview)) : std::nullopt, c.preview);
    // The time depends on there being a last message, not on the counts.
    EXPECT_EQ(host->find(".row-time").has_value(), c.room.last_message.has_value());
    // A direct message has an avatar and a channel a hash sign; this line and the next make sure
    // that a row does not get both.
    EXPECT_EQ(host->find(".avatar.sm").has_value(), c.room.is_direct);
    EXPECT_EQ(host->find(".icon.hash").has_value(), !c.room.is_direct);
    // None of these rooms has call members, so the call mark must be missing; the next test covers
    // its presence.
    EXPECT_FALSE(host->find(".in-call"));
  }
}

TEST_F(RowsOnFakeCore, ChannelRowShowsACallAndReportsItsRoomOnClick) {
  auto room = summary("!call:x", "standup");
  // One member is enough for the mark, and the member here is somebody other than the signed-in
  // user.
  room.call_members = {"@bob:x"};
  std::vector<std::string> clicked;
  draw(reactive::component(ChannelRow,
                           ChannelRowProps{.room = room, .onclick = [&](std::string id) { clicked.push_back(id); }}));
  EXPECT_EQ(host->attribute(find(".in-call"), "title"), "Call in progress");
  EXPECT_TRUE(host->find(".in-call .icon"));
  // Clicks the name inside the row, so the event has to travel up to the row's own handler.
  host->click(find(".name"));
  settle();
  EXPECT_EQ(clicked, std::vector<std::string>{"!call:x"});
}

// Gives the address of a node's component, so that tests can compare identity where == on nodes
// compares content. Works just for component nodes: std::get throws for other kinds.
const reactive::ComponentBase* component_of(const reactive::Node& node) {
  return std::get<reactive::ComponentData>(node.data()).component.get();
}

TEST(RowNodes, KeepARowsNodeOnlyWhileNothingItDrawsChanged) {
  const RoomClick click = [](std::string) {};
  // Does the same as `click` but is a separate handler, so replacing one with the other must count
  // as a change, while a copy of `click` must not.
  const RoomClick other_click = [](std::string) {};
  auto room = summary("!r", "general");
  room.last_message = LastMessage{.sender = "@a:x", .sender_name = "a", .body = "hi", .timestamp_ms = 1};
  struct Case {
    const char* name;
    std::function<void(RoomSummary&, std::optional<std::string>&, RoomClick&)> change;
    bool kept;
  };
  // Each change touches one input of the row. Only the first case leaves all inputs equal and may
  // keep the component.
  const std::vector<Case> cases = {
      {"nothing", [](RoomSummary&, std::optional<std::string>&, RoomClick&) {}, true},
      {"a new message", [](RoomSummary& r, auto&, auto&) { r.last_message->body = "new"; }, false},
      {"the unread count", [](RoomSummary& r, auto&, auto&) { r.unread_count = 1; }, false},
      {"the current room", [](RoomSummary&, std::optional<std::string>& current, auto&) { current = "!r"; }, false},
      {"the click handler", [&](RoomSummary&, auto&, RoomClick& c) { c = other_click; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case, so that a row stored by an earlier one is not found.
    RowNodes rows;
    std::optional<std::string> current = "!other";
    auto first = rows.channel_row(room, current, click);
    // Closes the frame in which the row was asked for, which keeps it available to the next frame.
    rows.end_frame();
    auto next_room = room;
    auto next_current = current;
    RoomClick next_click = click;
    c.change(next_room, next_current, next_click);
    auto second = rows.channel_row(next_room, next_current, next_click);
    // `first` is still held here, so a new component cannot happen to get the old one's address
    // and pass for it.
    EXPECT_EQ(component_of(first) == component_of(second), c.kept);
    // Holds for kept rows too: reusing a component must not leave old content on the screen.
    EXPECT_EQ(second, render_channel_row(next_room, next_current, next_click)) << "the row draws the new inputs";
    // The key is the room id, which stays the same when the content changes.
    EXPECT_EQ(second.key(), std::optional<std::string>("!r"));
  }

  RowNodes rows;
  auto drawn = rows.channel_row(room, std::nullopt, click);
  rows.end_frame();
  // The second call ends a frame that did not ask for the row, and that is what drops it.
  rows.end_frame();
  EXPECT_NE(component_of(rows.channel_row(room, std::nullopt, click)), component_of(drawn))
      << "a row left out of a frame is forgotten";

  ServerGroup group{summary("!s", "Server"), {room}};
  auto server = rows.server_entry(group, std::nullopt, click);
  rows.end_frame();
  // Asked for again with the same group, the entry must be the same component, which shows that
  // the difference below comes from the changed count.
  EXPECT_EQ(component_of(rows.server_entry(group, std::nullopt, click)), component_of(server));
  rows.end_frame();
  // Changes a channel inside the group and not the space, so the comparison has to reach into the
  // channels.
  group.channels[0].notification_count = 3;
  EXPECT_NE(component_of(rows.server_entry(group, std::nullopt, click)), component_of(server))
      << "a server whose channel changed draws its badge again";
}

TEST(RoomPreview, TranslatesOnlyTheCoresExactMarkers) {
  // Each expected text equals its body. The marker cases check the words shown for a marker, and
  // the near misses, such as "photo" in lower case or "File:x" without the blank, check that other
  // text passes through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Encrypted message", "Encrypted message"}, {"Photo", "Photo"},   {"photo", "photo"},
      {"File: a b.txt", "File: a b.txt"},         {"File:x", "File:x"}, {"", ""},
  };
  for (const auto& [body, preview] : cases)
    EXPECT_EQ(room_preview_text(body), preview) << body;
}

TEST_F(RowsOnFakeCore, InviteRowKindsInviterAndBusyButtons) {
  struct Case {
    const char* name;
    InviteSummary invite;
    std::string meta;
    std::string avatar_class;
  };
  // The space flag wins when an invite is marked both as a space and as direct. Without an inviter
  // the line names just the kind, with no separator left over.
  const std::vector<Case> cases = {
      {"server without inviter",
       {.room_id = "!s:x", .name = "Team", .is_space = true},
       "Server",
       "avatar pic sm server-pic"},
      {"server and direct is a server",
       {.room_id = "!s:x", .name = "T", .inviter = "Bob", .is_space = true, .is_direct = true},
       "Server · from Bob",
       "avatar pic sm server-pic"},
      {"direct message",
       {.room_id = "!d:x", .name = "Bob", .inviter = "Bob", .is_direct = true},
       "Direct message · from Bob",
       "avatar pic sm"},
      {"channel", {.room_id = "!c:x", .name = "c"}, "Channel", "avatar pic sm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    draw(reactive::component(InviteRow, InviteRowProps{.invite = c.invite, .on_respond = [](std::string, bool) {}}));
    EXPECT_EQ(text_of(".invite-meta"), c.meta);
    EXPECT_EQ(text_of(".invite-name"), c.invite.name);
    EXPECT_EQ(class_of(".avatar"), c.avatar_class);
    // No button may be disabled here, since `busy` is left at its default.
    for (auto button : host->find_all("button"))
      EXPECT_FALSE(host->attribute(button, "disabled"));
  }

  std::vector<std::pair<std::string, bool>> answers;
  draw(reactive::component(
      InviteRow, InviteRowProps{.invite = cases[0].invite,
                                .busy = true,
                                .on_respond = [&](std::string id, bool accept) { answers.emplace_back(id, accept); }}));
  // The selector matches disabled buttons alone, so two matches mean that both Accept and Decline
  // are blocked while an answer is on its way.
  ASSERT_EQ(host->find_all("button[disabled]").size(), 2u);
  // The headless host delivers a click to a disabled button all the same, as the recorded answers
  // show. That lets one drawing check both things: the disabled state above, and that Accept
  // passes true and Decline false with the room's id.
  host->click(find("button[title=Accept]"));
  host->click(find("button[title=Decline]"));
  settle();
  EXPECT_EQ(answers, (std::vector<std::pair<std::string, bool>>{{"!s:x", true}, {"!s:x", false}}));
}

TEST_F(RowsOnFakeCore, SectionAndTabButtonOptionalParts) {
  draw(reactive::component(Section, SectionProps{.title = "Channels"}));
  EXPECT_EQ(text_of(".section-title"), "Channels");
  // No action was given, so the section must not draw a button for one.
  EXPECT_FALSE(host->find("button"));
  EXPECT_TRUE(host->find(".icon.chevron"));

  struct Case {
    std::uint64_t count;
    bool dot;
    std::optional<std::string> badge;
    bool has_dot;
  };
  // A count takes the place of the dot: 4 with the dot requested shows "4" and no dot. The dot
  // appears just when it is requested and the count is 0.
  for (const auto& c :
       std::vector<Case>{{0, true, std::nullopt, true}, {4, true, "4", false}, {0, false, std::nullopt, false}}) {
    draw(reactive::component(TabButton, TabButtonProps{.label = "Servers",
                                                       .count = c.count,
                                                       .dot = c.dot,
                                                       .active = true,
                                                       .onclick = [](const reactive::Event&) {}}));
    EXPECT_EQ(class_of("button"), "tab active");
    // Looked up inside the icon, so a badge drawn elsewhere in the button would not be accepted.
    auto badge = host->find(".tab-icon .mention-badge");
    EXPECT_EQ(badge ? std::optional(host->text(*badge)) : std::nullopt, c.badge);
    EXPECT_EQ(host->find(".tab-dot").has_value(), c.has_dot);
    EXPECT_EQ(text_of(".tab-label"), "Servers");
  }
}

}  // namespace
}  // namespace zirk::app::workspace::testing
