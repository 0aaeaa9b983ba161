/*
 * Drives the dialogs as a user would, by typing, clicking and submitting, with a real client
 * talking to the test homeserver. A signal holds the props of the open dialog and Holder draws it;
 * the handlers in those props stand in for the workspace by logging to `calls` and changing the
 * signal. A typical test opens a modal, submits it, waits for the action to end, and then compares
 * the drawn text, the log and the server's own state. The device and recovery table mounts
 * Protection directly instead.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/avatar/avatar.hpp"
#include "app/main/profile.hpp"
#include "app/modals/deletion.hpp"
#include "app/modals/protection.hpp"
#include "fixture.hpp"

namespace zirk::app::modals::testing {
namespace {

namespace modal = workspace::modal;
using reactive::el;

// Draws the host while a dialog is open, keyed like the workspace keys it.
struct HolderProps {
  reactive::Signal<std::optional<ModalHostProps>> dialog;
  bool operator==(const HolderProps&) const = default;
};
reactive::Node Holder(reactive::Scope&, const HolderProps& props) {
  // Reading the signal while drawing ties Holder to it, so a later set replaces the dialog, or
  // shows #closed when the value is empty.
  const auto& open = props.dialog();
  if (!open) return el("p").attr("id", "closed");
  return reactive::component(ModalHost, *open).key(workspace::debug_text(open->modal));
}

// The order of entries in `calls` matters: tests compare the whole log, so a handler that runs
// twice or out of turn shows up as a failure.
class DialogHostOnTheTestHomeserver : public ModalTest {
 protected:
  // Opens `m` in a fresh host; the handlers record what the window would do.
  void open(Modal m, DeviceVerificationState device = DeviceVerificationState::unknown) {
    // The signal is set before the first mount, so the first drawing already has the dialog. Later
    // calls keep the same window and only change the signal.
    dialog.set(props(std::move(m), device));
    if (!host) mount(reactive::component(Holder, HolderProps{dialog}));
    settle();
  }
  // Needs a live session: after the account-deleted handler has reset it, no further dialog can be
  // built. The device state is captured too, so a dialog opened from another one sees the same
  // state.
  ModalHostProps props(Modal m, DeviceVerificationState device) {
    return ModalHostProps{
        .session = *session,
        .modal = std::move(m),
        .on_close =
            [this] {
              calls.push_back("close");
              dialog.set(std::nullopt);
            },
        .on_navigate =
            [this](std::optional<std::string> server, std::optional<std::string> room) {
              // A missing id is logged as "-", so leaving a server for no server and no room reads
              // "navigate - -". The server id is also kept on its own, so that a test need not cut
              // it out of the log.
              calls.push_back("navigate " + server.value_or("-") + " " + room.value_or("-"));
              navigated_server = server;
              dialog.set(std::nullopt);
            },
        .on_open_dialog = [this, device](Modal next) { dialog.set(props(std::move(next), device)); },
        .on_approve = [this] { calls.push_back("approve"); },
        .on_account_deleted =
            [this] {
              calls.push_back("account deleted");
              dialog.set(std::nullopt);
              // The dialog's props and the fixture each hold a Session, and both are let go here.
              // The deletion test then waits for the store folder to disappear.
              session.reset();
            },
        .on_sign_out = [this] { calls.push_back("sign out"); },
        .device_state = device,
    };
  }
  // Submits the open dialog with its fields typed, and waits for the action to end.
  void submit(std::string a, std::string b = {}) {
    // Fields that the dialog lacks are skipped, so a plain confirmation can be sent with
    // submit(""). Where a field exists, an empty argument still overwrites its text.
    if (has("#modal-a")) type("#modal-a", std::move(a));
    if (has("#modal-b")) type("#modal-b", std::move(b));
    host->submit(find("form.dialog"));
    settle();
    // The action has ended when the dialog is gone or no submit button is disabled. The settle
    // before it lets the busy state appear first; otherwise the wait could end before the action
    // began.
    ASSERT_TRUE(run_until([&] { return !dialog.peek() || !has("button[type=submit][disabled]"); }));
    settle();
  }
  // An absent line reads as an empty string, so a table row can state "no error" as "".
  std::string error_line() { return has(".form-error") ? text_of(".form-error") : std::string(); }
  std::string info_line() { return has(".form-info") ? text_of(".form-info") : std::string(); }

  reactive::Signal<std::optional<ModalHostProps>> dialog{std::nullopt};
  std::vector<std::string> calls;
  std::optional<std::string> navigated_server;
};

TEST_F(DialogHostOnTheTestHomeserver, RoomDialogsRunTheirActionsAndShowTheirOutcome) {
  start_syncing();

  open(modal::CreateServer{});
  EXPECT_EQ(text_of("h2"), "Create a server");
  submit("   ");
  EXPECT_EQ(error_line(), "give the server a name");
  EXPECT_TRUE(calls.empty());

  submit("Acme");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(navigated_server);
  // Copied because the next navigation overwrites navigated_server, and leaving the server at the
  // end empties it.
  const std::string server_id = *navigated_server;
  EXPECT_EQ(server.joined_rooms("@alice:localhost").size(), 2u) << "the server and its general channel";
  calls.clear();

  struct Case {
    const char* name;
    Modal modal;
    std::string a, b;
    std::string error, info;
  };
  // None of these rows closes the dialog or navigates, which is why the loop can demand an empty
  // log after each. Only the first succeeds: "  bob  " is trimmed, and the notice says "bob" and
  // not the full id.
  const std::vector<Case> cases = {
      {"a bare name gets our server and the notice names it as typed", modal::Invite{server_id, "Acme"}, "  bob  ", "",
       "", "Invitation sent to bob."},
      {"a text that is no user id", modal::Invite{server_id, "Acme"}, "bob smith:", "",
       "“bob smith:” isn't a valid user id", ""},
      {"a room the user is not in", modal::Invite{"!nowhere:localhost", "Nowhere"}, "bob", "", "unknown room", ""},
      {"a direct message with oneself", modal::NewDm{}, "@alice:localhost", "", "that's you", ""},
      {"a channel name of blanks", modal::CreateChannel{server_id, "Acme"}, "  ", "topic", "give the channel a name",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.modal);
    submit(c.a, c.b);
    EXPECT_EQ(error_line(), c.error);
    EXPECT_EQ(info_line(), c.info);
    // The streamed part of a gtest check is evaluated only on failure, so front() is not called on
    // an empty log.
    EXPECT_TRUE(calls.empty()) << calls.front();
    EXPECT_TRUE(dialog.peek()) << "the dialog stays open";
  }
  // The successful invite in the first row clears its input by script. Finding that script still
  // last shows that the four failed rows ran no different one after it.
  EXPECT_EQ(host->evaluations().back().script, "document.getElementById('modal-a').value = ''");

  open(modal::CreateChannel{server_id, "Acme"});
  // A topic of blanks does not stop the creation, while a name of blanks did in the table above.
  // The log then holds the server id followed by the new room's id, which starts with "!".
  submit("Design Team", "   ");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls.front().starts_with("navigate " + server_id + " !")) << calls.front();
  calls.clear();

  open(modal::LeaveServer{server_id, "Acme"});
  EXPECT_EQ(text_of("h2"), "Leave Acme?");
  EXPECT_EQ(class_of("button[type=submit]"), "danger-fill");
  submit("");
  EXPECT_EQ(calls, std::vector<std::string>{"navigate - -"});
}

TEST_F(DialogHostOnTheTestHomeserver, ASecondSubmitWhileBusyIsIgnored) {
  start_syncing();
  open(modal::CreateServer{});
  type("#modal-a", "Once");
  host->submit(find("form.dialog"));
  // Sent without a settle in between, so the test gives the loop no turn after the first submit.
  host->submit(find("form.dialog"));
  ASSERT_TRUE(run_until([&] { return !calls.empty(); }));
  // The wait ends at the first log entry; this gives a second one the chance to show before the
  // count. The room count on the server would reveal a duplicate that was never logged.
  settle();
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(server.joined_rooms("@alice:localhost").size(), 2u) << "one server with its general channel";
}

TEST_F(DialogHostOnTheTestHomeserver, OnlyTheOverlayAndTheCloseButtonsCloseAndAClosedDialogReportsNothingLater) {
  open(modal::NewDm{});
  click("form.dialog");
  host->keydown(find("#modal-a"), "Escape");
  settle();
  EXPECT_TRUE(calls.empty()) << "the sheet and Escape leave the dialog open";
  click(".dialog-close");
  // The log is not cleared between the two closings, so the overlay click below is expected to
  // bring it to two entries.
  EXPECT_EQ(calls, std::vector<std::string>{"close"});

  open(modal::NewDm{});
  click(".overlay");
  EXPECT_EQ(calls.size(), 2u);

  // A direct message with someone who does not exist fails at the server, after the dialog has gone.
  server.inject_fault({.path_prefix = "/_matrix/client/", .count = 20, .delay = 300ms});
  open(modal::NewDm{});
  type("#modal-a", "@nobody:localhost");
  host->submit(find("form.dialog"));
  // Replies are held back for 300 ms, which leaves time to see the busy button and to cancel
  // before the server answers.
  ASSERT_TRUE(run_until([&] { return text_of("button[type=submit]") == "Working…"; }));
  EXPECT_TRUE(host->attribute(find("button[type=submit]"), "disabled"));
  click(".dialog-actions .secondary");
  EXPECT_TRUE(has("#closed"));
  // The condition is never true, so this pumps for the full 3 s, long enough for ten delayed
  // replies one after another. The late failure arrives in that time and must neither reopen the
  // dialog nor draw an error.
  run_until([] { return false; }, 3s);
  server.clear_faults();
  EXPECT_TRUE(has("#closed"));
  EXPECT_FALSE(has(".form-error"));
}

TEST_F(DialogHostOnTheTestHomeserver, TheProfileDialogFollowsTheDeviceStateAndOpensTheOtherDialogs) {
  struct Case {
    DeviceVerificationState state;
    std::string tile, detail, sign_out_text;
  };
  // An unknown state reads like an approved device; only `unverified` brings the amber tile and
  // the warning about messages that can't be recovered.
  const std::vector<Case> cases = {
      {DeviceVerificationState::unknown, "you-tile green", "Protected automatically — nothing to set up",
       "Your chats stay on your other devices. To read them here again, sign in and approve this device."},
      {DeviceVerificationState::unverified, "you-tile amber", "This device isn't approved yet",
       "This device isn't approved yet. If you sign out, messages that could only be read here can't be recovered."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    open(modal::Security{}, c.state);
    EXPECT_EQ(class_of(".sec-link .you-tile"), c.tile);
    EXPECT_EQ(texts(".sec-link .sec-text span")[0], c.detail);
    click(".sec-link");
    ASSERT_TRUE(dialog.peek());
    // Opened from the profile, the protection dialog is not the welcome. The comparison covers the
    // whole modal value, so the flag is checked along with the kind.
    EXPECT_EQ(dialog.peek()->modal, Modal(modal::Protection{.welcome = false}));
    open(modal::SignOut{}, c.state);
    EXPECT_EQ(texts(".dialog p")[0], c.sign_out_text);
  }
  open(modal::Security{});
  click(".sec-link.danger");
  EXPECT_EQ(dialog.peek()->modal, Modal(modal::DeleteAccount{}));

  open(modal::SignOut{});
  submit("");
  // The dialog closes before it asks for the sign-out. Nothing earlier in this test adds to the
  // log, because moving from one dialog to another is not recorded.
  EXPECT_EQ(calls, (std::vector<std::string>{"close", "sign out"}));
}

TEST_F(DialogHostOnTheTestHomeserver, ThePictureChangeChecksTheFileAndTheExportWritesItsFile) {
  set_profile_dir(profile.path());
  open(modal::Security{});
  // An event without a "files" entry plays the chooser being cancelled.
  host->fire(find("input[type=file]"), "change", {});
  settle();
  EXPECT_FALSE(has(".form-error")) << "a cancelled chooser changes nothing";
  EXPECT_EQ(text_of("button.secondary-btn"), "Download");

  const auto text_file = profile.path() / "notes.txt";
  std::ofstream(text_file) << "not a picture";
  const auto picture = profile.path() / "me.png";
  // The length is given because these are raw bytes: the eight-byte PNG signature, then 64 zeros.
  // No picture can be decoded from that, so the upload is expected to succeed without decoding.
  std::ofstream(picture, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(64, '\0');
  auto pick = [&](const std::filesystem::path& file) {
    boost::json::object data;
    data["files"] =
        boost::json::array{boost::json::object{{"name", file.filename().string()}, {"path", file.string()}}};
    host->fire(find("input[type=file]"), "change", data);
    settle();
    // The second pick starts with the first one's error on screen. The wait is only meaningful
    // because the dialog drops that line during the settle above; a stale line would end it at
    // once.
    ASSERT_TRUE(run_until([&] { return has(".form-error") || has(".form-info"); }));
  };
  pick(text_file);
  EXPECT_EQ(error_line(), "choose an image file");
  EXPECT_EQ(text_of("label.file-btn"), "Change") << "the picture control is never disabled";
  // Compared as a difference, since the counter is global and need not start at zero. One changed
  // picture adds exactly one.
  const auto revision = avatar::AVATAR_REVISION.peek();
  pick(picture);
  EXPECT_EQ(info_line(), "Profile picture updated.") << error_line();
  EXPECT_EQ(avatar::AVATAR_REVISION.peek(), revision + 1);

  host->click(find("button.secondary-btn"));
  // Settling runs only what is ready, so the export is still under way and the busy label can be
  // seen.
  settle();
  EXPECT_EQ(text_of("button.secondary-btn"), "Preparing…");
  EXPECT_TRUE(host->attribute(find("button.secondary-btn"), "disabled"));
  // The notice about the picture has to be gone by now. If it were still drawn, the wait would end
  // at once and the check for "Saved to " would fail.
  ASSERT_TRUE(run_until([&] { return has(".form-info"); }));
  const std::string info = info_line();
  ASSERT_TRUE(info.starts_with("Saved to ")) << info;
  const std::filesystem::path written = info.substr(std::string("Saved to ").size());
  EXPECT_TRUE(std::filesystem::is_regular_file(written));
  // The path comes from the notice and may lie outside the temporary profile, so the test removes
  // the file itself.
  std::filesystem::remove(written);
}

TEST_F(DialogHostOnTheTestHomeserver, TheProtectionDialogFollowsDeviceRecoveryAndTheResetMarker) {
  struct Case {
    const char* name;
    DeviceVerificationState device;
    RecoveryState recovery;
    bool welcome, reset_marker;
    std::string title, row2, row3;
    bool row3_ok;
    std::string button, actions;
  };
  using D = DeviceVerificationState;
  using R = RecoveryState;
  // The device decides the title before the welcome does: the third row asks for approval although
  // `welcome` is set. The button follows recovery instead, "Got it" when the backup is enabled and
  // "Close" otherwise, even on an unapproved device.
  const std::vector<Case> cases = {
      {"unknown counts as approved", D::unknown, R::unknown, false, false, "You're protected", "This device is trusted",
       "Turning on…", false, "Close", "dialog-actions"},
      {"the welcome", D::verified, R::enabled, true, false, "Your chats are protected", "This device is trusted",
       "Your history is backed up encrypted, and unlocks by itself on your new devices.", true, "Got it",
       "dialog-actions"},
      {"unapproved with backup on, keys reset", D::unverified, R::enabled, true, true, "Approve this device",
       "This device isn't approved yet",
       "Your history is backed up encrypted, and unlocks by itself on your new devices.", true, "Got it",
       "dialog-actions close-only"},
      {"unapproved, recovery incomplete", D::unverified, R::incomplete, false, false, "Approve this device",
       "This device isn't approved yet", "Turns on once this device is approved.", false, "Close",
       "dialog-actions close-only"},
  };
  const auto marker = profile.path() / "identity-reset";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(marker);
    // Opening the stream creates an empty file; the marker counts by existing, not by its content.
    // It is put in place before the mount, so the first drawing already sees it.
    if (c.reset_marker) std::ofstream{marker};
    host.reset();
    // Mounted without ModalHost because the props built by this class carry no recovery state.
    mount(reactive::component(Protection, ProtectionProps{.session = *session,
                                                          .on_approve = [this] { calls.push_back("approve"); },
                                                          .welcome = c.welcome,
                                                          .device_state = c.device,
                                                          .recovery_state = c.recovery}));
    EXPECT_EQ(text_of(".protect-title"), c.title);
    auto titles = texts(".protect-item strong");
    // A reset adds one row, at index 3, and pushes the former fourth to the end. The assertion
    // comes before the indexing below, which needs at least four titles.
    ASSERT_EQ(titles.size(), c.reset_marker ? 5u : 4u);
    EXPECT_EQ(titles[1], c.row2);
    EXPECT_EQ(texts(".protect-item p")[2], c.row3);
    // Two checks are ok in every row, one more comes with a device that isn't unverified and one
    // with row 3. The welcome gives 2 + 1 + 1 = 4, the last row 2 + 0 + 0 = 2. The reset row adds
    // none.
    EXPECT_EQ(host->find_all(".protect-check.ok").size(), 2u + (c.device != D::unverified) + c.row3_ok);
    EXPECT_EQ(c.reset_marker, titles[3] == "New encryption keys");
    EXPECT_EQ(texts("button[type=submit]").back(), c.button);
    EXPECT_EQ(host->attribute(host->find_all("button[type=submit]").back(), "class"), "primary");
    EXPECT_EQ(host->attribute(host->find_all("div.dialog-actions").back(), "class"), c.actions);
    EXPECT_EQ(has(".protect-approve"), c.device == D::unverified);
  }
  // Relies on the last table row, which leaves an unapproved device drawn and no marker on disk.
  // Reordering the table would break this click or the creation of the folder below.
  click(".protect-approve button");
  EXPECT_EQ(calls, std::vector<std::string>{"approve"});
  EXPECT_FALSE(identity_reset_marker_exists(profile.path()));
  std::filesystem::create_directory(marker);
  EXPECT_TRUE(identity_reset_marker_exists(profile.path())) << "a folder of that name counts too";
}

TEST_F(DialogHostOnTheTestHomeserver, AnotherDeviceIsSignedOutWithThePasswordOnly) {
  // The second sign-in gets a profile folder of its own, so the two clients do not share a store.
  Session phone = sign_in(io, server, profile.path() / "phone", "alice", "alice-password");
  const std::string phone_id = phone.client.session()->device_id;
  open(modal::Protection{});
  // The list comes from the server after the dialog is drawn, so it has to be waited for.
  ASSERT_TRUE(run_until([&] { return has(".protect-devices"); }));
  EXPECT_EQ(text_of(".protect-devices-title"), "Your devices · 2");
  EXPECT_EQ(texts(".protect-badge"), (std::vector<std::string>{"This device", "Not approved"}));
  EXPECT_EQ(host->find_all(".protect-device-out").size(), 1u) << "this device offers no sign-out";

  click(".protect-device-out");
  EXPECT_TRUE(host->attribute(find(".protect-device-confirm .danger-fill"), "disabled")) << "no password yet";
  host->keydown(find(".protect-device-confirm input"), "Enter");
  settle();
  EXPECT_FALSE(has(".protect-device-confirm .form-error")) << "an empty password sends nothing";

  type(".protect-device-confirm input", "wrong");
  // Lets the typed text reach the dialog before the key event, whose handler needs the password.
  settle();
  host->keydown(find(".protect-device-confirm input"), "a");
  settle();
  EXPECT_FALSE(has(".protect-device-confirm .form-error")) << "only Enter confirms";
  host->keydown(find(".protect-device-confirm input"), "Enter");
  settle();
  ASSERT_TRUE(run_until([&] { return has(".protect-device-confirm .form-error"); }));
  EXPECT_EQ(text_of(".protect-device-confirm .form-error"), "The password is not correct.");
  EXPECT_EQ(host->attribute(find(".protect-device-confirm input"), "value"), "wrong") << "kept to correct it";
  EXPECT_EQ(host->attribute(find(".protect-device-confirm input"), "form"), "protect-device-no-form")
      << "Enter in the field never submits the dialog around it";

  click(".protect-device-confirm .secondary");
  EXPECT_FALSE(has(".protect-device-confirm"));
  click(".protect-device-out");
  EXPECT_EQ(host->attribute(find(".protect-device-confirm input"), "value"), "") << "Cancel let go of the password";

  type(".protect-device-confirm input", "alice-password");
  settle();
  click(".protect-device-confirm .danger-fill");
  // With the phone gone, one device is left of two and the whole list disappears, which serves
  // here as the sign of success. The server's own list is checked afterwards.
  ASSERT_TRUE(run_until([&] { return !has(".protect-devices"); }));
  auto devices = server.devices("@alice:localhost");
  EXPECT_EQ(std::count(devices.begin(), devices.end(), phone_id), 0);
  EXPECT_EQ(host->find_all(".protect-device").size(), 0u) << "a list of this device alone is not drawn";
}

TEST_F(DialogHostOnTheTestHomeserver, AccountDeletionNeedsTheWordAndThePasswordAndThenRunsToItsEnd) {
  open(modal::DeleteAccount{});
  EXPECT_FALSE(has("[autofocus]"));
  // The password is right here and only the word is wrong: the comparison is case-sensitive.
  submit("alice-password", "delete");
  EXPECT_EQ(error_line(), "Type DELETE to confirm.");
  // Now the word passes, blanks around it included, and the error is about the password. Each
  // refusal thus has a single cause.
  submit("wrong", " DELETE ");
  EXPECT_EQ(error_line(), "the password is not correct");
  EXPECT_TRUE(calls.empty());
  ASSERT_TRUE(server.login("@alice:localhost")) << "the account is still there";

  // Seeds what a used profile may hold: two marker files, which must go, and an exports folder,
  // which must stay.
  std::ofstream(profile.path() / "seen-protection-intro");
  std::ofstream(profile.path() / "identity-reset");
  std::filesystem::create_directories(profile.path() / "exports");
  type("#modal-a", "alice-password");
  type("#modal-b", "DELETE");
  // The helper submit() is not used because it waits for the action to end, and the dialog has to
  // be closed while the deletion is still running.
  host->submit(find("form.dialog"));
  settle();
  // Closing the dialog once the request is out does not stop the deletion.
  click(".dialog-close");
  ASSERT_TRUE(run_until([&] { return calls.size() == 2; }, 60s));
  EXPECT_EQ(calls, (std::vector<std::string>{"close", "account deleted"}));
  // The handler runs before the files are gone, so both removals are waited for. Listing the
  // folder right after the log entry would race with them.
  ASSERT_TRUE(run_until([&] { return !std::filesystem::exists(profile.path() / "store"); }, 60s));
  ASSERT_TRUE(run_until([&] { return !std::filesystem::exists(profile.path() / "identity-reset"); }, 10s));
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(profile.path()))
    left.insert(entry.path().filename().string());
  // The whole listing is compared, so any other leftover in the profile fails the test too.
  EXPECT_EQ(left, std::set<std::string>{"exports"});
}

}  // namespace
}  // namespace zirk::app::modals::testing
