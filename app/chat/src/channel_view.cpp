/*
 * Draws an open conversation: header, identity warnings, message list, message menu, error banner
 * and composer. ChannelView creates the signals of PaneState and hands the same set to the parts,
 * to their event handlers and to the watch_timeline task it starts, so a change made by one of
 * them shows in the others. conversation_view is the entry from the workspace and ties the
 * component to one room.
 */
#include "app/chat/channel_view.hpp"

#include "app/avatar/avatar.hpp"
#include "app/avatar/icon.hpp"
#include "app/chat/entries.hpp"
#include "app/chat/menu.hpp"
#include "app/chat/rows.hpp"
#include "app/i18n/translate.hpp"
#include "app/trust/trust.hpp"
#include "app/workspace/root.hpp"
#include "pane.hpp"

namespace zirk::app::chat {

using avatar::icon;
using avatar::IconKind;
using core::sync::RoomSummary;
using reactive::el;
using reactive::Event;
using reactive::Node;
using reactive::Scope;
using reactive::text;

namespace {

using detail::PaneState;

// Direct rooms say in words whether they are encrypted; other rooms show the lock alone and then
// the member count. The singular has its own text, so 1 gives "1 member" and 0 gives "0 members".
Node subtitle(const RoomSummary& room) {
  auto out = el("span").attr("class", "subtitle");
  if (room.is_encrypted) std::move(out).child(icon(IconKind::Lock)).child(text(" "));
  std::string label;
  if (room.is_direct) {
    label = i18n::tr_string(room.is_encrypted ? "End-to-end encrypted" : "Not encrypted");
  } else if (room.joined_members == 1) {
    label = i18n::tr_string("1 member");
  } else {
    label = i18n::tr("{} members", {std::to_string(room.joined_members)});
  }
  return std::move(out).child(text(std::move(label)));
}

// With 3 people in the call the label reads "Join (3)" and a second element holds the bare "3".
// While joining, the label becomes "Joining…" and the button is disabled, but the class, the title
// and the count still follow the number of people.
Node call_button(const ChannelViewProps& props) {
  const auto members = props.summary.call_members.size();
  const std::string count = std::to_string(members);
  auto button = el("button")
                    .attr("class", members > 0 ? "call-header-btn live" : "call-header-btn")
                    .attr("title", i18n::tr_string(members > 0 ? "Join the voice call" : "Start a voice call"))
                    .flag("disabled", props.joining_call)
                    .on("click",
                        [on_call = props.on_call, room_id = props.summary.room_id](const Event&) {
                          // The callback may be left empty, and the click then does nothing; the
                          // back and invite buttons follow the same rule.
                          if (on_call) on_call(room_id);
                        })
                    .child(icon(IconKind::Phone));
  std::string label;
  if (props.joining_call) {
    label = i18n::tr_string("Joining…");
  } else if (members > 0) {
    label = i18n::tr("Join ({})", {count});
  } else {
    label = i18n::tr_string("Call");
  }
  std::move(button).child(el("span").attr("class", "btn-label").child(text(std::move(label))));
  if (members > 0) std::move(button).child(el("span").attr("class", "btn-count").child(text(count)));
  return button;
}

// A direct room gets an avatar, an at sign and, if the partner is known, the trust chip; other
// rooms get a hash sign and the invite button. The title, the topic and the spacer hand mousedown
// to the workspace's title bar handler, while the buttons keep their clicks to themselves.
Node header(const ChannelViewProps& props) {
  const RoomSummary& room = props.summary;
  auto out = el("header").attr("class", "chat-header");
  std::move(out).child(el("button")
                           .attr("class", "icon-btn back-btn")
                           .attr("title", i18n::tr_string("Back"))
                           .on("click",
                               [on_back = props.on_back](const Event&) {
                                 if (on_back) on_back();
                               })
                           .child(icon(IconKind::LeftChevron)));
  if (room.is_direct) {
    // A direct room with no partner id uses the room id as the avatar's key.
    std::move(out).child(avatar::avatar({.key = room.dm_user_id.value_or(room.room_id),
                                         .picture = room.avatar_url,
                                         .class_name = "sm header-avatar",
                                         .name = {}}));
  }
  std::move(out).child(room.is_direct ? icon(IconKind::AtSign, "hash dm-hash") : icon(IconKind::Hash, "hash"));
  std::move(out).child(
      el("span")
          .attr("class", "title-wrap")
          .child(
              el("span").attr("class", "title").on("mousedown", workspace::titlebar_mousedown).child(text(room.name)))
          .child(subtitle(room)));
  if (room.topic) {
    std::move(out)
        .child(el("span").attr("class", "divider"))
        .child(el("span")
                   .attr("class", "topic")
                   .attr("title", *room.topic)
                   .on("mousedown", workspace::titlebar_mousedown)
                   .child(text(*room.topic)));
  }
  std::move(out).child(el("div").attr("class", "spacer").on("mousedown", workspace::titlebar_mousedown));
  // The button is left out while props.call is set, which conversation_view does only when the
  // current call is in this room.
  if (!props.call) std::move(out).child(call_button(props));
  if (!room.is_direct) {
    std::move(out).child(el("button")
                             .attr("class", "icon-btn")
                             .attr("title", i18n::tr_string("Invite people"))
                             .on("click",
                                 [on_invite = props.on_invite, name = room.name](const Event&) {
                                   if (on_invite) on_invite(name);
                                 })
                             .child(icon(IconKind::UserPlus)));
  }
  if (room.is_direct && room.dm_user_id) {
    // Keyed by the count of closed verification dialogs: a fresh chip loads the partner's trust again.
    std::move(out).child(reactive::component(trust::DmTrust, trust::DmTrustProps{.session = props.session,
                                                                                 .user_id = *room.dm_user_id,
                                                                                 .on_verify = props.on_verify})
                             .key(std::to_string(props.trust_revision)));
  }
  // Exactly one of the two chips is shown, so a room without encryption says so instead of merely
  // lacking a lock.
  if (room.is_encrypted) {
    std::move(out).child(el("span")
                             .attr("class", "chip ok enc")
                             .attr("title", i18n::tr_string("Messages in this room are end-to-end encrypted"))
                             .child(icon(IconKind::Lock))
                             .child(text(i18n::tr_string("Encrypted"))));
  } else {
    std::move(out).child(el("span")
                             .attr("class", "chip warn")
                             .attr("title", i18n::tr_string("Messages in this room are not end-to-end encrypted"))
                             .child(icon(IconKind::LockOpen))
                             .child(text(i18n::tr_string("Not encrypted"))));
  }
  return std::move(out).child(el("span")
                                  .attr("class", "chip")
                                  .attr("title", i18n::tr_string("Joined members"))
                                  .child(icon(IconKind::Users))
                                  .child(text(std::to_string(room.joined_members))));
}

// history_loading starts out true, so a new pane shows the spinner first; the button appears once
// the signal is cleared.
Node history_top(const PaneState& pane) {
  if (pane.history_loading()) {
    return el("div").attr("class", "history-top").child(el("div").attr("class", "spinner small"));
  }
  return el("div")
      .attr("class", "history-top")
      .child(el("button")
                 .attr("class", "link-btn")
                 .on("click", [pane](const Event&) { detail::load_earlier(pane, false); })
                 .child(text(i18n::tr_string("Load earlier messages"))));
}

Node message_list(const ChannelViewProps& props, const PaneState& pane, const SharedSession& session) {
  const auto& rows = pane.timeline_rows();
  // Worked out once per drawing and used twice: to choose the top of the list and, captured by
  // value, in the scroll handler, which therefore goes by what was drawn.
  const bool welcome = show_welcome(rows, pane.reached_start());
  auto inner = el("div").attr("class", "messages-inner");
  if (welcome) {
    std::move(inner).child(reactive::component(Welcome, WelcomeProps{props.summary}));
  } else {
    std::move(inner).child(history_top(pane));
  }
  std::move(inner).children(map_timeline_entries(build_timeline_entries(rows), session));
  auto page = pane.page;
  return el("div")
      .attr("id", "messages")
      .attr("class", props.summary.is_direct ? "messages direct" : "messages")
      .on("mounted",
          [page](const Event&) {
            // The scripts wait for the mounted event because the list is not yet in the page while
            // its nodes are being built.
            page.run(detail::LONG_PRESS_SCRIPT);
            page.run(detail::AUTO_HISTORY_SCRIPT);
          })
      .on("scroll", [pane, welcome](const Event& e) { detail::scroll_load_earlier(pane, welcome, e); })
      .child(std::move(inner));
}

// With no error the result is an empty node, which keeps the banner's place in the pane.
// Dismissing only clears the signal, so a later failure brings the banner back.
Node error_banner(const PaneState& pane) {
  const auto& error = pane.chat_error();
  if (!error) return Node();
  return el("div")
      .attr("class", "chat-error")
      .child(icon(IconKind::AlertCircle))
      .child(el("span").child(text(*error)))
      .child(el("button")
                 .attr("class", "icon-btn")
                 .attr("title", i18n::tr_string("Dismiss"))
                 .on("click", [chat_error = pane.chat_error](const Event&) { chat_error.set(std::nullopt); })
                 .child(icon(IconKind::X)));
}

}  // namespace

Node ChannelView(Scope& scope, const ChannelViewProps& props) {
  // The signals outlive a single drawing, and the copies of PaneState held by handlers and tasks
  // all lead to the same ones. reached_start begins false and history_loading true, so a new pane
  // takes the start of the room as not yet reached.
  PaneState pane{
      .current_timeline = scope.use_signal([] { return detail::OpenTimeline(); }),
      .timeline_rows = scope.use_signal([] { return core::timeline::TimelineRows(); }),
      .chat_error = scope.use_signal([] { return std::optional<std::string>(); }),
      .history_loading = scope.use_signal([] { return true; }),
      .reached_start = scope.use_signal([] { return false; }),
      .menu_target = MenuTarget{scope.use_signal([] { return std::optional<MessageRow>(); })},
      .waiting_files = scope.use_signal([] { return std::vector<reactive::PickedFile>(); }),
      .page = scope.page(),
      .spawner = scope.spawner(),
  };
  // Lets the effect below follow later changes of the prop; a plain captured value would stay what
  // it was when the effect was made.
  auto chat_open = scope.use_reactive(props.chat_open);
  // One copy for every row, made once: the rows compare it by identity, and a copy per row would cost more than
  // drawing it.
  const SharedSession session =
      scope.use_signal([&] { return std::make_shared<const core::session::Session>(props.session); }).peek();
  // Components further down can set the message whose menu is wanted without the signal passing
  // through their props; the menu below is drawn from the same signal.
  scope.provide_context(pane.menu_target);
  // A receipt each time the pane is shown again, without asking the page: the user has just brought it into view.
  scope.use_effect([chat_open, current = pane.current_timeline, spawner = pane.spawner] {
    // The timeline is read with peek because showing the pane, not the opening of the timeline, is
    // what should send this receipt. With no timeline there is nothing to acknowledge.
    if (!chat_open() || !current.peek()) return;
    spawner.spawn(detail::send_read_receipt_task(current.peek(), std::nullopt));
  });
  // The task keeps the session and room id it was given. That fits because conversation_view keys
  // the component by room id: another room gets a new component with its own signals and its own
  // watch, instead of this one with changed props.
  scope.use_future([session = props.session, room_id = props.summary.room_id, pane] {
    return detail::watch_timeline(session, room_id, pane);
  });

  Node menu;
  // The menu exists only while the signal holds a row. Both ways out empty it: on_close does so
  // itself, and on_delete leaves it to start_delete.
  if (const auto& target = pane.menu_target.row()) {
    menu = reactive::component(
        MessageMenu,
        MessageMenuProps{.row = *target,
                         .on_close = [menu_target = pane.menu_target] { menu_target.row.set(std::nullopt); },
                         .on_delete = [pane](std::string id) { detail::start_delete(pane, std::move(id)); }});
  }
  const auto& room = props.summary;
  const std::string placeholder = i18n::tr(room.is_direct ? "Message @{}" : "Message #{}", {room.name});
  // Every part keeps its place among the pane's children, so that the composer (and its typed text) is never
  // rebuilt when the menu or the banner comes and goes.
  return reactive::fragment({
      header(props),
      reactive::component(trust::IdentityWarnings, trust::IdentityWarningsProps{.session = props.session,
                                                                                .room_id = props.summary.room_id,
                                                                                .on_verify = props.on_verify}),
      message_list(props, pane, session),
      std::move(menu),
      error_banner(pane),
      detail::composer(pane, placeholder),
  });
}

// Maps the workspace's slot to the pane's props. The call state is passed on only if the current
// call is in this room; otherwise call is null and the header offers the call button. The room id
// as key keeps conversations apart, so the rows, errors and typed text of one room do not carry
// over to the next.
Node conversation_view(const workspace::ConversationSlot& slot) {
  return reactive::component(ChannelView,
                             ChannelViewProps{
                                 .session = slot.session,
                                 .summary = slot.room,
                                 .trust_revision = slot.verification_revision,
                                 .call = slot.in_this_call ? slot.call_state : nullptr,
                                 .joining_call = slot.joining_call,
                                 .on_call = slot.join,
                                 .on_leave_call = slot.leave,
                                 .on_verify = slot.verify,
                                 .on_invite = slot.invite,
                                 .on_back = slot.back,
                                 .chat_open = slot.chat_open,
                             })
      .key(slot.room.room_id);
}

}  // namespace zirk::app::chat
