/*
 * Renders one message row: avatar or gutter time, an optional author line, the body for its kind,
 * and marks for edits, encryption and sending. Whether the row opens an author block is decided by
 * the caller and arrives as props.head. When a MenuTarget is in context, a right click stores the
 * row there, and the row whose id is stored is drawn as selected. author_hue and has_message_menu
 * are rules that code outside this renderer can call as well.
 */
#include "app/chat/message.hpp"

#include <fmt/format.h>

#include "app/avatar/avatar.hpp"
#include "app/avatar/icon.hpp"
#include "app/chat/attachment.hpp"
#include "app/chat/time_labels.hpp"
#include "app/i18n/translate.hpp"

namespace zirk::app::chat {

using avatar::icon;
using avatar::IconKind;
using core::timeline::EmoteMessage;
using core::timeline::MediaInfo;
using core::timeline::NoticeMessage;
using core::timeline::RedactedMessage;
using core::timeline::TextMessage;
using core::timeline::UndecryptableMessage;
using core::timeline::UnsupportedMessage;
using reactive::el;
using reactive::Node;
using reactive::Scope;
using reactive::text;

namespace {

using SendKind = core::timeline::SendState::Kind;

// The CSS classes that carry the row's state. Sending and failed exclude each other, and any other
// send state adds nothing.
std::string message_class(const MessageProps& props, bool selected) {
  std::string out = "msg";
  if (props.head) out += " head";
  if (props.row.own) out += " own";
  if (selected) out += " selected";
  if (props.row.send_state.kind == SendKind::sending) {
    out += " sending";
  } else if (props.row.send_state.kind == SendKind::failed) {
    out += " failed";
  }
  return out;
}

// When html is present it wins and the plain text is ignored. It is inserted as markup, so it has
// to be fit for that before it reaches the row; the plain text becomes a text node and is not
// parsed.
Node rich_or_plain(const MessageRow& row, std::string plain) {
  if (row.html) return el("div").attr("class", "body rich").inner_html(*row.html);
  return el("div").attr("class", "body").child(text(std::move(plain)));
}

Node body(const MessageProps& props) {
  const MessageRow& row = props.row;
  // Picks the body at compile time for each alternative of the variant. The static_assert in the
  // last branch turns a newly added kind into a build error instead of showing it as unsupported.
  return std::visit(
      [&](const auto& kind) -> Node {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, TextMessage>) {
          return rich_or_plain(row, kind.body);
        } else if constexpr (std::is_same_v<K, NoticeMessage>) {
          // Only the plain body goes through translation; a notice with html is shown as it came.
          return rich_or_plain(row, i18n::tr_string(kind.body));
        } else if constexpr (std::is_same_v<K, EmoteMessage>) {
          // Emotes ignore html and put the name in front: "* Ann waves".
          return el("div").attr("class", "body emote").child(text("* " + row.sender_name + " " + kind.body));
        } else if constexpr (std::is_same_v<K, MediaInfo>) {
          // Dereferences the session, so a media row needs a non-null one.
          return reactive::component(AttachmentView, AttachmentViewProps{.session = *props.session, .media = kind});
        } else if constexpr (std::is_same_v<K, RedactedMessage>) {
          return el("div").attr("class", "body meta").child(text(i18n::tr("Message deleted", {})));
        } else if constexpr (std::is_same_v<K, UndecryptableMessage>) {
          return el("div")
              .attr("class", "body meta utd")
              .attr("title", i18n::tr("The room key for this message hasn't reached this session. It may arrive "
                                      "later, or you can verify this session from another one.",
                                      {}))
              .child(icon(IconKind::Lock))
              .child(text(i18n::tr("Unable to decrypt this message yet.", {})));
        } else {
          static_assert(std::is_same_v<K, UnsupportedMessage>);
          return el("div").attr("class", "body meta").child(text(i18n::tr("Unsupported {}", {kind.type})));
        }
      },
      row.kind);
}

// Shows a clock while sending and the error as a tooltip after a failure. In other states it
// returns an empty node, so message_line can add the result without a check.
Node send_state_mark(const MessageRow& row) {
  const auto& state = row.send_state;
  if (state.kind == SendKind::sending) {
    return el("span").attr("class", "msg-state").attr("title", i18n::tr("Sending…", {})).child(icon(IconKind::Clock));
  }
  if (state.kind == SendKind::failed) {
    return el("span")
        .attr("class", "msg-state failed")
        .attr("title", state.error)
        .child(icon(IconKind::AlertCircle))
        .child(text(i18n::tr("Not sent", {})));
  }
  return Node();
}

Node message_line(const MessageProps& props) {
  const MessageRow& row = props.row;
  auto line = el("div").attr("class", "msg-line").child(body(props));
  if (row.edited) std::move(line).child(el("span").attr("class", "edited").child(text(i18n::tr("(edited)", {}))));
  // A deleted message has no content left to warn about, so its shield is dropped.
  if (row.shield && !std::holds_alternative<RedactedMessage>(row.kind)) {
    std::move(line).child(el("span")
                              .attr("class", "msg-shield")
                              .attr("title", *row.shield)
                              .child(icon(row.encrypted ? IconKind::ShieldAlert : IconKind::LockOpen)));
  }
  return std::move(line)
      .child(el("span").attr("class", "bubble-time").child(text(format_message_time(row.timestamp_ms))))
      .child(send_state_mark(row));
}

}  // namespace

