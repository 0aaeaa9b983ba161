#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/timeline/rows.hpp"
#include "reactive/callback.hpp"
#include "reactive/event.hpp"
#include "reactive/node.hpp"
#include "reactive/page.hpp"
#include "reactive/scope.hpp"

// The sheet that acts on one message (copy, delete for everyone), and the clipboard it copies to.
namespace zirk::app::chat {

struct MessageMenuProps {
  core::timeline::MessageRow row;
  reactive::Callback<void()> on_close;
  // Takes the message's item ID.
  reactive::Callback<void(std::string)> on_delete;
  bool operator==(const MessageMenuProps&) const = default;
};
reactive::Node MessageMenu(reactive::Scope& scope, const MessageMenuProps& props);

// The plain text the menu previews and copies: the body of a text, emote or notice, a file's name, else none.
std::optional<std::string> menu_preview_text(const core::timeline::MessageRow& row);

// `text` as a double-quoted script string literal that any script engine reads back as exactly `text`: quotes,
// backslashes and control, format, separator, private-use, unassigned and combining characters escaped (U+2028 and
// U+2029 included). Bytes that are not UTF-8 become escaped U+FFFD, an encoded lone surrogate stays that surrogate.
std::string js_string_literal(std::string_view text);

// Copies `text` to the clipboard through the page, falling back to the document's copy command.
void copy_to_clipboard(const reactive::Page& page, std::string_view text);

// A click handler that keeps the click from reaching the elements around it; the stopping itself is done page-side
// by the listener's options.
void stop_propagation(const reactive::Event& event);
inline constexpr reactive::ListenOptions stop_propagation_options{.stop_propagation = true};

}  // namespace zirk::app::chat
