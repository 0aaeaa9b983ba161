/*
 * Builds the interface nodes for the server rail, the channel and invite rows, section headings
 * and tab buttons, and can keep some of them from one frame to the next. The components turn their
 * props into elements and pass clicks on to the callbacks in those props. The render_ functions
 * for entries and rows wrap a component and key it by room id. RowNodes calls them only when the
 * kept node's props no longer match, and end_frame must close each pass so that entries not asked
 * for are dropped. Message previews go through room_preview_text first, then row_preview adds the
 * sender.
 */
#include "app/workspace/rows.hpp"

#include <algorithm>
#include <numeric>

#include "app/avatar/avatar.hpp"
#include "app/i18n/dates.hpp"
#include "app/i18n/translate.hpp"
#include "app/workspace/own_avatar.hpp"
#include "core/session/session.hpp"

namespace zirk::app::workspace {

using avatar::icon;
using avatar::IconKind;
using core::sync::InviteSummary;
using core::sync::RoomSummary;
using reactive::el;
using reactive::Event;
using reactive::Node;
using reactive::Scope;
using reactive::text;

namespace {

// Prints the number in full, without an upper limit. A count of 0 would be drawn as "0", so the
// callers test for zero before they add a badge.
Node mention_badge(std::uint64_t count, std::string class_name = "mention-badge") {
  return el("span").attr("class", std::move(class_name)).child(text(std::to_string(count)));
}

}  // namespace

Node RailItem(Scope&, const RailItemProps& props) {
  // Active wins over unread: an open entry with unread rooms gets "rail-item active" and no unread
  // class.
  const char* class_name = props.active ? "rail-item active" : props.unread ? "rail-item unread" : "rail-item";
  // Copied out of props, because the click handler runs after this call has returned and props is
  // only a reference.
  auto onclick = props.onclick;
  auto item = el("div")
                  .attr("class", class_name)
                  .attr("title", props.title)
                  .on("click", [onclick](const Event& e) { onclick(e); })
                  .child(el("div").attr("class", "pill"))
                  .child(el("div").attr("class", "rail-icon").child(props.children));
  // child changes the builder in place and the cast moves nothing out, so item is still whole when
  // it is returned.
  if (props.mentions != 0) std::move(item).child(mention_badge(props.mentions));
  return item;
}

// Sums up a server's channels for its rail entry. A single unread channel marks the whole server,
// and the notification counts are added: channels with 0, 2 and 3 give a badge of 5.
Node ServerIcon(Scope&, const ServerIconProps& props) {
  const auto& channels = props.group.channels;
  bool unread = std::any_of(channels.begin(), channels.end(), [](const RoomSummary& r) { return r.unread_count > 0; });
  // The start value sets the type of the sum; a plain 0 would make accumulate add in int.
  std::uint64_t mentions =
      std::accumulate(channels.begin(), channels.end(), std::uint64_t{0},
                      [](std::uint64_t sum, const RoomSummary& r) { return sum + r.notification_count; });
  auto onclick = props.onclick;
  // RailItem reports a click with an event, while the server's callback wants a room id, so the id
  // is copied into the adapter below.
  auto space_id = props.group.space.room_id;
  return reactive::component(
      RailItem,
      RailItemProps{
          .title = props.group.space.name,
          .active = props.active,
          .unread = unread,
          .mentions = mentions,
          .onclick = [onclick, space_id](const Event&) { onclick(space_id); },
          .children = avatar::avatar(
              {.key = space_id, .picture = props.group.space.avatar_url, .class_name = "server-pic", .name = ""}),
      });
}

Node Section(Scope&, const SectionProps& props) {
  auto section = el("div")
                     .attr("class", "section")
                     .child(icon(IconKind::DownChevron, "chevron"))
                     .child(el("span").attr("class", "section-title").child(text(props.title)));
  // Without on_add no button is made, and add_title then has no effect.
  if (props.on_add) {
    auto on_add = *props.on_add;
    std::move(section).child(el("button")
                                 .attr("class", "section-add")
                                 .attr("title", props.add_title)
                                 .on("click", [on_add](const Event& e) { on_add(e); })
                                 .child(icon(IconKind::Plus)));
  }
  return section;
}

Node TabButton(Scope&, const TabButtonProps& props) {
  auto tab_icon = el("span").attr("class", "tab-icon");
  // A user in avatar_user takes the place of the icon, and props.icon is then ignored.
  if (props.avatar_user) {
    std::move(tab_icon).child(reactive::component(TabAvatar, TabAvatarProps{*props.avatar_user}));
  } else {
    std::move(tab_icon).child(icon(props.icon));
  }
  // A number hides the dot: count 3 with dot set shows only "3". The dot needs a count of 0.
  if (props.count != 0) {
    std::move(tab_icon).child(mention_badge(props.count));
  } else if (props.dot) {
    std::move(tab_icon).child(el("span").attr("class", "tab-dot"));
  }
  auto onclick = props.onclick;
  return el("button")
      .attr("class", props.active ? "tab active" : "tab")
      .on("click", [onclick](const Event& e) { onclick(e); })
      .child(std::move(tab_icon))
      .child(el("span").attr("class", "tab-label").child(text(props.label)));
}

// Translates a body only if the whole text equals one of the fixed markers: "Photo" is translated,
// "Photo of us" comes back unchanged.
std::string room_preview_text(std::string_view body) {
  for (std::string_view marker : {"Encrypted message", "Photo", "Video", "Audio"}) {
    if (body == marker) return i18n::tr_string(marker);
  }
  constexpr std::string_view file_prefix = "File: ";
  // The name is cut off and passed as an argument, so for "File: notes.pdf" only the "File: " part
  // is translated.
  if (body.starts_with(file_prefix)) return i18n::tr("File: {}", {body.substr(file_prefix.size())});
  return std::string(body);
}

// Puts the sender before the text where it is needed. An own message gets "You: " even in a direct
// chat, because that test comes first; the other side of a direct chat gets no prefix; in a
// channel the result is like "Ann: hello".
std::string row_preview(const RoomSummary& room, const core::sync::LastMessage& last, std::string_view own_user_id) {
  std::string body = room_preview_text(last.body);
  if (last.sender == own_user_id) return i18n::tr("You: {}", {body});
  if (room.is_direct) return body;
  return last.sender_name + ": " + body;
}

// Gives an empty string when the context holds no session or the client has none. That matches no
// real sender, so row_preview then treats messages as written by others.
std::string own_user_id(Scope& scope) {
  auto session = scope.use_context<core::session::Session>();
  if (!session) return {};
  auto matrix_session = session->client.session();
  return matrix_session ? matrix_session->user_id : std::string();
}

Node ChannelRow(Scope& scope, const ChannelRowProps& props) {
  const RoomSummary& room = props.room;
  std::string own = own_user_id(scope);

  std::string class_name = "channel";
  // The open room never gets the unread class, although its count can still be shown below.
  if (props.active) {
    class_name += " active";
  } else if (room.unread_count != 0) {
    class_name += " unread";
  }
  // A direct room's avatar is keyed by dm_user_id, or by the room id when that is not set. Other
  // rooms get the hash icon.
  Node lead = room.is_direct ? avatar::avatar({.key = room.dm_user_id.value_or(room.room_id),
                                               .picture = room.avatar_url,
                                               .class_name = "sm",
                                               .name = ""})
                             : icon(IconKind::Hash, "hash");

  // In a direct chat unread messages count too, in a channel only notifications do. With 4 unread
  // and 1 notification, a direct row shows 4 and a channel row shows 1.
  std::uint64_t count = room.is_direct ? std::max(room.notification_count, room.unread_count) : room.notification_count;
  auto top = el("span").attr("class", "row-top").child(el("span").attr("class", "name").child(text(room.name)));
  if (count != 0) std::move(top).child(el("span").attr("class", "row-count").child(text(std::to_string(count))));
  std::move(top).child(el("span").attr("class", "row-gap"));
  auto row_text = el("span").attr("class", "row-text");
  // Without a last message the row has neither time nor preview. The time must be added to top
  // before top is moved into row_text.
  if (room.last_message) {
    std::move(top).child(
        el("span")
            .attr("class", "row-time")
            .child(text(i18n::short_day_label(static_cast<std::int64_t>(room.last_message->timestamp_ms)))));
    std::move(row_text)
        .child(std::move(top))
        .child(el("span").attr("class", "row-preview").child(text(row_preview(room, *room.last_message, own))));
  } else {
    std::move(row_text).child(std::move(top));
  }

  auto onclick = props.onclick;
  auto room_id = room.room_id;
  auto row = el("div")
                 .attr("class", class_name)
                 .attr("title", room.room_id)
                 .on("click", [onclick, room_id](const Event&) { onclick(room_id); })
                 .child(std::move(lead))
                 .child(std::move(row_text));
  if (!room.call_members.empty()) {
    std::move(row).child(el("span")
                             .attr("class", "in-call")
                             .attr("title", i18n::tr_string("Call in progress"))
                             .child(icon(IconKind::Volume)));
  }
  // This badge follows notification_count even for direct rooms. With 4 unread and no
  // notifications, row-count shows 4 and this badge is left out.
  if (room.notification_count != 0) {
    std::move(row).child(mention_badge(room.notification_count, "mention-badge inline desktop-only"));
  }
  return row;
}

Node InviteRow(Scope&, const InviteRowProps& props) {
  const InviteSummary& invite = props.invite;
  // is_space is tested first, so an invite flagged both as space and as direct is called a server.
  std::string kind = invite.is_space    ? i18n::tr_string("Server")
                     : invite.is_direct ? i18n::tr_string("Direct message")
                                        : i18n::tr_string("Channel");
  auto meta = el("div").attr("class", "invite-meta").child(text(kind));
  if (invite.inviter) std::move(meta).child(text(i18n::tr(" · from {}", {*invite.inviter})));

  // Makes one click handler for each answer. The callback and the id are copied into it, because
  // invite refers into props, which may be gone by the time of the click.
  auto answer = [respond = props.on_respond, room_id = invite.room_id](bool accept) {
    return [respond, room_id, accept](const Event&) { respond(room_id, accept); };
  };
  return el("div")
      .attr("class", "invite")
      .child(avatar::avatar({.key = invite.room_id,
                             .picture = std::nullopt,
                             .class_name = invite.is_space ? "sm server-pic" : "sm",
                             .name = ""}))
      .child(el("div")
                 .attr("class", "invite-text")
                 .child(el("div").attr("class", "invite-name").child(text(invite.name)))
                 .child(std::move(meta)))
      .child(el("button")
                 .attr("class", "round-btn ok")
                 .attr("title", i18n::tr_string("Accept"))
                 .flag("disabled", props.busy)
                 .on("click", answer(true))
                 .child(icon(IconKind::Check)))
      .child(el("button")
                 .attr("class", "round-btn")
                 .attr("title", i18n::tr_string("Decline"))
                 .flag("disabled", props.busy)
                 .on("click", answer(false))
                 .child(icon(IconKind::X)));
}

// The key lets the entry keep its identity when the server list changes order. An empty
// selected_server equals no id, so then no entry is active.
Node render_server_entry(const ServerGroup& group, const std::optional<std::string>& selected_server,
                         const RoomClick& onclick) {
  return reactive::component(
             ServerIcon,
             ServerIconProps{.group = group, .active = selected_server == group.space.room_id, .onclick = onclick})
      .key(group.space.room_id);
}

Node render_channel_row(const RoomSummary& room, const std::optional<std::string>& current_room,
                        const RoomClick& onclick) {
  return reactive::component(ChannelRow,
                             ChannelRowProps{.room = room, .active = current_room == room.room_id, .onclick = onclick})
      .key(room.room_id);
}

// Only the row whose id equals pending_invite is busy, which disables both of its buttons; the
// other invites can still be answered.
Node render_invite_row(const InviteSummary& invite, const std::optional<std::string>& pending_invite,
                       const InviteAnswer& on_respond) {
  return reactive::component(
             InviteRow,
             InviteRowProps{.invite = invite, .busy = pending_invite == invite.room_id, .on_respond = on_respond})
      .key(invite.room_id);
}

// Returns the node kept from an earlier frame unless something the component draws or calls has
// changed. The first request for a server creates its map entry here.
Node RowNodes::server_entry(const ServerGroup& group, const std::optional<std::string>& selected_server,
                            const RoomClick& onclick) {
  auto& kept = servers_[group.space.room_id];
  // Stamped even if the node is reused, since end_frame goes by this number alone.
  kept.frame = frame_;
  const bool active = selected_server == group.space.room_id;
  const auto* was = reactive::props_of(kept.node, ServerIcon);
  // The null test must come first, as the others read through the pointer. A handler that compares
  // unequal also forces a new node, so callers gain from the cache only if they pass the same
  // onclick each time.
  if (was == nullptr || was->group != group || was->active != active || was->onclick != onclick)
    kept.node = render_server_entry(group, selected_server, onclick);
  return kept.node;
}

// Same scheme as server_entry. When the current room moves from A to B and nothing else changes,
// just those two rows are rebuilt.
Node RowNodes::channel_row(const RoomSummary& room, const std::optional<std::string>& current_room,
                           const RoomClick& onclick) {
  auto& kept = channels_[room.room_id];
  kept.frame = frame_;
  const bool active = current_room == room.room_id;
  const auto* was = reactive::props_of(kept.node, ChannelRow);
  if (was == nullptr || was->room != room || was->active != active || was->onclick != onclick)
    kept.node = render_channel_row(room, current_room, onclick);
  return kept.node;
}

// Call it after all rows of a frame were requested. With frame_ at 7, entries stamped 7 stay and
// those still at 6 are erased; the counter then goes to 8. A room that comes back later gets a new
// node.
void RowNodes::end_frame() {
  std::erase_if(servers_, [&](const auto& entry) { return entry.second.frame != frame_; });
  std::erase_if(channels_, [&](const auto& entry) { return entry.second.frame != frame_; });
  ++frame_;
}

// The range is half-open: 0 and 5 give five rows with keys "0" to "4", and from at or above to
// gives none. Two calls under one parent need ranges that don't overlap to keep the keys distinct.
Node render_skeleton_rows(int from, int to) {
  std::vector<Node> rows;
  for (int i = from; i < to; ++i)
    rows.push_back(el("div").attr("class", "skeleton").key(std::to_string(i)));
  return reactive::fragment(std::move(rows));
}

}  // namespace zirk::app::workspace
