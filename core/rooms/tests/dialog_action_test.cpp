/*
 * Runs the dialogs' actions through run_modal_action and checks what they tell the window. A
 * recording host turns its callbacks into lines of text in one list, so a comparison covers both
 * which callbacks fired and in what order. The host translates into Italian, which shows where an
 * action uses translated text. The tests go from dialogs that need no request, through the room
 * dialogs in one continuing story, to the deletion of an account.
 */
#include "core/rooms/dialog_action.hpp"
#include "core/rooms/rooms.hpp"
#include "core/session/lifecycle.hpp"
#include "rooms_fixture.hpp"

namespace zirk::core::rooms {
namespace {

// What the dialog host saw, in order; the interface here is Italian.
struct RecordingHost {
  std::vector<std::string> calls;

  // The callbacks capture this, so the recorder has to outlive every host it hands out. As a
  // fixture member it lives for the whole test.
  DialogHost host() {
    return DialogHost{
        .on_navigate =
            [this](std::optional<std::string> space, std::optional<std::string> room) {
              // A dash stands for an absent ID, so "navigate - -" means neither a space nor a
              // room.
              calls.push_back("navigate " + space.value_or("-") + " " + room.value_or("-"));
            },
        .set_info = [this](std::string text) { calls.push_back("info " + text); },
        .run_script = [this](std::string script) { calls.push_back("script " + script); },
        .on_account_deleted = [this] { calls.push_back("account deleted"); },
        .on_close = [this] { calls.push_back("close"); },
        .on_sign_out = [this] { calls.push_back("sign out"); },
        .stop_sync = {},
        .tr =
            [](std::string_view text, std::vector<std::string> args) {
              static const std::map<std::string_view, std::string> italian = {
                  {"DELETE", "ELIMINA"},
                  {"Type DELETE to confirm.", "Scrivi ELIMINA per confermare."},
                  {"Invitation sent to {}.", "Invito inviato a {}."},
              };
              // Text without an entry comes back unchanged, which is why errors outside this small
              // table are expected in English.
              std::string out = italian.contains(text) ? italian.at(text) : std::string(text);
              // Each argument fills the first placeholder still open: "Invito inviato a {}." with
              // "bob" becomes "Invito inviato a bob." An argument without a placeholder would make
              // replace throw.
              for (const auto& arg : args)
                out.replace(out.find("{}"), 2, arg);
              return out;
            },
    };
  }
};

class DialogAction : public RoomsTest {
 protected:
  DialogAction() { unsetenv("ZIRK_PASSPHRASE_STORE"); }

  // Runs the dialog's action; the error's text, or empty on success.
  std::string act(session::Session session, DialogTarget dialog, std::string a, std::string b) {
    // The two strings are the contents of the dialog's fields. Their meaning depends on the kind:
    // a name and a topic for a channel, the password and the confirmation word for a deletion.
    auto status = run(
        run_modal_action(store, std::move(session), std::move(dialog), std::move(a), std::move(b), recorder.host()));
    return status ? std::string() : status.error().chain_text();
  }

