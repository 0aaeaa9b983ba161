/*
 * Builds two views of the signed-in account: a full page and a compact footer panel. Both take the
 * user id, sync status and verification state from their props, turn the status into a CSS word
 * and a translated label through status_look, and shorten the id with local_name. Clicks go back
 * out through the handlers in the props, so neither view signs out or navigates by itself. The
 * page also loads a device count asynchronously and is drawn without it until a usable number
 * arrives.
 */
#include "app/workspace/you_page.hpp"

#include <fmt/format.h>

#include "app/avatar/avatar.hpp"
#include "app/avatar/icon.hpp"
#include "app/i18n/translate.hpp"
#include "app/workspace/login.hpp"
#include "app/workspace/own_avatar.hpp"
#include "app/workspace/services.hpp"
#include "core/session/session.hpp"

namespace zirk::app::workspace {

using avatar::icon;
using avatar::IconKind;
using reactive::el;
using reactive::Event;
using reactive::Node;
using reactive::Scope;
using reactive::text;

// A counter read for its change rather than its number: the device count below depends on it, so
// writing a new value makes that count load again.
const reactive::GlobalSignal<std::uint32_t> devices_revision{0};

// The program's version as the footer of the You page shows it.
constexpr std::string_view program_version = "0.1.2";

// Skips every leading '@' and cuts at the first ':' after them, so "@demo:host" gives "demo".
// Without a colon, find returns npos and substr keeps the whole rest. An empty id, or one made
// only of '@', gives an empty string.
std::string local_name(std::string_view user_id) {
  auto start = user_id.find_first_not_of('@');
  if (start == std::string_view::npos) return {};
  auto rest = user_id.substr(start);
  return std::string(rest.substr(0, rest.find(':')));
}

// The word becomes part of a class name in both views, so it has to match the stylesheet and stay
// untranslated, while the label is for reading. Offline and SessionExpired share the word
// "offline" and differ only in their label. std::visit needs an overload for each alternative, so
// a new status without one fails to compile here.
StatusLook status_look(const core::sync::SyncStatus& status) {
  struct Look {
    StatusLook operator()(const core::sync::Connecting&) const {
      return {"connecting", i18n::tr_string("Connecting…")};
    }
    StatusLook operator()(const core::sync::Online&) const { return {"online", i18n::tr_string("Connected")}; }
    StatusLook operator()(const core::sync::Offline&) const {
      return {"offline", i18n::tr_string("Offline — retrying")};
    }
    StatusLook operator()(const core::sync::SessionExpired&) const {
      return {"offline", i18n::tr_string("Session expired")};
    }
  };
  return std::visit(Look{}, status);
}

namespace {

// The result has two ways of being empty: the resource may have no value yet, or it may have
// finished with nullopt because the session or the services were absent from the context.
reactive::Resource<std::optional<std::size_t>> use_device_count(Scope& scope) {
  auto session = scope.use_context<core::session::Session>();
  auto services = scope.use_context<std::shared_ptr<Services>>();
  return scope.use_resource([session, services]() -> boost::asio::awaitable<std::optional<std::size_t>> {
    // This read happens in the plain outer lambda, before any coroutine starts, so the dependency
    // is noted while the resource is calling it. Inside the coroutine it could run too late to be
    // tracked.
    devices_revision.read();
    // The inner lambda captures nothing and takes both values as parameters, because parameters
    // are copied into the coroutine frame. Captures would stay in the lambda object, a temporary
    // that is gone once this expression ends, and would dangle after the first suspension.
    return [](auto session, auto services) -> boost::asio::awaitable<std::optional<std::size_t>> {
      if (!session || !services) co_return std::nullopt;
      auto count = (*services)->device_count(*session);
      co_return co_await std::move(count);
    }(session, services);
  });
}

// Adapts a handler without arguments to one that receives an event, which it ignores. The handler
// is captured by copy, so the button can still call it after the props it came from are gone.
reactive::EventHandler forward(const ClickHandler& handler) {
  return [handler](const Event&) { handler(); };
}

// Takes the English source text and translates it here, so callers pass the untranslated key.
Node strong(std::string_view english) {
  return el("strong").child(text(i18n::tr_string(english)));
}
// Unlike strong, this shows its text as given; callers translate it first.
Node sub(std::string value) {
  return el("span").attr("class", "you-sub").child(text(std::move(value)));
}

// The label is a ready-made node, which lets a row carry one line or two; tile holds the complete
// class string for the icon's span, such as "you-tile green".
Node you_row(const char* tile, IconKind kind, Node label, ClickHandler onclick) {
  return el("button")
      .attr("class", "you-row")
      .on("click", forward(onclick))
      .child(el("span").attr("class", tile).child(icon(kind)))
      .child(std::move(label))
      .child(icon(IconKind::RightChevron));
}

}  // namespace

Node YouPage(Scope& scope, const YouPageProps& props) {
  auto own_avatar = use_own_avatar_url(scope);
  auto devices = use_device_count(scope);
  // Only this one state selects the warning texts, icons and classes; any other verification state
  // takes the ok branch.
  bool unverified = props.device_verification == DeviceVerificationState::unverified;
  auto look = status_look(props.status);

  auto head =
      el("div")
          .attr("class", "you-head")
          .child(el("button")
                     .attr("class", "you-avatar")
                     .attr("title", i18n::tr_string("Change picture"))
                     .on("click", forward(props.on_profile))
                     .child(avatar::avatar(
                         {.key = props.user_id, .picture = own_picture(own_avatar), .class_name = "xl", .name = ""}))
                     .child(el("span").attr("class", "you-avatar-edit").child(icon(IconKind::Camera))))
          .child(el("h1").child(text(local_name(props.user_id))))
          .child(el("div").attr("class", "you-handle").child(text(props.user_id)))
          .child(el("span")
                     .attr("class", fmt::format("you-status {}", look.word))
                     .child(el("span").attr("class", "you-status-dot"))
                     .child(text(look.label)));

  // Kept in its own variable, apart from the button around it, because the device chip may still
  // have to be added before it is moved in.
  auto shield_text =
      el("span")
          .attr("class", "you-text")
          .child(strong(unverified ? "This device isn't approved yet" : "End-to-end encrypted"))
          .child(sub(i18n::tr_string(unverified ? "Approve it from another device to read your history."
                                                : "Messages and calls can only be read on your devices.")));
  // Three checks for three layers: a result has arrived, it holds a number, and that number is at
  // least 1. A count of 0 therefore shows no chip, 1 uses the singular text, and 3 gives "3
  // devices".
  const auto& count = devices();
  if (count && *count && **count >= 1) {
    std::string label = **count == 1 ? i18n::tr_string("1 device") : i18n::tr("{} devices", {std::to_string(**count)});
    std::move(shield_text)
        .child(el("span").attr("class", "you-chip").child(icon(IconKind::Smartphone)).child(text(label)));
  }
  auto shield = el("button")
                    .attr("class", unverified ? "you-shield warn" : "you-shield ok")
                    .on("click", forward(props.on_privacy))
                    .child(el("span")
                               .attr("class", "you-shield-icon")
                               .child(icon(unverified ? IconKind::ShieldAlert : IconKind::ShieldCheck)))
                    .child(std::move(shield_text))
                    .child(icon(IconKind::RightChevron));

  // The first two rows reuse the handlers of the avatar button and the shield, so each destination
  // can be reached from two places. The policy row has no handler in the props and opens the
  // policy directly; its label has no second line.
  auto list = el("div")
                  .attr("class", "you-list")
                  .child(you_row("you-tile orange", IconKind::UserCircle,
                                 el("span")
                                     .attr("class", "you-text")
                                     .child(strong("Profile"))
                                     .child(sub(i18n::tr_string("Picture and account"))),
                                 props.on_profile))
                  .child(you_row("you-tile green", IconKind::Lock,
                                 el("span")
                                     .attr("class", "you-text")
                                     .child(strong("Privacy & encryption"))
                                     .child(sub(i18n::tr_string(unverified ? "This device isn't approved yet"
                                                                           : "You're protected — nothing to set up"))),
                                 props.on_privacy))
                  .child(you_row("you-tile grey", IconKind::File,
                                 el("span").attr("class", "you-text").child(strong("Privacy Policy")),
                                 ClickHandler([] { open_privacy_policy({}); })));

  // While signing_out is set the button is disabled and its text changes, so a second click can't
  // start another sign-out.
  return el("section")
      .attr("class", "you-page")
      .child(std::move(head))
      .child(std::move(shield))
      .child(std::move(list))
      .child(el("button")
                 .attr("class", "you-signout")
                 .flag("disabled", props.signing_out)
                 .on("click", forward(props.on_sign_out))
                 .child(text(i18n::tr_string(props.signing_out ? "Signing out…" : "Sign out"))))
      .child(el("div").attr("class", "you-footer").child(text(fmt::format("Zirk {}", program_version))));
}

// Shows the same status as the page in less room: the word colours a presence mark placed inside
// the avatar, and the protection and sign-out buttons carry icons whose meaning is given by their
// titles.
Node UserPanel(Scope& scope, const UserPanelProps& props) {
  auto own_avatar = use_own_avatar_url(scope);
  auto look = status_look(props.status);
  // This becomes the tooltip, for example "@demo:host · device ABC". Only Offline carries an error
  // to append, on a second line; an expired session adds nothing, although it has the same
  // "offline" look.
  std::string identity = i18n::tr("{} · device {}", {props.user_id, props.device_id});
  if (const auto* offline = std::get_if<core::sync::Offline>(&props.status)) {
    identity = identity + "\n" + offline->error;
  }
  bool unverified = props.device_state == DeviceVerificationState::unverified;

  auto me = el("div")
                .attr("class", "me")
                .attr("title", identity)
                .child(avatar::avatar({.key = props.user_id,
                                       .picture = own_picture(own_avatar),
                                       .class_name = "",
                                       .name = "",
                                       .children = el("span").attr("class", fmt::format("presence {}", look.word))}))
                .child(el("div")
                           .attr("class", "me-text")
                           .child(el("div").attr("class", "me-name").child(text(local_name(props.user_id))))
                           .child(el("div").attr("class", "me-status").child(text(look.label))));
  return el("footer")
      .attr("class", "user-panel")
      .child(std::move(me))
      .child(el("button")
                 .attr("class", unverified ? "icon-btn trust warn" : "icon-btn trust ok")
                 .attr("title", i18n::tr_string(unverified ? "This device isn't approved yet"
                                                           : "End-to-end encrypted — you're protected"))
                 .on("click", forward(props.on_protection))
                 .child(icon(unverified ? IconKind::ShieldAlert : IconKind::ShieldCheck)))
      .child(el("button")
                 .attr("class", "icon-btn")
                 .attr("title", i18n::tr_string("Profile"))
                 .on("click", forward(props.on_profile))
                 .child(icon(IconKind::Settings)))
      .child(el("button")
                 .attr("class", "icon-btn danger")
                 .attr("title", i18n::tr_string("Sign out"))
                 .flag("disabled", props.signing_out)
                 .on("click", forward(props.on_sign_out))
                 .child(icon(IconKind::LogOut)));
}

}  // namespace zirk::app::workspace
