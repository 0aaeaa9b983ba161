/*
 * Draws the signed-in workspace and starts the tasks that feed it. Signals hold its state; each
 * render derives the shown server and the current room from the synced rooms, the selection and
 * the remembered rooms, then builds rail, sidebar, chat pane, tab bar and dialogs from them.
 * Clicks set signals or spawn tasks, and a later render shows the outcome. The hooks need the same
 * order in each render, so none of them sits inside a condition. Conversation, call panel and
 * dialogs come from slots and are left out where a slot isn't set.
 */
#include "app/workspace/workspace.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "app/avatar/icon.hpp"
#include "app/call_ui/media.hpp"
#include "app/call_ui/upload.hpp"
#include "app/call_ui/video.hpp"
#include "app/i18n/errors.hpp"
#include "app/i18n/translate.hpp"
#include "app/workspace/root.hpp"
#include "app/workspace/rows.hpp"
#include "app/workspace/tasks.hpp"
#include "app/workspace/you_page.hpp"

namespace zirk::app::workspace {

using avatar::icon;
using avatar::IconKind;
using core::sync::InviteSummary;
using core::sync::RoomSummary;
using reactive::el;
using reactive::Event;
using reactive::Node;
using reactive::Scope;
using reactive::Signal;
using reactive::text;

using RoomMemory = std::map<std::optional<std::string>, std::string>;

// Falls back to no server, which means Home, when the selected one isn't among the groups, for
// instance after it was left. The selection itself is not changed, so the server is shown again if
// it comes back.
std::optional<std::string> effective_server(const RoomGroups& groups, const std::optional<std::string>& selected) {
  if (!selected) return std::nullopt;
  bool member = std::any_of(groups.servers.begin(), groups.servers.end(),
                            [&](const ServerGroup& g) { return g.space.room_id == *selected; });
  return member ? selected : std::nullopt;
}

// The room remembered for this server wins if one of the lists still holds it; otherwise the first
// room of the first non-empty list is taken. With no memory, an empty first list and a second list
// of D1 and D2, the result is D1. The empty optional is the memory key for Home. The list pointers
// must not be null.
std::optional<RoomSummary> pick_current_room(std::initializer_list<const std::vector<RoomSummary>*> visible_rooms,
                                             const RoomMemory& room_memory, const std::optional<std::string>& server) {
  auto remembered = room_memory.find(server);
  if (remembered != room_memory.end()) {
    for (const auto* list : visible_rooms) {
      auto it = std::find_if(list->begin(), list->end(),
                             [&](const RoomSummary& r) { return r.room_id == remembered->second; });
      // Returned as a copy, so the result doesn't depend on how long the lists live.
      if (it != list->end()) return *it;
    }
  }
  for (const auto* list : visible_rooms) {
    if (!list->empty()) return list->front();
  }
  // Reached only if all the lists are empty.
  return std::nullopt;
}

namespace {

// Handlers the rows keep from render to render, so that a row whose room did not change is not drawn again.
struct RowHandlers {
  // The two room handlers differ in the memory key they write: one uses the selected server, the
  // other the empty key of Home.
  RoomClick server_click;
  RoomClick server_room_click;
  RoomClick home_room_click;
  InviteAnswer invite_answer;
};

// The home values feed both the rail's Home entry and the Messages tab; the server values feed the
// Servers tab.
struct Counts {
  bool home_unread = false;
  std::uint64_t home_mentions = 0;
  bool servers_unread = false;
  std::uint64_t servers_mentions = 0;
};

// Home's unread mark looks at rooms and direct chats, while its number adds only direct chat
// notifications and one for each invite: 2 notifications in a direct chat and 1 invite give 3. For
// servers, both values cover the channels of all of them.
Counts count_badges(const RoomGroups& groups, const SyncState& state) {
  Counts counts;
  for (const auto* list : {&groups.rooms, &groups.dms}) {
    for (const auto& room : *list)
      counts.home_unread |= room.unread_count != 0;
  }
  for (const auto& room : groups.dms)
    counts.home_mentions += room.notification_count;
  counts.home_mentions += state.invites.size();
  for (const auto& server : groups.servers) {
    for (const auto& room : server.channels) {
      counts.servers_unread |= room.unread_count != 0;
      counts.servers_mentions += room.notification_count;
    }
  }
  return counts;
}

// The pointer goes into groups, so it is good only as long as that object is unchanged. Null
// stands for Home as well as for an id that isn't found.
const ServerGroup* find_server(const RoomGroups& groups, const std::optional<std::string>& server) {
  if (!server) return nullptr;
  auto it = std::find_if(groups.servers.begin(), groups.servers.end(),
                         [&](const ServerGroup& g) { return g.space.room_id == *server; });
  return it == groups.servers.end() ? nullptr : &*it;
}

// The value is fixed when the handler is made, not when it runs. T is deduced from both arguments,
// so a caller passes {} or a full std::optional to clear a signal; a bare std::nullopt would
// deduce a second type and not compile.
template <class T>
reactive::Callback<void()> setter(Signal<T> signal, T value) {
  return [signal, value] { signal.set(value); };
}

// Drops the event, for handlers that need nothing from it. f must not be empty, since calling an
// empty std::function throws.
reactive::EventHandler on_event(std::function<void()> f) {
  return [f = std::move(f)](const Event&) { f(); };
}

Node empty_hint(std::string_view english) {
  return el("p").attr("class", "empty-hint").child(text(i18n::tr_string(english)));
}

}  // namespace

Node Workspace(Scope& scope, const WorkspaceProps& props) {
  // The hooks, in their fixed order.
  auto sync_state = scope.use_signal([] { return SyncState{}; });
  // Empty means Home; otherwise it is the room id of the chosen server's space. Rendering goes
  // through effective_server, because the id may no longer be among the groups.
  auto selected_server = scope.use_signal([] { return std::optional<std::string>(); });
  // The last opened room for each server, with the empty key for Home, so that going back to a
  // server brings back its own room.
  auto room_memory = scope.use_signal([] { return RoomMemory(); });
  auto signing_out = scope.use_signal([] { return false; });
  auto device_verification = scope.use_signal([] { return DeviceVerificationState::unknown; });
  auto verification = scope.use_signal([] { return std::optional<Flow>(); });
  // Goes up by one each time the verification dialog is closed, and is handed to the conversation,
  // which can tell from a new number that something may have changed.
  auto verification_revision = scope.use_signal([] { return std::uint32_t{0}; });
  auto workspace_error = scope.use_signal([] { return std::optional<std::string>(); });
  // Handlers capture this signal and read the session from it when they run.
  auto session_signal = scope.use_signal([&] { return props.session; });
  scope.provide_context(props.session);
  auto services = scope.provide_context(props.services);
  auto recovery_state = scope.use_signal([] { return RecoveryState::unknown; });
  auto modal = scope.use_signal([] { return std::optional<Modal>(); });
  auto menu_open = scope.use_signal([] { return false; });
  // Unset until the encryption setup has an answer, then true or false. The approval banner asks
  // for exactly true, so it stays away while the answer is open.
  auto can_be_approved = scope.use_signal([] { return std::optional<bool>(); });
  auto pending_invite = scope.use_signal([] { return std::optional<std::string>(); });
  auto active_call = scope.use_signal([] { return CallHandle(); });
  // The call is looked up when a frame is asked for, not when the handler is made, so a newer call
  // is picked up without a new handler. With no active call the answer is empty.
  scope.use_request_handler("zirk-video", call_ui::serve_video([services, active_call](std::string_view key) {
                              const CallHandle& call = active_call.peek();
                              return call ? services->latest_frame(call, key) : std::nullopt;
                            }));
  scope.use_request_handler(
      "zirk-upload",
      call_ui::serve_upload(scope.spawner(), services->upload_destination(props.session), call_ui::new_upload_token()));
  scope.use_request_handler("zirk-media", call_ui::serve_media);
  auto call_state = scope.use_signal([] { return CallStateRef(); });
  auto joining_call = scope.use_signal([] { return false; });
  scope.use_future([&] { return recovery_state_task(services, props.session, recovery_state); });
  auto show_chat = scope.use_signal([] { return false; });
  auto tab = scope.use_signal([] { return Tab::Messages; });
  // Kept apart from selected_server, which is cleared on the way to Home, so that the Servers tab
  // can find its way back.
  auto last_server = scope.use_signal([] { return std::optional<std::string>(); });
  // Carries the id of the room on show to the notification task, which runs outside the render and
  // can't see its locals. An effect further down keeps it up to date.
  auto selected_room = scope.use_signal([] { return std::optional<std::string>(); });
  scope.use_future([&] { return verification_state_task(services, props.session, device_verification); });
  auto ready_update = scope.use_signal([] { return std::optional<updater::ReadyUpdate>(); });
  auto update_status = scope.use_signal([] { return std::optional<std::string>(); });
  scope.use_future([&] { return services->update_task(ready_update); });
  scope.use_future([&] { return notification_task(services, props.session, selected_room, scope.page()); });
  scope.use_future([&] { return verification_request_task(services, props.session, verification); });

  auto spawner = scope.spawner();
  // Starts verification of this device. The banner, the dialogs and the automatic setup share it.
  // The old error is cleared first, so that text from an earlier failure doesn't stand beside the
  // new attempt.
  auto request_approval = [services, session_signal, verification, workspace_error, spawner] {
    workspace_error.set(std::nullopt);
    spawner.spawn(request_verification_task(services, session_signal.peek(), verification, workspace_error));
  };
  // This task is given request_approval, so it has to be set up after that closure.
  scope.use_future([&] {
    return encryption_setup_task(services, props.session,
                                 EncryptionSetup{can_be_approved, modal, verification, request_approval});
  });
  auto on_signed_out = props.on_signed_out;
  // Nothing in this function sets sync_state; the signal is handed to this watch, and the rooms,
  // invites and status drawn below are read from it.
  scope.use_future([&] {
    return services->session_watch(props.session, sync_state,
                                   [on_signed_out](std::optional<std::string> notice) { on_signed_out(notice); });
  });
  // The memo saves grouping the rooms again in a render that another signal caused, such as
  // opening the menu.
  auto room_groups = scope.use_memo([sync_state] { return group_rooms(sync_state().rooms); });

  // Derived values.
  const RoomGroups& groups = room_groups();
  const SyncState& state = sync_state();
  // Connecting counts as loading only while no room is known. During a reconnect with rooms
  // already in the list, those stay on show.
  bool loading = std::holds_alternative<core::sync::Connecting>(state.status) && state.rooms.empty();
  auto shown_server = effective_server(groups, selected_server());
  // Null exactly when shown_server is empty, as both were looked up in the same groups. The code
  // below may therefore test either one.
  const ServerGroup* server = find_server(groups, shown_server);
  // In a server only its own channels can be current. On Home the rooms come before the direct
  // chats, so without a remembered room the first of groups.rooms is opened if there is one.
  auto current_room = server != nullptr ? pick_current_room({&server->channels}, room_memory(), shown_server)
                                        : pick_current_room({&groups.rooms, &groups.dms}, room_memory(), shown_server);
  std::optional<std::string> current_id = current_room ? std::optional(current_room->room_id) : std::nullopt;
  std::optional<std::string> first_server =
      groups.servers.empty() ? std::nullopt : std::optional(groups.servers.front().space.room_id);

  // current_id is a plain local and no signal, so it is wrapped for the effect to notice when it
  // changes.
  auto current_dependency = scope.use_reactive(current_id);
  // Done in an effect, so that the render itself doesn't set a signal.
  scope.use_effect([current_dependency, selected_room] { selected_room.set(current_dependency()); });

  // Kept in a signal so that rows get the same callbacks in each render. For that reason the
  // closures capture signals and shared handles but no derived value such as shown_server, which
  // would stay at what it was in the first render.
  auto handlers = scope.use_signal([&] {
    return RowHandlers{
        .server_click =
            [last_server, selected_server](std::string id) {
              // Copied here because the next line moves id away; swapping the two lines would
              // store an emptied string.
              last_server.set(id);
              selected_server.set(std::move(id));
            },
        .server_room_click =
            [room_memory, selected_server, show_chat](std::string id) {
              // The server is read at the time of the click. Opening room R while server S is
              // selected stores R under S, and the next render finds it there through
              // pick_current_room.
              room_memory.update([&](RoomMemory& m) { m.insert_or_assign(selected_server.peek(), std::move(id)); });
              show_chat.set(true);
            },
        .home_room_click =
            [room_memory, show_chat](std::string id) {
              // Stored under the empty key whatever selected_server holds. Home is also shown when
              // the selected server has gone, and the lookup then uses the empty key too.
              room_memory.update([&](RoomMemory& m) { m.insert_or_assign(std::nullopt, std::move(id)); });
              show_chat.set(true);
            },
        .invite_answer =
            [services, session_signal, pending_invite, workspace_error, spawner](std::string room_id, bool accept) {
              // Set before the task starts, so the next render disables this invite's buttons. It
              // takes a copy, because room_id is moved into the task below.
              pending_invite.set(room_id);
              // The lambda captures nothing and gets everything as parameters. A coroutine keeps
              // its parameters in its own frame, whereas captures live in the lambda object, which
              // is gone after this statement while the coroutine may still be waiting.
              spawner.spawn([](std::shared_ptr<Services> services, Session session, std::string room_id, bool accept,
                               Signal<std::optional<std::string>> pending_invite,
                               Signal<std::optional<std::string>> workspace_error) -> boost::asio::awaitable<void> {
                auto answer = services->answer_invite(std::move(session), std::move(room_id), accept);
                auto answered = co_await std::move(answer);
                // Cleared after success and failure alike, so the buttons come back if the answer
                // didn't go through. The list of invites isn't changed here; it follows the sync
                // state.
                pending_invite.set(std::nullopt);
                if (!answered) workspace_error.set(i18n::friendly_error(answered.error()));
              }(services, session_signal.peek(), std::move(room_id), accept, pending_invite, workspace_error));
            },
    };
  });
  const RowHandlers& rows = handlers.peek();

  // Handlers of the controls.
  auto open_modal = [modal](Modal m) { return [modal, m] { modal.set(m); }; };
  // Goes to a server, or to Home if server_id is empty, and opens a room there if one is given.
  // The tab follows from the server. Without a room_id the remembered or first room is current,
  // and show_chat stays as it was.
  auto open_room = [modal, selected_server, tab, room_memory, show_chat](std::optional<std::string> server_id,
                                                                         std::optional<std::string> room_id) {
    modal.set(std::nullopt);
    selected_server.set(server_id);
    tab.set(server_id ? Tab::Servers : Tab::Messages);
    if (!room_id) return;
    // The room is not selected directly: it is written to the memory, from which the next render
    // derives the current room. The key must be the server just selected.
    room_memory.update([&](RoomMemory& m) { m.insert_or_assign(server_id, *room_id); });
    show_chat.set(true);
  };
  CallSignals call_signals{active_call, call_state, joining_call, workspace_error};
  auto join_call_handler = [services, session_signal, call_signals, spawner](std::string room_id) {
    // Together with the next line this drops further clicks while a join is under way. The flag is
    // set here and not in the task, so it already holds before the task first runs.
    if (call_signals.joining_call.peek()) return;
    call_signals.joining_call.set(true);
    call_signals.workspace_error.set(std::nullopt);
    spawner.spawn(join_call_task(services, session_signal.peek(), call_signals, std::move(room_id)));
  };
  auto leave_call_handler = [services, active_call, spawner] {
    // Works on a copy of the handle and clears no signal. join_call_task does that once the call
    // it follows has ended. With no active call nothing happens.
    if (CallHandle call = active_call.peek()) spawner.spawn(services->leave_call(std::move(call)));
  };
  auto sign_out = [services, session_signal, signing_out, spawner, on_signed_out] {
    // Set before the logout is spawned; the user panel and the You page both get this flag.
    signing_out.set(true);
    spawner.spawn(services->logout(session_signal.peek(),
                                   [on_signed_out](std::optional<std::string> notice) { on_signed_out(notice); }));
  };
  // open_modal only makes a handler here, and nothing opens until it is called. These three are
  // shared by the user panel and the You page.
  auto on_privacy = open_modal(modal::Protection{.welcome = false});
  auto on_profile = open_modal(modal::Security{});
  auto on_sign_out = open_modal(modal::SignOut{});
  // The menu is closed before the action runs, so a dialog it opens doesn't appear with the menu
  // still there.
  auto close_menu_then = [menu_open](std::function<void()> then) {
    return [menu_open, then] {
      menu_open.set(false);
      then();
    };
  };

  auto counts = count_badges(groups, state);
  auto matrix_session = props.session.client.session();
  // Without a matrix session both ids are empty strings, and the You tab then falls back to its
  // icon.
  std::string user_id = matrix_session ? matrix_session->user_id : std::string();
  std::string device_id = matrix_session ? matrix_session->device_id : std::string();

  // The rail.
  std::vector<Node> rail_items;
  rail_items.push_back(el("div").attr("class", "rail-drag").on("mousedown", titlebar_mousedown));
  // Home is active whenever no server is shown, also when the selection names one that has gone.
  // The click clears the selection: {} takes its type from the signal and means an empty optional.
  rail_items.push_back(reactive::component(RailItem, RailItemProps{
                                                         .title = i18n::tr_string("Home"),
                                                         .active = !shown_server,
                                                         .unread = counts.home_unread,
                                                         .mentions = counts.home_mentions,
                                                         .onclick = on_event(setter(selected_server, {})),
                                                         .children = app_logo("logo"),
                                                     }));
  rail_items.push_back(el("div").attr("class", "rail-sep"));
  // The raw selection will do here: an id that no group has makes no entry active. All entries
  // share one callback, and each passes its own id to it.
  for (const auto& group : groups.servers)
    rail_items.push_back(render_server_entry(group, selected_server(), rows.server_click));
  rail_items.push_back(el("div")
                           .attr("class", "rail-item add")
                           .attr("title", i18n::tr_string("Create a server"))
                           .on("click", on_event(open_modal(modal::CreateServer{})))
                           .child(el("div").attr("class", "rail-icon").child(icon(IconKind::Plus))));

  // The sidebar's header and menu.
  std::vector<Node> header;
  // On Home, both header names are in the tree at once and are told apart only by their
  // desktop-only and phone-only classes. A server has one name, and its whole header is the button
  // for the menu.
  if (server == nullptr) {
    header.push_back(
        el("header")
            .attr("class", "sidebar-header")
            .on("mousedown", titlebar_mousedown)
            .child(el("span").attr("class", "header-name desktop-only").child(text(i18n::tr_string("Home"))))
            .child(el("span").attr("class", "header-name phone-only").child(text(i18n::tr_string("Messages"))))
            .child(el("button")
                       .attr("class", "header-action phone-only")
                       .attr("title", i18n::tr_string("New message"))
                       .on("click", on_event(open_modal(modal::NewDm{})))
                       .child(icon(IconKind::Plus))));
  } else {
    const auto& space = server->space;
    // The handler flips the value found at the time of the click, so the same one opens and closes
    // the menu.
    header.push_back(el("header")
                         .attr("class", menu_open() ? "sidebar-header clickable open" : "sidebar-header clickable")
                         .on("click", on_event([menu_open] { menu_open.set(!menu_open.peek()); }))
                         .child(el("span").attr("class", "header-name").child(text(space.name)))
                         .child(icon(menu_open() ? IconKind::X : IconKind::DownChevron)));
    if (menu_open()) {
      auto close_menu = on_event(setter(menu_open, false));
      // The English text is also what the translation is looked up by, so changing the wording
      // here changes the lookup.
      auto item = [](const char* class_name, std::string_view english, IconKind kind, std::function<void()> click) {
        return el("div")
            .attr("class", class_name)
            .on("click", on_event(std::move(click)))
            .child(el("span").child(text(i18n::tr_string(english))))
            .child(icon(kind));
      };
      // Placed before the menu, this element catches clicks beside it. A right click closes the
      // menu as well, and prevent_default keeps the page's own context menu from opening.
      header.push_back(el("div")
                           .attr("class", "menu-backdrop")
                           .on("click", close_menu)
                           .on("contextmenu", close_menu, {.prevent_default = true}));
      header.push_back(el("div")
                           .attr("class", "menu")
                           .child(item("menu-item accent", "Invite people", IconKind::UserPlus,
                                       close_menu_then(open_modal(modal::Invite{space.room_id, space.name}))))
                           .child(item("menu-item", "Create channel", IconKind::Plus,
                                       close_menu_then(open_modal(modal::CreateChannel{space.room_id, space.name}))))
                           .child(el("div").attr("class", "menu-sep"))
                           .child(item("menu-item danger", "Leave server", IconKind::LogOut,
                                       close_menu_then(open_modal(modal::LeaveServer{space.room_id, space.name})))));
    }
  }

  // The lists.
  std::vector<Node> lists;
  // Wraps the optional function as an optional event handler. An empty one stays empty, so Section
  // leaves the button out; that is why callers may pass "" as add_title in that case.
  auto section = [](std::string_view title, std::string_view add_title, std::optional<std::function<void()>> on_add) {
    std::optional<reactive::EventHandler> handler;
    if (on_add) handler = on_event(std::move(*on_add));
    return reactive::component(Section, SectionProps{.title = i18n::tr_string(title),
                                                     .add_title = i18n::tr_string(add_title),
                                                     .on_add = std::move(handler)});
  };
  // These helpers append to lists, so the order of the calls below is the order on screen. With no
  // invites the heading is left out too.
  auto invitations = [&] {
    if (state.invites.empty()) return;
    lists.push_back(section("Invites", "", std::nullopt));
    for (const auto& invite : state.invites) {
      lists.push_back(render_invite_row(invite, pending_invite(), rows.invite_answer));
    }
  };
  // An empty list is replaced by a hint. The heading was added before this call, so it stays and
  // tells which list is meant.
  auto channel_rows = [&](const std::vector<RoomSummary>& rooms, const RoomClick& click, std::string_view hint) {
    if (rooms.empty()) {
      lists.push_back(empty_hint(hint));
      return;
    }
    for (const auto& room : rooms)
      lists.push_back(render_channel_row(room, current_id, click));
  };
  // While loading, the placeholders stand alone, without headings or invites. Invites otherwise
  // come first in both views, also when a server is open.
  if (loading) {
    lists.push_back(render_skeleton_rows(0, 5));
  } else if (server != nullptr) {
    invitations();
    lists.push_back(section("Text channels", "Create channel",
                            open_modal(modal::CreateChannel{server->space.room_id, server->space.name})));
    channel_rows(server->channels, rows.server_room_click, "No channels you've joined yet.");
  } else {
    invitations();
    lists.push_back(section("Channels", "", std::nullopt));
    // The Home handler serves both lists, since rooms and direct chats are remembered under the
    // same empty key.
    channel_rows(groups.rooms, rows.home_room_click, "No channels you've joined yet.");
    lists.push_back(section("Direct messages", "New message", open_modal(modal::NewDm{})));
    channel_rows(groups.dms, rows.home_room_click, "No conversations yet.");
  }

  // The call panel's slot.
  std::optional<std::string> call_room;
  // Both are needed: after a join there is a handle before the first state has come in, and the
  // panel waits for that state.
  if (active_call() && call_state()) call_room = services->call_room_id(call_state());
  Node call_panel;
  if (call_room && props.slots.call_panel) {
    // The call's room may be missing from the synced list; its name is then passed as an empty
    // string.
    auto room = std::find_if(state.rooms.begin(), state.rooms.end(),
                             [&](const RoomSummary& r) { return r.room_id == *call_room; });
    std::optional<std::string> holder;
    // Looks for the server that holds the room, so that go_to_room can open it in the right place.
    // If several hold it, the first one wins. If none does, holder stays empty, which open_room
    // takes as Home.
    for (const auto& group : groups.servers) {
      auto& ch = group.channels;
      if (std::any_of(ch.begin(), ch.end(), [&](const RoomSummary& r) { return r.room_id == *call_room; })) {
        holder = group.space.room_id;
        break;
      }
    }
    call_panel = props.slots.call_panel(CallPanelSlot{
        .state = call_state(),
        .room_name = room == state.rooms.end() ? std::string() : room->name,
        .showing_room = current_id == call_room,
        .go_to_room = [open_room, holder, call_room] { open_room(holder, call_room); },
        .leave = leave_call_handler,
    });
  }

  // The "No servers yet" block is added in each render. It is the "no-server" class, set on the
  // root element further down, that marks when no server is shown on the Servers tab.
  auto sidebar =
      el("aside")
          .attr("class", "sidebar")
          .child(reactive::fragment(std::move(header)))
          .child(
              el("div")
                  .attr("class", "servers-empty")
                  .child(el("div").attr("class", "big-icon").child(icon(IconKind::Grid)))
                  .child(el("h2").child(text(i18n::tr_string("No servers yet"))))
                  .child(el("p")
                             .attr("class", "muted")
                             .child(text(i18n::tr_string(
                                 "A server holds your team's channels. Create one, or ask a teammate for an invite."))))
                  .child(el("button")
                             .attr("class", "primary")
                             .on("click", on_event(open_modal(modal::CreateServer{})))
                             .child(text(i18n::tr_string("Create a server")))))
          .child(el("div").attr("class", "channels").attr("id", "room-list").children(std::move(lists)))
          .child(std::move(call_panel))
          .child(reactive::component(UserPanel, UserPanelProps{.user_id = user_id,
                                                               .device_id = device_id,
                                                               .status = state.status,
                                                               .device_state = device_verification(),
                                                               .signing_out = signing_out(),
                                                               .on_protection = on_privacy,
                                                               .on_profile = on_profile,
                                                               .on_sign_out = on_sign_out}));

  // The chat pane.
  auto chat = el("main").attr("class", "chat");
  // The state must be unverified; unknown isn't enough, so the banner doesn't show up before the
  // real state has arrived. It also stays away while a verification is already open.
  if (device_verification() == DeviceVerificationState::unverified && can_be_approved() == true && !verification()) {
    auto banner_text = el("span")
                           .attr("class", "banner-text")
                           .child(el("strong").child(text(i18n::tr_string("Approve this device"))))
                           .child(el("span")
                                      .attr("class", "banner-detail")
                                      .child(text(i18n::tr_string(" from another device where you're signed in."))));
    if (workspace_error()) {
      std::move(banner_text).child(el("span").attr("class", "banner-error").child(text(" " + *workspace_error())));
    }
    std::move(chat).child(el("div")
                              .attr("class", "banner warn compact")
                              .child(icon(IconKind::ShieldAlert))
                              .child(std::move(banner_text))
                              .child(el("button")
                                         .attr("class", "banner-btn")
                                         .on("click", on_event(request_approval))
                                         .child(text(i18n::tr_string("Approve")))));
  }
  // Independent of the banner above: when both apply, both are shown, with the approval first.
  if (const auto& update = ready_update()) {
    auto title = el("strong").child(text(i18n::tr("Zirk {} is ready.", {update->version})));
    auto banner_text = el("span").attr("class", "banner-text").child(std::move(title));
    const auto& status = update_status();
    // A status that is set but empty adds no text here, though it does count for the disabled flag
    // below.
    if (status && !status->empty()) {
      std::move(banner_text).child(el("span").attr("class", "banner-error").child(text(" " + *status)));
    }
    std::move(chat).child(el("div")
                              .attr("class", "banner info")
                              .child(icon(IconKind::Download))
                              .child(std::move(banner_text))
                              .child(el("button")
                                         .attr("class", "banner-btn")
                                         .flag("disabled", status.has_value())
                                         .child(text(i18n::tr_string("Restart to update")))));
  }
  // The placeholder in the else branch is for having no room at all. With a room but no
  // conversation slot the pane stays empty.
  if (current_room) {
    if (props.slots.conversation) {
      // False when there is no call, as an empty call_room equals no id. Only the room that has
      // the call gets its state; any other room gets null, even though a call is running.
      bool this_call = call_room == current_room->room_id;
      std::move(chat).child(props.slots.conversation(ConversationSlot{
          .session = props.session,
          .room = *current_room,
          .verification_revision = verification_revision(),
          .joining_call = joining_call(),
          .call_state = this_call ? call_state() : nullptr,
          .in_this_call = this_call,
          .chat_open = show_chat(),
          .join = join_call_handler,
          .leave = leave_call_handler,
          .verify = [verification](Flow flow) { verification.set(std::move(flow)); },
          .back = setter(show_chat, false),
          .invite =
              [modal, room = *current_room](std::string fallback_name) {
                // The handler has its own copy of the room, since current_room is a local of this
                // render. A room without a name uses the one the conversation passes in.
                modal.set(Modal(modal::Invite{room.room_id, room.name.empty() ? fallback_name : room.name}));
              },
      }));
    }
  } else {
    std::move(chat).child(
        el("div")
            .attr("class", "chat-empty")
            .child(el("div").attr("class", "big-icon").child(icon(IconKind::MessageSquare)))
            .child(el("h2").child(text(i18n::tr_string(loading ? "Loading…" : "Nothing here yet"))))
            .child(el("p")
                       .attr("class", "muted")
                       .child(text(i18n::tr_string(
                           shown_server ? "This server has no channels you've joined."
                                        : "Direct messages and rooms outside a server show up here.")))));
  }

  // The tab bar.
  auto tab_button = [&](std::string_view label, IconKind kind, std::optional<std::string> avatar_user, Tab which,
                        std::uint64_t count, bool dot, std::function<void()> click) {
    // Compared with the current tab, so of the three buttons made below one is active at a time.
    return reactive::component(TabButton, TabButtonProps{.label = i18n::tr_string(label),
                                                         .icon = kind,
                                                         .avatar_user = std::move(avatar_user),
                                                         .count = count,
                                                         .dot = dot,
                                                         .active = tab() == which,
                                                         .onclick = on_event(std::move(click))});
  };
  auto tabbar = el("nav")
                    .attr("class", "tabbar")
                    .child(tab_button("Servers", IconKind::Grid, std::nullopt, Tab::Servers, counts.servers_mentions,
                                      counts.servers_unread,
                                      [tab, selected_server, last_server, first_server] {
                                        tab.set(Tab::Servers);
                                        // Returns to the server clicked last, or to the first one
                                        // if none was clicked yet: with servers A and B and no
                                        // last_server, A is chosen. With no servers at all the
                                        // selection is empty, and the root gets "no-server".
                                        selected_server.set(last_server.peek() ? last_server.peek() : first_server);
                                      }))
                    .child(tab_button("Messages", IconKind::MessageSquare, std::nullopt, Tab::Messages,
                                      counts.home_mentions, counts.home_unread,
                                      [tab, selected_server] {
                                        tab.set(Tab::Messages);
                                        // The tab alone doesn't decide what the sidebar lists;
                                        // clearing the selection is what brings up Home.
                                        selected_server.set(std::nullopt);
                                      }))
                    .child(tab_button("You", IconKind::UserCircle,
                                      user_id.empty() ? std::nullopt : std::optional<std::string>(user_id), Tab::You, 0,
                                      false, setter(tab, Tab::You)));

  // The dialogs.
  Node dialogs;
  if (const auto& open = modal(); open && props.slots.dialogs) {
    // The fragment is there to carry a key made from the open modal. Going straight from one
    // dialog to another changes the key, so the new one doesn't take over the old one's state.
    dialogs =
        reactive::fragment(
            {props.slots.dialogs(DialogSlot{
                .session = props.session,
                .modal = modal,
                .device_verification = device_verification(),
                .recovery_state = recovery_state(),
                .close = setter(modal, std::optional<Modal>()),
                .open = [modal](Modal m) { modal.set(std::move(m)); },
                .open_room = open_room,
                .approve =
                    [modal, request_approval] {
                      // Closed first, so this dialog is gone by the time the flow arrives and the
                      // verification dialog opens.
                      modal.set(std::nullopt);
                      request_approval();
                    },
                .account_deleted = [on_signed_out] { on_signed_out(i18n::tr_string("Your account was deleted.")); },
                .sign_out = sign_out,
            })})
            .key(debug_text(*open));
  }
  Node verify_dialog;
  // Held in its own signal apart from modal, so both can be open together; it is added after the
  // other dialogs as the last child of the root.
  if (verification() && props.slots.verification) {
    verify_dialog = props.slots.verification(VerificationSlot{
        .verification = verification,
        .close =
            [verification, verification_revision] {
              // Clearing the flow removes the dialog. The revision then goes up, say from 4 to 5,
              // and reaches the conversation with the next render.
              verification.set(std::nullopt);
              verification_revision.set(verification_revision.peek() + 1);
            },
    });
  }

  // The tab doesn't choose what is built: rail, sidebar, chat and You page are all added below,
  // and this class is what tells the tabs apart for the styles.
  const char* tab_class = tab() == Tab::Servers ? "tab-servers" : tab() == Tab::Messages ? "tab-messages" : "tab-you";
  // The leading space belongs to the value, because it is joined directly to the tab class.
  std::string no_server = tab() == Tab::Servers && !shown_server ? " no-server" : "";
  // The format string is picked at run time, so it needs fmt::runtime to pass without a
  // compile-time check. On the Servers tab with the chat open and no server shown, the class is
  // "workspace show-chat tab-servers no-server".
  return el("div")
      .attr("class", fmt::format(fmt::runtime(show_chat() ? "workspace show-chat {}{}" : "workspace {}{}"), tab_class,
                                 no_server))
      .child(el("nav").attr("class", "rail").children(std::move(rail_items)))
      .child(std::move(sidebar))
      .child(std::move(chat))
      .child(reactive::component(YouPage, YouPageProps{.user_id = user_id,
                                                       .status = state.status,
                                                       .signing_out = signing_out(),
                                                       .device_verification = device_verification(),
                                                       .on_privacy = on_privacy,
                                                       .on_profile = on_profile,
                                                       .on_sign_out = on_sign_out}))
      .child(std::move(tabbar))
      .child(std::move(dialogs))
      .child(std::move(verify_dialog));
}

}  // namespace zirk::app::workspace