  platform::CredentialStore& store = platform::secret_service();
  RecordingHost recorder;
};

TEST_F(DialogAction, DialogsWithoutAnOperationOnlyCloseAndAWrongConfirmationWordSendsNothing) {
  session::Session alice = session_of(login("alice"));
  struct Case {
    std::string name;
    DialogKind kind;
    std::string b;
    std::string error;
    std::vector<std::string> calls;
  };
  // The confirmation word is compared with its translation and in exact case, so both "elimina"
  // and the English "DELETE" are refused. The empty call list shows that the dialog then stays
  // open.
  const std::vector<Case> cases = {
      {"security", DialogKind::security, "", "", {"close"}},
      {"protection", DialogKind::protection, "", "", {"close"}},
      {"sign out closes first", DialogKind::sign_out, "", "", {"close", "sign out"}},
      {"word in lower case", DialogKind::delete_account, "elimina", "Scrivi ELIMINA per confermare.", {}},
      {"English word in Italian", DialogKind::delete_account, "DELETE", "Scrivi ELIMINA per confermare.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.calls.clear();
    const std::size_t before = server.requests_served();
    EXPECT_EQ(act(alice, {.kind = c.kind}, "alice-password", c.b), c.error);
    EXPECT_EQ(recorder.calls, c.calls);
    // The password passed along is the right one, so an unchanged count proves that the word is
    // checked before anything is sent.
    EXPECT_EQ(server.requests_served(), before);
  }
}

TEST_F(DialogAction, EachRoomDialogReportsWhatItMadeOrLeft) {
  Client alice_client = login("alice");
  session::Session alice = session_of(alice_client);
  // Creating a server waits until a sync brings the new space, and that wait does not sync by
  // itself. Without this background loop the first action below would not return.
  BackgroundSync syncing(alice_client);

  ASSERT_EQ(act(alice, {.kind = DialogKind::create_server}, "Hub", ""), "");
  ASSERT_EQ(recorder.calls.size(), 1u);
  ASSERT_TRUE(recorder.calls[0].starts_with("navigate !") && recorder.calls[0].ends_with(" -")) << recorder.calls[0];
  // Cuts the ID out of "navigate <id> -": 9 characters go in front and 2 behind, hence the size
  // less 11.
  const std::string space_id = recorder.calls[0].substr(9, recorder.calls[0].size() - 11);

  recorder.calls.clear();
  // The topic is three spaces, which must count as none. The check for a null topic event below
  // depends on it.
  ASSERT_EQ(act(alice, {.kind = DialogKind::create_channel, .space_id = space_id}, "News", "   "), "");
  ASSERT_EQ(recorder.calls.size(), 1u);
  const std::string channel_id = recorder.calls[0].substr(recorder.calls[0].rfind(' ') + 1);
  EXPECT_EQ(recorder.calls[0], "navigate " + space_id + " " + channel_id);
  EXPECT_TRUE(state(channel_id, "m.room.topic").is_null());

  recorder.calls.clear();
  // The message repeats the trimmed input "bob" and not the full ID, and the script then empties
  // the field for the next invitation.
  ASSERT_EQ(act(alice, {.kind = DialogKind::invite, .room_id = channel_id}, " bob ", ""), "");
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"info Invito inviato a bob.",
                                                      "script document.getElementById('modal-a').value = ''"}));
  EXPECT_EQ(membership(channel_id, "@bob:localhost"), "invite");

  recorder.calls.clear();
  // A failed invitation records no call, so the typed name is not cleared. It also leaves the list
  // empty for the direct message that follows.
  EXPECT_EQ(act(alice, {.kind = DialogKind::invite, .room_id = channel_id}, "nobody", ""),
            "@nobody:localhost doesn't exist on this server");
  EXPECT_TRUE(recorder.calls.empty());

  ASSERT_EQ(act(alice, {.kind = DialogKind::new_dm}, "carol", ""), "");
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_TRUE(recorder.calls[0].starts_with("navigate - !")) << recorder.calls[0];

  recorder.calls.clear();
  // Leaving a server leaves the space alone. The channel made inside it keeps its membership, as
  // the last check shows.
  ASSERT_EQ(act(alice, {.kind = DialogKind::leave_server, .space_id = space_id}, "", ""), "");
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"navigate - -"});
  EXPECT_EQ(membership(space_id, "@alice:localhost"), "leave");
  EXPECT_EQ(membership(channel_id, "@alice:localhost"), "join");
}

TEST_F(DialogAction, DeletingTheAccountWithTheTrimmedWordEndsInTheAccountDeletedCallback) {
  testing::TempDir profile("zirk-rooms-dialog-profile");
  auto session = run(session::login(store, profile.path(), server.base_url(), "alice", "alice-password", false));
  ASSERT_TRUE(session) << session.error().chain_text();
  // Surrounding white space around the word is ignored, here two spaces and a tab, while its case
  // still has to match.
  EXPECT_EQ(act(std::move(*session), {.kind = DialogKind::delete_account}, "alice-password", "  ELIMINA\t"), "");
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"account deleted"});
  EXPECT_FALSE(std::filesystem::exists(profile.path() / "store"));
}

}  // namespace
}  // namespace zirk::core::rooms
