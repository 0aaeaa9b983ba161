/*
 * Draws the bodies of the server, channel, invite, message and leave dialogs by visiting the open
 * modal. The bodies hold no submit logic: their inputs are named "a" and "b", the names
 * submit_modal reads, and their buttons come from actions(). Renaming an input therefore cuts it
 * off from its action.
 */
#include "app/avatar/icon.hpp"
#include "app/i18n/translate.hpp"
#include "host_context.hpp"

namespace zirk::app::modals {

namespace {

using avatar::icon;
using avatar::IconKind;
using reactive::el;
using reactive::Node;
using reactive::text;

Node heading(std::string value) {
  return el("h2").child(text(std::move(value)));
}
Node lead(std::string value) {
  return el("p").child(text(std::move(value)));
}
// `for_id` has to equal the id of the input it belongs to, "modal-a" or "modal-b", for a click on
// the label to focus the field.
Node label(std::string_view for_id, std::string_view english) {
  return el("label").attr("for", std::string(for_id)).child(text(i18n::tr_string(english)));
}
// The main field of a dialog, focused on opening. Its id and name are fixed, so a body can hold
// one of these at most.
Node first_input(std::string placeholder) {
  return el("input")
      .attr("id", "modal-a")
      .attr("name", "a")
      .attr("placeholder", std::move(placeholder))
      .flag("autofocus", true)
      .attr("spellcheck", "false");
}
// A user name field: no capitals, corrections or suggestions.
Node user_input(std::string placeholder) {
  return first_input(std::move(placeholder))
      .attr("autocapitalize", "off")
      .attr("autocorrect", "off")
      .attr("autocomplete", "off");
}

struct RoomDialog {
  // A reference is enough, as the visitor lives only for the std::visit call in room_dialog_body.
  const HostContext& host;

  Node operator()(const workspace::modal::CreateServer&) const {
    return reactive::fragment({
        heading(i18n::tr_string("Create a server")),
        lead(i18n::tr_string("A server holds channels for your team. You can invite people once it's created.")),
        label("modal-a", "Server name"),
        first_input(i18n::tr_string("e.g. Acme Engineering")),
        actions(host, "Create"),
    });
  }
  // The hash icon is decoration beside the input and not part of its value: typing "general"
  // submits "general".
  Node operator()(const workspace::modal::CreateChannel& m) const {
    return reactive::fragment({
        heading(i18n::tr_string("Create channel")),
        lead(i18n::tr("In {}. Messages are end-to-end encrypted; everyone in the server can join.", {m.space_name})),
        label("modal-a", "Channel name"),
        el("div")
            .attr("class", "input-prefix")
            .child(icon(IconKind::Hash))
            .child(first_input(i18n::tr_string("new-channel"))),
        label("modal-b", "Topic (optional)"),
        el("input")
            .attr("id", "modal-b")
            .attr("name", "b")
            .attr("placeholder", i18n::tr_string("What is this channel about?")),
        actions(host, "Create channel"),
    });
  }
  // The second button reads "Done" here, though it closes the dialog just as "Cancel" does
  // elsewhere.
  Node operator()(const workspace::modal::Invite& m) const {
    return reactive::fragment({
        heading(i18n::tr("Invite people to {}", {m.name})),
        lead(i18n::tr_string("Enter a username on this server (bob) or a full Matrix id (@bob:example.org).")),
        label("modal-a", "Username"),
        user_input("bob"),
        actions(host, "Send invite", false, "Done"),
    });
  }
  Node operator()(const workspace::modal::NewDm&) const {
    return reactive::fragment({
        heading(i18n::tr_string("New message")),
        lead(i18n::tr_string("Start an end-to-end encrypted conversation.")),
        label("modal-a", "Username"),
        user_input(i18n::tr_string("bob or @bob:example.org")),
        actions(host, "Open conversation"),
    });
  }
  Node operator()(const workspace::modal::LeaveServer& m) const {
    return reactive::fragment({
        heading(i18n::tr("Leave {}?", {m.name})),
        lead(i18n::tr_string("You won't be able to rejoin unless you're invited again. Your channels in this server "
                             "stay joined until you leave them.")),
        actions(host, "Leave server", true),
    });
  }
  // Overload resolution prefers the plain functions above, so this one takes the alternatives
  // without a body here. It keeps the visit exhaustive, which also means that a newly added modal
  // compiles and shows an empty body until it gets its own overload.
  template <class Other>
  Node operator()(const Other&) const {
    return Node();
  }
};

}  // namespace

Node room_dialog_body(const HostContext& host) {
  return std::visit(RoomDialog{host}, host.modal);
}

}  // namespace zirk::app::modals
