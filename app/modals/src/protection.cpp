/*
 * Builds the body of the protection dialog: a headline, a checklist and the list of the account's
 * devices with a password-confirmed sign-out. The wording follows from the device state, the
 * recovery state and a marker file in the profile. The device rows share one set of signals, so
 * one confirmation is open at a time. Confirming spawns a task; on success it raises a counter
 * that the device resource reads, which loads the list again, and on failure it leaves the
 * confirmation open with an error.
 */
#include "app/modals/protection.hpp"

#include <system_error>
#include <vector>

#include "app/avatar/icon.hpp"
#include "app/i18n/dates.hpp"
#include "app/i18n/translate.hpp"
#include "app/workspace/on_workers.hpp"
#include "core/devices/devices.hpp"
#include "core/session/lifecycle.hpp"

namespace zirk::app::modals {

namespace {

using avatar::icon;
using avatar::IconKind;
using core::devices::DeviceInfo;
using reactive::el;
using reactive::Event;
using reactive::Node;
using reactive::Signal;
using reactive::text;

using workspace::Session;
using DeviceList = std::optional<std::vector<DeviceInfo>>;

// The fallback is an empty list, which device_section treats like a list still loading: the whole
// section stays hidden and no error is shown.
boost::asio::awaitable<DeviceList> load_own_devices(Session session) {
  auto list = core::devices::list_devices(std::move(session));
  co_return co_await workspace::on_workers_or(std::move(list), std::vector<DeviceInfo>());
}

// The section's state, shared by its handlers and its sign-out task.
struct DeviceSection {
  Session session;
  // Only a change of this counter matters, not its value: the device resource reads it and so runs
  // again.
  Signal<std::uint32_t> refresh;
  // The id of the device whose confirmation is open, or nothing when none is.
  Signal<std::optional<std::string>> confirming;
  // One password for all rows. It is emptied when a confirmation is opened or cancelled and after
  // a successful sign-out, but kept after a failure so that the user can correct it.
  Signal<std::string> password;
  Signal<std::optional<std::string>> error;
  // True from the confirmation until the task has ended; it blocks a second sign-out, for
  // whichever device.
  Signal<bool> busy;
  reactive::Spawner spawner;
};

// Only the top-level phrase is shown: the server's own words for a failed second request, or what failed.
std::string sign_out_message(const Error& error) {
  const std::string& top = error.chain().front();
  // The match is case-sensitive and finds the word anywhere in the phrase: "Invalid password"
  // becomes the translated sentence, while a phrase without "password" is returned as it is,
  // untranslated.
  if (top.find("password") != std::string::npos) return i18n::tr_string("The password is not correct.");
  return top;
}

// All parameters are taken by value, since the task runs on after the click or key handler that
// started it has returned.
boost::asio::awaitable<void> sign_out_device_task(DeviceSection section, std::string device_id, std::string password) {
  auto sign_out = core::devices::sign_out_device(section.session, std::move(device_id), std::move(password));
  auto done = co_await workspace::on_workers(std::move(sign_out), "sign-out task failed");
  if (done) {
    // Closing the confirmation and dropping the password come with the reload: the counter going
    // from 0 to 1, say, makes the resource fetch a list in which the sign-out can show.
    section.confirming.set(std::nullopt);
    section.password.set(std::string());
    section.refresh.set(section.refresh.peek() + 1);
  } else {
    // The confirmation stays open, because its form is where the error line is drawn.
    section.error.set(sign_out_message(done.error()));
  }
  // Reached on both outcomes, after the other signals are set, so the button comes back only once
  // the result is in place.
  section.busy.set(false);
}

void confirm_device_sign_out(const DeviceSection& section, const std::string& device_id) {
  // The disabled button alone isn't enough: Enter in the password field calls this as well, so an
  // empty password and a running sign-out are checked here too.
  if (section.password.peek().empty() || section.busy.peek()) return;
  section.busy.set(true);
  section.error.set(std::nullopt);
  // The password is copied out of the signal, so typing or cancelling afterwards doesn't alter the
  // request under way.
  section.spawner.spawn(sign_out_device_task(section, device_id, section.password.peek()));
}

// Gives a fragment with the device's row and, when its confirmation is open, the password form as
// a second root. It reads the section's signals while rendering, so opening, typing and failing
// all redraw it.
Node render_device_row(const DeviceSection& section, const DeviceInfo& device) {
  auto info = el("div")
                  .attr("class", "protect-device-text")
                  .child(el("span")
                             .attr("class", "protect-device-name")
                             .child(text(device.display_name.value_or(i18n::tr_string("Device")))));
  // The time is left out for this device, which is in use now, and for a device without a recorded
  // time.
  if (!device.this_device && device.last_seen_ms) {
    std::move(info).child(
        el("span")
            .attr("class", "protect-device-seen")
            .child(text(
                i18n::tr("Last active {}", {i18n::short_day_label(static_cast<std::int64_t>(*device.last_seen_ms))}))));
  }
  auto row = el("div")
                 .attr("class", "protect-device")
                 .child(device.trusted ? icon(IconKind::ShieldCheck, "ok") : icon(IconKind::ShieldAlert, "warn"))
                 .child(std::move(info));
  // This device gets a badge and no sign-out button, so the list can't end the session it is shown
  // in. The "Not approved" badge also belongs to the other devices alone; here the shield icon
  // carries that state.
  if (device.this_device) {
    std::move(row).child(el("span").attr("class", "protect-badge").child(text(i18n::tr_string("This device"))));
  } else {
    if (!device.trusted) {
      std::move(row).child(el("span").attr("class", "protect-badge warn").child(text(i18n::tr_string("Not approved"))));
    }
    std::move(row).child(el("button")
                             .attr("type", "button")
                             .attr("class", "protect-device-out")
                             .on("click",
                                 [section, id = device.device_id](const Event&) {
                                   // The password and the error are shared by the rows, so both
                                   // are cleared when a row opens its confirmation. Otherwise text
                                   // typed for one device would appear under another.
                                   section.confirming.set(id);
                                   section.password.set(std::string());
                                   section.error.set(std::nullopt);
                                 })
                             .child(text(i18n::tr_string("Sign out"))));
  }
  std::vector<Node> roots{std::move(row).key(device.device_id)};
  // An empty optional equals no id, so with no confirmation open each row returns here.
  if (section.confirming() != device.device_id) return reactive::fragment(std::move(roots));

  const std::string& password = section.password();
  const bool busy = section.busy();
  // One closure for both the Enter key and the button, so the two take the same path and the same
  // checks.
  auto confirm = [section, id = device.device_id] { confirm_device_sign_out(section, id); };
  // The field belongs to no form (its form attribute names none), so that Enter in it never submits, and so closes,
  // the dialog around it; the key-down handler confirms instead.
  auto form = el("div")
                  .attr("class", "protect-device-confirm")
                  .child(el("p")
                             .attr("class", "muted small")
                             .child(text(i18n::tr_string("Enter your password to sign this device out."))))
                  .child(el("input")
                             .attr("type", "password")
                             .attr("form", "protect-device-no-form")
                             .attr("autocomplete", "current-password")
                             .attr("placeholder", i18n::tr_string("Your password"))
                             .flag("autofocus", true)
                             .attr("value", password)
                             .on("keydown",
                                 [confirm](const Event& e) {
                                   if (e.key == "Enter") confirm();
                                 })
                             .on("input", [section](const Event& e) { section.password.set(e.value); }));
  if (const auto& error = section.error()) {
    std::move(form).child(el("p").attr("class", "form-error").child(text(*error)));
  }
  // The button is disabled under the same two conditions that confirm_device_sign_out checks,
  // which shows the user in advance that a click would do nothing.
  std::move(form).child(el("div")
                            .attr("class", "dialog-actions protect-device-actions")
                            .child(el("button")
                                       .attr("type", "button")
                                       .attr("class", "secondary")
                                       .on("click",
                                           [section](const Event&) {
                                             // The typed password goes with the confirmation: nothing keeps it once it
                                             // is closed.
                                             section.confirming.set(std::nullopt);
                                             section.password.set(std::string());
                                           })
                                       .child(text(i18n::tr_string("Cancel"))))
                            .child(el("button")
                                       .attr("type", "button")
                                       .attr("class", "danger-fill")
                                       .flag("disabled", busy || password.empty())
                                       .on("click", [confirm](const Event&) { confirm(); })
                                       .child(text(i18n::tr_string("Sign out of this device")))));
  // The suffix keeps the two sibling keys apart: a device "ABC" has the row "ABC" and the form
  // "ABC-out".
  roots.push_back(std::move(form).key(device.device_id + "-out"));
  return reactive::fragment(std::move(roots));
}

Node device_section(const DeviceSection& section, const DeviceList& devices) {
  // Covers three cases at once: still loading, the fallback after a load without a result, and an
  // account without devices.
  if (!devices || devices->empty()) return Node();
  std::vector<Node> rows;
  bool others = false;
  for (const auto& device : *devices) {
    // Stays false when the list holds nothing but this device. The title then counts 1, and the
    // hint about signing out elsewhere is left out, as there is no other device to sign out.
    others |= !device.this_device;
    rows.push_back(render_device_row(section, device).key(device.device_id));
  }
  auto out =
      el("div")
          .attr("class", "protect-devices")
          .child(el("div")
                     .attr("class", "protect-devices-title")
                     .child(text(i18n::tr_string("Your devices")))
                     .child(el("span").attr("class", "muted").child(text(" · " + std::to_string(devices->size())))))
          .children(std::move(rows));
  if (others) {
    std::move(out).child(
        el("p")
            .attr("class", "muted small")
            .child(text(i18n::tr_string(
                "Each device has its own keys. Signed in somewhere you don't recognise? Sign it out here."))));
  }
  return out;
}

// Callers pass the English source texts; both are translated here, and ProtectItem prints what it
// gets unchanged.
Node protect_item(std::string_view title, std::string_view detail, bool ok) {
  return reactive::component(
      ProtectItem, ProtectItemProps{.title = i18n::tr_string(title), .text = i18n::tr_string(detail), .ok = ok});
}

}  // namespace

// Uses the overload that reports through an error code, so a profile that can't be read doesn't
// throw while the dialog renders; it counts as having no marker. The left side of && is evaluated
// first, so `error` is already filled when it is tested.
bool identity_reset_marker_exists(const std::filesystem::path& profile) {
  std::error_code error;
  return std::filesystem::exists(profile / core::session::identity_reset_marker, error) && !error;
}

// An item that isn't ok gets a clock, not a failure sign: it is something pending or worth
// knowing, such as a backup not yet on or newly created keys.
Node ProtectItem(reactive::Scope&, const ProtectItemProps& props) {
  return el("li")
      .attr("class", "protect-item")
      .child(el("span")
                 .attr("class", props.ok ? "protect-check ok" : "protect-check pending")
                 .child(icon(props.ok ? IconKind::Check : IconKind::Clock)))
      .child(el("div").child(el("strong").child(text(props.title))).child(el("p").child(text(props.text))));
}

Node Protection(reactive::Scope& scope, const ProtectionProps& props) {
  // Checked anew on each render and not kept in a signal, so a marker that appears or goes is
  // noticed at the next render.
  const bool keys_reset = identity_reset_marker_exists(props.session.profile_path);
  // The device section's hooks, in their fixed order.
  auto refresh = scope.use_signal([] { return std::uint32_t{0}; });
  auto session = props.session;
  // Reading the counter inside the resource is what ties the two together. The value is thrown
  // away, but without the read a sign-out would leave the old list on screen.
  auto devices = scope.use_resource([refresh, session] {
    (void)refresh();
    return load_own_devices(session);
  });
  // The initialisers in braces run in the order written, so the hooks for confirming, password,
  // error and busy are called in the same order on each render. Designated initialisers must
  // follow the order of the members, so moving a member also moves its hook.
  DeviceSection section{
      .session = props.session,
      .refresh = refresh,
      .confirming = scope.use_signal([] { return std::optional<std::string>(); }),
      .password = scope.use_signal([] { return std::string(); }),
      .error = scope.use_signal([] { return std::optional<std::string>(); }),
      .busy = scope.use_signal([] { return false; }),
      .spawner = scope.spawner(),
  };

  // These two flags choose the texts below. Only the exact state `unverified` asks for approval;
  // the other states get the protected wording.
  const bool unapproved = props.device_state == workspace::DeviceVerificationState::unverified;
  const bool backup_on = props.recovery_state == workspace::RecoveryState::enabled;

  Node hero;
  if (unapproved) {
    auto approve = props.on_approve;
    hero = reactive::fragment({
        el("div").attr("class", "dialog-hero warn protect-hero").child(icon(IconKind::ShieldAlert)),
        el("h2").attr("class", "protect-title").child(text(i18n::tr_string("Approve this device"))),
        el("p")
            .attr("class", "protect-lead")
            .child(text(i18n::tr_string("New messages are already protected. To read your earlier ones here, approve "
                                        "this device from one where you're already signed in."))),
        el("div")
            .attr("class", "dialog-actions protect-approve")
            .child(el("button")
                       .attr("type", "button")
                       .attr("class", "primary")
                       .on("click", [approve](const Event&) { approve(); })
                       .child(text(i18n::tr_string("Approve now")))),
    });
  } else {
    hero = reactive::fragment({
        el("div").attr("class", "dialog-hero ok protect-hero").child(icon(IconKind::ShieldCheck)),
        el("h2")
            .attr("class", "protect-title")
            .child(text(i18n::tr_string(props.welcome ? "Your chats are protected" : "You're protected"))),
        el("p")
            .attr("class", "protect-lead")
            .child(text(i18n::tr_string("Zirk encrypts everything for you, automatically. There's nothing to set up "
                                        "and nothing to remember."))),
    });
  }

  // Enabled wins over the device state, so an unapproved device with a running backup is told that
  // it is on. Not enabled and unapproved gives "Turns on once this device is approved."; not
  // enabled otherwise gives "Turning on…".
  std::string_view backup_text = backup_on
                                     ? "Your history is backed up encrypted, and unlocks by itself on your new devices."
                                 : unapproved ? "Turns on once this device is approved."
                                              : "Turning on…";
  auto list = el("ul")
                  .attr("class", "protect-list")
                  .child(protect_item("End-to-end encrypted",
                                      "Messages, files and calls are locked on your device and unlocked only on the "
                                      "devices of the people you talk to. Not even Zirk's servers can read them.",
                                      true))
                  .child(unapproved ? protect_item("This device isn't approved yet",
                                                   "Confirm this device from one you're already signed in on.", false)
                                    : protect_item("This device is trusted",
                                                   "It's linked to your account with its own keys.", true))
                  .child(protect_item("Encrypted backup", backup_text, backup_on))
                  .child(keys_reset ? protect_item("New encryption keys",
                                                   "No other device of yours could approve this one, so Zirk created "
                                                   "new keys. Messages from before aren't readable here, and your "
                                                   "contacts will see that your identity changed.",
                                                   false)
                                    : Node())
                  .child(protect_item("Proven encryption",
                                      "The same Double Ratchet design as Signal, on the open Matrix standard.", true));

  // The closing button has no click handler: as a submit button it goes through the form around
  // this body. The device list is flattened with value_or, so a resource without a value yet looks
  // like a missing list.
  return reactive::fragment({
      std::move(hero),
      std::move(list),
      device_section(section, devices().value_or(std::nullopt)),
      el("div")
          .attr("class", unapproved ? "dialog-actions close-only" : "dialog-actions")
          .child(el("button")
                     .attr("class", "primary")
                     .attr("type", "submit")
                     .child(text(i18n::tr_string(props.welcome ? "Got it" : "Close")))),
  });
}

}  // namespace zirk::app::modals