// Maps a user id to a hue from 0 to 359, the same on each call, so the menu preview and the
// message head agree on the colour. The sum wraps in 32 bits. For "a" it is 7 * 31 + 97 = 314; for
// "ab" it is 314 * 31 + 98 = 9832, which leaves 112.
std::uint32_t author_hue(std::string_view user_id) {
  std::uint32_t h = 7;
  // Unsigned, so that bytes above 0x7F add the same value whether or not the platform's char is
  // signed.
  for (unsigned char b : user_id)
    h = h * 31 + b;
  return h % 360;
}

// Has to agree with the items MessageMenu builds: text kinds can be copied by anyone, and other
// kinds offer only deletion, which needs an own message that is not yet deleted. If the two drift
// apart, a menu could open with nothing but Cancel.
bool has_message_menu(const MessageRow& row) {
  if (std::holds_alternative<TextMessage>(row.kind) || std::holds_alternative<EmoteMessage>(row.kind) ||
      std::holds_alternative<NoticeMessage>(row.kind)) {
    return true;
  }
  return row.own && !std::holds_alternative<RedactedMessage>(row.kind);
}

Node Message(Scope& scope, const MessageProps& props) {
  // May be absent; the message then has no menu and is not drawn as selected.
  const auto target = scope.use_context<MenuTarget>();
  const MessageRow& row = props.row;
  bool selected = false;
  if (target) {
    const auto& open = target->row();
    // Compared by id, because the target holds its own copy of the row, which may differ from the
    // current one in other fields.
    selected = open && open->id == row.id;
  }
  auto root = el("div").attr("class", message_class(props, selected));
  if (target) {
    // Chosen page-side before the handler runs: over a message the webview's own menu never shows.
    std::move(root).on("contextmenu",
                       [menu = target->row, row](const reactive::Event&) {
                         if (has_message_menu(row)) menu.set(row);
                       },
                       {.prevent_default = true});
  }
  if (props.head) {
    // The avatar is given the user id as its name too, not the display name.
    std::move(root).child(avatar::avatar({.key = row.sender, .picture = row.sender_avatar, .name = row.sender}));
  } else {
    // Later messages of a block have no author line, so their time takes the avatar's place.
    std::move(root).child(el("span")
                              .attr("class", "gutter-time")
                              .attr("title", day_time_label(row.timestamp_ms))
                              .child(text(format_message_time(row.timestamp_ms))));
  }
  auto main = el("div").attr("class", "msg-main");
  if (props.head) {
    std::move(main).child(el("div")
                              .attr("class", "msg-head")
                              .child(el("span")
                                         .attr("class", "author")
                                         .attr("title", row.sender)
                                         .attr("style", fmt::format("--h: {}", author_hue(row.sender)))
                                         .child(text(row.sender_name)))
                              .child(el("span")
                                         .attr("class", "time")
                                         .attr("title", day_time_label(row.timestamp_ms))
                                         .child(text(format_full_time(row.timestamp_ms)))));
  }
  std::move(main).child(message_line(props));
  return std::move(root).child(std::move(main));
}

}  // namespace zirk::app::chat
