/*
 * Draws the account's dialogs: the profile, the confirmation of account deletion, and signing out.
 * account_dialog_body picks one by the kind of the host's modal. The picture and download controls
 * start coroutines through start_modal_action; these hand the slow work to the workers, report
 * success through the host's info signal and give a failure back as their status. The deletion and
 * sign-out dialogs only draw fields and buttons; nothing here reads what is typed into them.
 */
#include <filesystem>
#include <memory>

#include "app/avatar/avatar.hpp"
#include "app/avatar/icon.hpp"
#include "app/i18n/translate.hpp"
#include "app/main/profile.hpp"
#include "app/native.hpp"
#include "app/workspace/on_workers.hpp"
#include "base/try.hpp"
#include "core/export/export.hpp"
#include "core/profile/profile.hpp"
#include "host_context.hpp"

namespace zirk::app::modals {

namespace {

using avatar::icon;
using avatar::IconKind;
using reactive::el;
using reactive::Event;
using reactive::Node;
using reactive::text;

// Session, path and signal are taken by value, because the coroutine goes on after the click
// handler that started it has returned.
boost::asio::awaitable<Status> update_profile_picture_task(Session session, std::filesystem::path file,
                                                           reactive::Signal<std::optional<std::string>> info) {
  auto change = core::profile::set_avatar(std::move(session), std::move(file));
  // A failed upload returns here, so neither the revision nor the notice below changes.
  ZIRK_CO_TRY_STATUS(co_await workspace::on_workers(std::move(change), "avatar task failed"));
  // The user id that serves as the avatar's key is the same before and after an upload, so the
  // change is signalled through this shared counter.
  avatar::AVATAR_REVISION.update([](std::uint32_t& revision) { ++revision; });
  info.set(i18n::tr_string("Profile picture updated."));
  co_return Status{};
}

boost::asio::awaitable<Status> export_data_task(Session session, reactive::Signal<std::optional<std::string>> info) {
  auto export_data = core::exports::export_account_data(std::move(session), exports_dir());
  // On success this yields the path of the written file; on failure the coroutine ends here, with
  // no notice and nothing revealed.
  ZIRK_CO_TRY(auto path, co_await workspace::on_workers(std::move(export_data), "export task failed"));
  info.set(i18n::tr("Saved to {}", {path.string()}));
  // Comes after the notice because it is an extra: the empty callback ignores its outcome, and the
  // path is on screen either way.
  reveal_in_explorer(path, [](bool) {});
  co_return Status{};
}

// A picked file starts an upload, even beside one still running; a cancelled chooser changes nothing.
void change_profile_picture(const HostContext& host, const Event& event) {
  if (event.files.empty()) return;
  // The file input has no "multiple" attribute, so the first file is the whole choice.
  start_modal_action(host, update_profile_picture_task(host.session, event.files.front().path, host.state.info));
}

// Does not check for an export that is still running; the disabled state of the button is what
// holds back a second click.
void download_my_data(const HostContext& host) {
  start_modal_action(host, export_data_task(host.session, host.state.info));
}

// Translates the text itself, so callers pass the English wording; a string translated beforehand
// would be looked up a second time.
Node muted_small(std::string_view english) {
  return el("span").attr("class", "muted small").child(text(i18n::tr_string(english)));
}

Node sec_text(std::string_view title, std::string_view detail) {
  return el("div")
      .attr("class", "sec-text")
      .child(el("strong").child(text(i18n::tr_string(title))))
      .child(muted_small(detail));
}

// Drawn in the host's form, where a button without a type would submit. The controls inside the
// groups therefore carry type "button", and only "Close" submits. The file input sits inside its
// label, so a click on "Change" opens the chooser.
Node profile_dialog(const HostContext& host) {
  auto signed_in = host.session.client.session();
  // Only this one state turns the tile amber and changes the text beside it; unknown is drawn like
  // a verified device.
  const bool unverified = host.props.device_state == DeviceVerificationState::unverified;
  // The flag belongs to the whole dialog, not to the export alone. It disables the download button
  // and turns its label into "Preparing…"; the picture input ignores it.
  const bool busy = host.state.busy();
  auto open = host.props.on_open_dialog;
  return reactive::fragment({
      el("h2").child(text(i18n::tr_string("Profile"))),
      el("div")
          .attr("class", "sec-group")
          .child(el("div")
                     .attr("class", "sec-row")
                     .child(avatar::avatar({.key = signed_in ? signed_in->user_id : std::string(),
                                            .picture = host.own_avatar,
                                            .class_name = "md",
                                            .name = {}}))
                     .child(sec_text("Profile picture", "Without one, Zirk shows a generated picture."))
                     .child(el("label")
                                .attr("class", "secondary-btn file-btn tinted")
                                .child(el("input")
                                           .attr("type", "file")
                                           .attr("accept", "image/*")
                                           .attr("class", "file-input")
                                           .on("change", [host](const Event& e) { change_profile_picture(host, e); }))
                                .child(text(i18n::tr_string("Change"))))),
      el("div")
          .attr("class", "sec-group")
          .child(
              el("button")
                  .attr("type", "button")
                  .attr("class", "sec-row sec-link")
                  .on("click", [open](const Event&) { open(workspace::modal::Protection{.welcome = false}); })
                  .child(el("span")
                             .attr("class", unverified ? "you-tile amber" : "you-tile green")
                             .child(icon(unverified ? IconKind::ShieldAlert : IconKind::ShieldCheck)))
                  .child(sec_text("Privacy & encryption", unverified ? "This device isn't approved yet"
                                                                     : "Protected automatically — nothing to set up"))
                  .child(icon(IconKind::RightChevron)))
          .child(
              el("div")
                  .attr("class", "sec-row")
                  .child(el("span").attr("class", "you-tile blue").child(icon(IconKind::Download)))
                  .child(sec_text("Download my data",
                                  "Your profile, devices, rooms and the messages this device can read, in one file."))
                  .child(el("button")
                             .attr("type", "button")
                             .attr("class", "secondary-btn tinted")
                             .flag("disabled", busy)
                             .on("click", [host](const Event&) { download_my_data(host); })
                             .child(text(i18n::tr_string(busy ? "Preparing…" : "Download"))))),
      el("div")
          .attr("class", "sec-group")
          .child(el("button")
                     .attr("type", "button")
                     .attr("class", "sec-row sec-link danger")
                     .on("click", [open](const Event&) { open(workspace::modal::DeleteAccount{}); })
                     .child(el("span").attr("class", "you-tile red").child(icon(IconKind::Trash)))
                     .child(sec_text("Delete account", "Permanently remove your account and its data."))
                     .child(icon(IconKind::RightChevron))),
      el("div")
          .attr("class", "dialog-actions close-only")
          .child(el("button").attr("class", "primary").attr("type", "submit").child(text(i18n::tr_string("Close")))),
  });
}

// The second field's placeholder is the translation of "DELETE", the same lookup that
// delete_account_action compares the input with, so the user sees the word that is expected. If
// either lookup key changed alone, the dialog would ask for one word and accept another.
Node delete_account_dialog(const HostContext& host) {
  auto para = [](std::string_view english) { return el("p").child(text(i18n::tr_string(english))); };
  return reactive::fragment({
      el("div").attr("class", "dialog-hero warn").child(icon(IconKind::Trash)),
      el("h2").child(text(i18n::tr_string("Delete your account?"))),
      para("This can't be undone. Your account is closed, you leave every server and conversation, and the server "
           "erases what it stores about you. Messages you sent stay encrypted in other people's chats, shown as from "
           "a deleted account."),
      para("Download your data first if you want a copy."),
      el("label").attr("for", "modal-a").child(text(i18n::tr_string("Password"))),
      el("input")
          .attr("id", "modal-a")
          .attr("name", "a")
          .attr("type", "password")
          .attr("autocomplete", "current-password")
          .attr("placeholder", i18n::tr_string("Your password")),
      el("label").attr("for", "modal-b").child(text(i18n::tr_string("Type DELETE to confirm"))),
      el("input")
          .attr("id", "modal-b")
          .attr("name", "b")
          .attr("autocapitalize", "characters")
          .attr("autocomplete", "off")
          .attr("spellcheck", "false")
          .attr("placeholder", i18n::tr_string("DELETE")),
      actions(host, "Delete account", true),
  });
}

// The text about lost messages appears only for the state unverified; every other state, unknown
// included, gets the one about the user's other devices.
Node sign_out_dialog(const HostContext& host) {
  const bool unverified = host.props.device_state == DeviceVerificationState::unverified;
  return reactive::fragment({
      el("div").attr("class", "dialog-hero danger").child(icon(IconKind::LogOut)),
      el("h2").child(text(i18n::tr_string("Sign out of Zirk?"))),
      el("p").child(text(i18n::tr_string(
          unverified ? "This device isn't approved yet. If you sign out, messages that could only be read here can't "
                       "be recovered."
                     : "Your chats stay on your other devices. To read them here again, sign in and approve this "
                       "device."))),
      actions(host, "Sign out", true),
  });
}

}  // namespace

// The last case is a fallback, not a check: a modal other than Security and DeleteAccount draws
// the sign-out dialog, so callers must pass in only the account's modals. Security is the one that
// shows the profile.
Node account_dialog_body(const HostContext& host) {
  if (std::holds_alternative<workspace::modal::Security>(host.modal)) return profile_dialog(host);
  if (std::holds_alternative<workspace::modal::DeleteAccount>(host.modal)) return delete_account_dialog(host);
  return sign_out_dialog(host);
}

}  // namespace zirk::app::modals
