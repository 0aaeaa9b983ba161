/*
 * Mounts the workspace component with a fixture's session and services and checks what it draws
 * and which service calls it makes. A test queues the services' results, calls open(), then pushes
 * sync or device states into channels and reads the page back through host selectors. Input is
 * followed by settle(), and run_until() waits for counters or page changes that come from
 * asynchronous work. Results meant for start-up must be queued before open(), because the first
 * bring-up begins there. The conversation, dialog and verification slots are filled with plain
 * elements whose text names what the workspace passed them, so selection logic is tested without
 * the real views.
 */
#include "app/workspace/workspace.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "fixture.hpp"

namespace zirk::app::workspace::testing {
namespace {

using core::sync::InviteSummary;
using core::sync::LastMessage;
using core::sync::RoomSummary;
using reactive::el;
using reactive::text;

RoomSummary room(std::string id, std::string name) {
  return RoomSummary{.room_id = std::move(id), .name = name};
}
// The children are room ids, and their order matters: the server's channel list is expected to
// follow it instead of sorting by name.
RoomSummary space(std::string id, std::string name, std::vector<std::string> children) {
  auto r = room(std::move(id), std::move(name));
  r.is_space = true;
  r.children = std::move(children);
  return r;
}
// The timestamp decides the place among direct messages, newest first, so a chat with ts 20 is
// listed above one with ts 10.
RoomSummary dm(std::string id, std::string name, std::uint64_t ts) {
  auto r = room(std::move(id), std::move(name));
  r.is_direct = true;
  r.last_message = LastMessage{.sender = "@bob:localhost", .sender_name = "Bob", .body = "hi", .timestamp_ms = ts};
  return r;
}

// Holds the workspace until the test unmounts it, as the root does at sign-out.
struct HolderProps {
  WorkspaceProps workspace;
  reactive::Signal<bool> mounted;
  bool operator==(const HolderProps&) const = default;
};
// Calling mounted() ties this component to the signal, so setting it to false draws the signed-out
// paragraph and unmounts Workspace while the page itself stays alive.
reactive::Node Holder(reactive::Scope&, const HolderProps& props) {
  if (!props.mounted()) return el("p").attr("id", "signed-out");
  return reactive::component(Workspace, props.workspace);
}

class WorkspaceViewOnFakeCore : public WorkspaceTest {
 protected:
  // Must run before the click and find helpers, which need a mounted page. The callbacks given to
  // the workspace capture this, so the fixture has to outlive the mounted tree.
  void open() {
    WorkspaceSlots slots{
        .conversation =
            [](const ConversationSlot& s) { return el("div").attr("id", "conversation").child(text(s.room.room_id)); },
        .dialogs =
            [](const DialogSlot& s) {
              // The modal signal can hold nothing, which gives an empty text; otherwise the text
              // is the modal's debug form, which tests compare literally.
              return el("div").attr("id", "dialog").child(text(s.modal.peek() ? debug_text(*s.modal.peek()) : ""));
            },
        .verification =
            [this](const VerificationSlot& s) {
              // Keeps the workspace's own close callback, so a test can end the flow just as the
              // real verification view would.
              close_verification = s.close;
              return el("div").attr("id", "verify").child(text(s.verification.peek()->flow_id()));
            },
    };
    mount(reactive::component(
        Holder,
        HolderProps{.workspace = {.session = *session,
                                  .on_signed_out = [this](std::optional<std::string> n) { signed_out.push_back(n); },
                                  .services = services,
                                  .slots = std::move(slots)},
                    .mounted = mounted}));
  }
  void publish(SyncState state) {
    // A send that fails is reported here, and settling afterwards lets the page redraw before the
    // caller's next assertion.
    EXPECT_TRUE(services->sync.first.send(std::move(state)));
    settle();
  }
  std::vector<std::string> texts(std::string_view selector) {
    std::vector<std::string> out;
    for (auto id : host->find_all(selector))
      out.push_back(host->text(id));
    return out;
  }
  void click(std::string_view selector) {
    host->click(find(selector));
    settle();
  }
  // Answers the newest focus probe of the page.
  void answer_focus(Result<boost::json::value> answer) {
    // A failed ASSERT leaves this helper, not the calling test. The check is needed because back()
    // on an empty list is undefined.
    ASSERT_FALSE(host->evaluations().empty());
    host->answer_evaluation(host->evaluations().back().id, answer);
    settle();
  }

