#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/session/session.hpp"
#include "core/timeline/rows.hpp"
#include "reactive/node.hpp"
#include "reactive/scope.hpp"
#include "reactive/signal.hpp"

namespace zirk::app::chat {

using core::timeline::MessageRow;

// The message whose menu is open; the pane provides it to its descendants.
struct MenuTarget {
  reactive::Signal<std::optional<MessageRow>> row;
  bool operator==(const MenuTarget&) const = default;
};

struct MessageProps {
  // Shared by the rows of one list.
  std::shared_ptr<const core::session::Session> session;
  MessageRow row;
  bool head = false;
  bool operator==(const MessageProps&) const = default;
};
// One message: author block head or gutter time, body by kind, edit mark, shield, time and send state. Its context
// menu opens the message menu when the kind allows one.
reactive::Node Message(reactive::Scope& scope, const MessageProps& props);

// The hue (0-359) of a sender's name: h = h * 31 + byte over the user ID's UTF-8, from 7, modulo 2^32, then 360.
std::uint32_t author_hue(std::string_view user_id);

// Whether a message of this row offers a menu: text, emote and notice always, the user's own unless deleted.
bool has_message_menu(const MessageRow& row);

}  // namespace zirk::app::chat