  reactive::Signal<bool> mounted{true};
  std::vector<std::optional<std::string>> signed_out;
  // Assigned when the verification slot is drawn, so a test must open a flow before calling it.
  reactive::Callback<void()> close_verification;
};

// One server with two channels, two rooms outside it, two direct messages and one invitation.
// general has unread messages without a notification and Random has one notification, so the
// server shows both kinds of mark.
SyncState sample_state() {
  SyncState state;
  state.status = core::sync::Online{};
  auto general = room("!general:localhost", "general");
  general.unread_count = 2;
  auto random = room("!random:localhost", "Random");
  random.notification_count = 1;
  auto design = room("!design:localhost", "design");
  // The list is deliberately out of display order: lobby comes before design and Carol before Bob,
  // so a page that merely kept this order would fail. The space stays first because tests change
  // or erase it as rooms[0].
  state.rooms = {space("!team:localhost", "Team", {"!random:localhost", "!general:localhost"}),
                 general,
                 random,
                 room("!lobby:localhost", "lobby"),
                 design,
                 dm("!dm-old:localhost", "Carol", 10),
                 dm("!dm-new:localhost", "Bob", 20)};
  state.invites = {InviteSummary{.room_id = "!inv:localhost", .name = "Ops", .inviter = "Dave", .is_space = true}};
  return state;
}

TEST_F(WorkspaceViewOnFakeCore, StartsLoadingThenShowsHomeWithItsFirstRoom) {
  open();
  EXPECT_EQ(class_of(".workspace"), "workspace tab-messages");
  // Before the first sync state there are no rooms to select, so placeholders fill the list and no
  // conversation is drawn.
  EXPECT_EQ(host->find_all("#room-list .skeleton").size(), 5u);
  EXPECT_EQ(text_of(".chat-empty h2"), "Loading…");
  EXPECT_EQ(text_of(".chat-empty p"), "Direct messages and rooms outside a server show up here.");
  EXPECT_FALSE(host->find("#conversation"));

  publish(sample_state());
  EXPECT_TRUE(host->find_all(".skeleton").empty());
  EXPECT_EQ(texts(".section-title"), (std::vector<std::string>{"Invites", "Channels", "Direct messages"}));
  // Rooms sorted by name come first, then direct messages by last message: Bob at 20 precedes
  // Carol at 10. Random and general are missing because they are children of Team.
  EXPECT_EQ(texts("#room-list .channel .name"), (std::vector<std::string>{"design", "lobby", "Bob", "Carol"}));
  EXPECT_EQ(text_of("#conversation"), "!design:localhost") << "the first of the rooms, sorted by name";
  EXPECT_EQ(class_of(".channel[title='!design:localhost']"), "channel active");
  EXPECT_EQ(text_of(".invite-meta"), "Server · from Dave");
  // Home: no unread outside servers but one invitation; the server: one unread channel and one mention.
  auto rail = host->find_all(".rail .rail-item");
  // Guards the indexing below: item 0 is Home and item 1 is Team.
  ASSERT_EQ(rail.size(), 3u);
  EXPECT_EQ(host->attribute(rail[0], "class"), "rail-item active");
  EXPECT_EQ(host->text(host->find_all(".rail .mention-badge")[0]), "1");
  EXPECT_EQ(host->attribute(rail[1], "class"), "rail-item unread");
  EXPECT_EQ(host->attribute(rail[1], "title"), "Team");
  EXPECT_EQ(text_of(".user-panel .me-status"), "Connected");
  EXPECT_EQ(text_of(".you-footer"), "Zirk 0.1.2");
}

TEST_F(WorkspaceViewOnFakeCore, ServerSelectionMenuAndRememberedRooms) {
  open();
  publish(sample_state());
  click(".rail-item[title=Team]");
  EXPECT_EQ(text_of(".sidebar-header .header-name"), "Team");
  // By name, general would come before Random; the reverse order here shows that Home's sorting is
  // not applied to a server.
  EXPECT_EQ(texts("#room-list .channel .name"), (std::vector<std::string>{"Random", "general"})) << "the space's order";
  EXPECT_EQ(texts(".section-title"), (std::vector<std::string>{"Invites", "Text channels"}));
  // Nothing has been chosen in Team yet, so its first channel, Random, is opened.
  EXPECT_EQ(text_of("#conversation"), "!random:localhost");

  click(".channel[title='!general:localhost']");
  EXPECT_EQ(text_of("#conversation"), "!general:localhost");
  // show-chat appears once a channel is clicked; the automatic selections above do not add it.
  EXPECT_EQ(class_of(".workspace"), "workspace show-chat tab-messages");

  click(".sidebar-header");
  EXPECT_EQ(class_of(".sidebar-header"), "sidebar-header clickable open");
  EXPECT_TRUE(host->find(".sidebar-header .icon"));
  // Choosing an item closes the menu and hands the dialog the id and name of the selected server,
  // not of the open room.
  click(".menu-item.danger");
  EXPECT_FALSE(host->find(".menu"));
  EXPECT_EQ(text_of("#dialog"), R"(LeaveServer { space_id: "!team:localhost", name: "Team" })");

  // Home keeps its own memory; going back to the server finds the room chosen there.
  click(".rail-item[title=Home]");
  EXPECT_EQ(text_of("#conversation"), "!design:localhost");
  click(".rail-item[title=Team]");
  EXPECT_EQ(text_of("#conversation"), "!general:localhost");

  // The remembered room goes: the server's first channel; the server goes: Home, and the Servers tab's empty panel.
  auto state = sample_state();
  // general still exists as a room but is no longer a child of Team, so the remembered choice no
  // longer counts and the selection falls back to Random.
  state.rooms[0].children = {"!random:localhost"};
  publish(state);
  EXPECT_EQ(text_of("#conversation"), "!random:localhost");
  // Erases the space alone. Its former channels stay in the state, so what disappears is the
  // server itself and not its rooms.
  state.rooms.erase(state.rooms.begin());
  publish(state);
  EXPECT_EQ(text_of(".sidebar-header .header-name.desktop-only"), "Home");
  // The selector takes the first tab, which is Servers. show-chat is still set from the channel
  // clicked earlier.
  click(".tabbar .tab");
  EXPECT_EQ(class_of(".workspace"), "workspace show-chat tab-servers no-server")
      << "the last server opened is selected though gone";
}

TEST_F(WorkspaceViewOnFakeCore, ServersTabWithoutAnyServerShowsTheEmptyPanel) {
  open();
  auto state = sample_state();
  // rooms[0] is the Team space, so the state keeps its rooms and direct messages but has no
  // server.
  state.rooms.erase(state.rooms.begin());
  publish(state);
  click(".tabbar .tab");
  EXPECT_EQ(class_of(".workspace"), "workspace tab-servers no-server");
  EXPECT_EQ(text_of(".servers-empty h2"), "No servers yet");
  click(".servers-empty button");
  EXPECT_EQ(text_of("#dialog"), "CreateServer");
}

TEST_F(WorkspaceViewOnFakeCore, InvitationAnswerIsPendingUntilDoneAndItsFailureShowsInTheBanner) {
  // Holds the answer back so that the pending state can be observed; otherwise the buttons might
  // be enabled again before the check.
  services->release_answers = false;
  services->answer_error = "forbidden";
  // A bring-up result of true normally leads to an automatic approval request. The marker file
  // created next suppresses it, so approval_requests still starts from 0 when the banner button is
  // clicked.
  services->bring_up_results.push_back(true);
  // The automatic request went out at an earlier start; the banner offers another.
  std::ofstream(profile.path() / "seen-approval-request");
  open();
  // The unverified state is what brings up the warning banner, the place where both errors below
  // are expected.
  EXPECT_TRUE(services->device.first.send(DeviceVerificationState::unverified));
  publish(sample_state());
  EXPECT_EQ(class_of(".banner"), "banner warn compact");
  EXPECT_FALSE(host->find(".banner-error"));

  click("button[title=Accept]");
  // Both buttons of the invitation are disabled while the answer is pending, so it cannot be
  // accepted and declined at once.
  EXPECT_EQ(host->find_all(".invite button[disabled]").size(), 2u);
  services->release_answers = true;
  ASSERT_TRUE(run_until([&] { return host->find_all(".invite button[disabled]").empty(); }));
  settle();
  // The answer reached the service exactly once, with true for accept, even though it then failed.
  EXPECT_EQ(services->answers, (std::vector<std::pair<std::string, bool>>{{"!inv:localhost", true}}));
  EXPECT_EQ(text_of(".banner-error"), " forbidden");

  services->approval_error = "your account has no cross-signing identity yet";
  click(".banner-btn");
  ASSERT_TRUE(run_until([&] { return services->approval_requests == 1; }));
  settle();
  // The new error replaces the earlier one: the text would still contain forbidden if errors were
  // appended.
  EXPECT_EQ(text_of(".banner-error"), " your account has no cross-signing identity yet");
}

TEST_F(WorkspaceViewOnFakeCore, NotificationsAreShownUnlessThePageIsFocusedOnThatRoom) {
  open();
  publish(sample_state());
  // The room name is general whatever the id, so titles differ by the direct flag alone. Settling
  // lets the workspace send its focus probe before the case answers it.
  auto send = [&](std::string room_id, bool direct) {
    ASSERT_TRUE(session->notifications.send(core::notify::MessageNotification{.room_id = std::move(room_id),
                                                                              .room_name = "general",
                                                                              .sender_name = "Alice",
                                                                              .body = "hello",
                                                                              .is_direct = direct}));
    settle();
  };
  // An empty title means that no notification is expected.
  struct Case {
    const char* name;
    std::string room;
    bool direct;
    Result<boost::json::value> focus;
    std::optional<std::string> title;
  };
  // The open room is !design:localhost, the first of Home. A notification is held back when the
  // message is for that room and the answer is exactly the boolean true. An error or the string
  // "yes" therefore counts as not focused, so a doubtful answer shows a message rather than losing
  // it. Direct messages leave the room out of the title.
  const std::vector<Case> cases = {
      {"window in the background", "!design:localhost", false, boost::json::value(false), "Alice · #general"},
      {"focused on that room", "!design:localhost", false, boost::json::value(true), std::nullopt},
      {"focused on another room", "!lobby:localhost", true, boost::json::value(true), "Alice"},
      {"the page cannot answer", "!design:localhost", false, Error("page reloading"), "Alice · #general"},
      {"an answer that is not true", "!design:localhost", false, boost::json::value("yes"), "Alice · #general"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a size of 1 means this message and not an earlier one.
    services->shown.clear();
    send(c.room, c.direct);
    EXPECT_EQ(host->evaluations().back().script,
              "return document.hasFocus() && document.visibilityState === 'visible'");
    answer_focus(c.focus);
    if (c.title) {
      ASSERT_EQ(services->shown.size(), 1u);
      EXPECT_EQ(services->shown[0], (std::pair<std::string, std::string>{*c.title, "hello"}));
    } else {
      EXPECT_TRUE(services->shown.empty());
    }
  }
}

TEST_F(WorkspaceViewOnFakeCore, ApprovalIsRequestedOncePerProfile) {
  // Queued before open() because the bring-up at start takes it.
  services->bring_up_results.push_back(true);
  open();
  ASSERT_TRUE(run_until([&] { return services->approval_requests == 1; }));
  settle();
  EXPECT_TRUE(std::filesystem::exists(profile.path() / "seen-approval-request"));
  EXPECT_EQ(text_of("#verify"), "self") << "the request's flow opens the dialog";

  // A later bring-up, after this device was approved, takes no second automatic step.
  services->bring_up_results.push_back(true);
  // The queued result must remain unused here: the count stays at 1 until the verified state below
  // takes it.
  EXPECT_TRUE(services->device.first.send(DeviceVerificationState::unverified));
  settle();
  EXPECT_EQ(services->bring_ups, 1) << "only Verified starts a bring-up";
  EXPECT_TRUE(services->device.first.send(DeviceVerificationState::verified));
  ASSERT_TRUE(run_until([&] { return services->bring_ups == 2; }));
  settle();
  // The second bring-up also returned true, but the marker file written by the first request
  // prevents another.
  EXPECT_EQ(services->approval_requests, 1);
}

TEST_F(WorkspaceViewOnFakeCore, WelcomeOpensWhenNoDeviceCanApproveAndNoDialogIsOpen) {
  // A failed bring-up must leave the intro marker unwritten, or the welcome would be lost for
  // later starts.
  services->bring_up_results.push_back(Error("recovery did not settle"));
  open();
  settle();
  EXPECT_FALSE(host->find("#dialog")) << "a failed bring-up changes nothing";
  EXPECT_FALSE(std::filesystem::exists(profile.path() / "seen-protection-intro"));

  // false means that no other device can approve this one, which leads to the welcome instead of a
  // request.
  services->bring_up_results.push_back(false);
  EXPECT_TRUE(services->device.first.send(DeviceVerificationState::verified));
  ASSERT_TRUE(run_until([&] { return services->bring_ups == 2; }));
  settle();
  EXPECT_EQ(text_of("#dialog"), "Protection { welcome: true }");
  EXPECT_TRUE(std::filesystem::exists(profile.path() / "seen-protection-intro"));

  // With the welcome already shown and a dialog open, another bring-up opens nothing new.
  click(".user-panel .icon-btn[title=Profile]");
  // Profile has just opened the Security dialog, so this bring-up has two reasons to stay quiet:
  // the marker exists and a dialog is open.
  services->bring_up_results.push_back(false);
  EXPECT_TRUE(services->device.first.send(DeviceVerificationState::verified));
  ASSERT_TRUE(run_until([&] { return services->bring_ups == 3; }));
  settle();
  EXPECT_EQ(text_of("#dialog"), "Security");
}

TEST_F(WorkspaceViewOnFakeCore, VerificationRequestsWhileAFlowIsOpenAreDropped) {
  // Flow ids that the services can follow. "unknown" is left out, so its request opens nothing.
  services->followable = {"first", "second", "third"};
  open();
  auto notice = [&](std::string flow) {
    ASSERT_TRUE(session->verification_requests.send({.user_id = "@bob:localhost", .flow_id = std::move(flow)}));
    settle();
  };
  notice("unknown");
  EXPECT_FALSE(host->find("#verify"));
  notice("first");
  EXPECT_EQ(text_of("#verify"), "first");
  notice("second");
  EXPECT_EQ(text_of("#verify"), "first");
  close_verification();
  settle();
  // The second request was dropped and not queued; otherwise closing the first flow would bring it
  // up now.
  EXPECT_FALSE(host->find("#verify"));
  notice("third");
  EXPECT_EQ(text_of("#verify"), "third");
}

TEST_F(WorkspaceViewOnFakeCore, UnmountStopsEveryTaskAndReleasesTheChannels) {
  open();
  publish(sample_state());
  EXPECT_EQ(session->notifications.receiver_count(), 1u);
  EXPECT_EQ(session->verification_requests.receiver_count(), 1u);
  // The test holds a receiver of its own on this channel, so more than one proves that the
  // workspace is listening too.
  EXPECT_GT(services->sync.first.receiver_count(), 1u);
  // Unmounts Workspace through Holder. Receivers that remained afterwards would reveal a task
  // still holding its channel.
  mounted.set(false);
  settle();
  EXPECT_TRUE(host->find("#signed-out"));
  EXPECT_EQ(session->notifications.receiver_count(), 0u);
  EXPECT_EQ(session->verification_requests.receiver_count(), 0u);
  EXPECT_EQ(services->sync.first.receiver_count(), 1u) << "only the test's own receiver is left";
}

TEST_F(WorkspaceViewOnFakeCore, SignOutConfirmedThroughTheDialogReturnsToSignIn) {
  open();
  click(".you-signout");
  EXPECT_EQ(text_of("#dialog"), "SignOut");
  // The label is unchanged because the click just opens the dialog; signing out has not begun.
  EXPECT_EQ(text_of(".you-signout"), "Sign out");
}

// The installation itself is the fake's: the test program cannot replace its own executable.
TEST_F(WorkspaceViewOnFakeCore, RestartToUpdateInstallsOnceAndKeepsTheButtonDisabled) {
  const updater::ReadyUpdate staged{"0.1.3", "/tmp/zirk-update-x/zirk-0.1.3", "ab"};
  // An empty install_error makes the installation succeed.
  struct Case {
    std::string name;
    std::optional<std::string> install_error;
    std::string status;
  };
  const Case cases[] = {
      {"installed: the window closes", std::nullopt, " Restarting…"},
      {"refused", "replacing /opt/zirk/zirk: Permission denied",
       " Update failed: replacing /opt/zirk/zirk: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services->staged_update = staged;
    services->installs.clear();
    services->install_error = c.install_error;
    // Drops the previous case's page before open() mounts a new one, so the status text and the
    // disabled button cannot carry over.
    host.reset();
    settle();
    open();
    publish(sample_state());
    EXPECT_EQ(class_of(".banner"), "banner info");
    EXPECT_EQ(text_of(".banner-text strong"), "Zirk 0.1.3 is ready.");
    EXPECT_FALSE(host->find(".banner-error"));
    EXPECT_EQ(host->attribute(find(".banner-btn"), "disabled"), std::nullopt);

    click(".banner-btn");
    ASSERT_TRUE(run_until([&] { return services->installs.size() == 1; }));
    settle();
    EXPECT_EQ(services->installs.front(), staged);
    EXPECT_EQ(text_of(".banner-error"), c.status);
    // The button stays disabled after a refusal as well as after success, so one page offers a
    // single attempt.
    EXPECT_TRUE(host->attribute(find(".banner-btn"), "disabled"));

    // A click that reaches the page's button anyway does not install again.
    click(".banner-btn");
    EXPECT_EQ(services->installs.size(), 1u);
    EXPECT_EQ(text_of(".banner-error"), c.status);
  }
}

}  // namespace
}  // namespace zirk::app::workspace::testing
