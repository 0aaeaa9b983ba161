/*
 * Writes a modal as one line of text: its type name, then its fields in braces, with texts quoted
 * and escaped. The visitor needs an overload for every alternative of the variant, so a new kind
 * of modal does not compile until it has one here.
 */
#include "app/workspace/modal.hpp"

#include <fmt/format.h>

namespace zirk::app::workspace {

namespace {

// A text field as a quoted string whose quotes and control characters are escaped, so that two targets can never
// give one key.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    // The backslash is escaped too; otherwise a text ending in one would seem to escape the
    // closing quote.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

struct DebugText {
  std::string operator()(const modal::CreateServer&) const { return "CreateServer"; }
  std::string operator()(const modal::CreateChannel& m) const {
    return fmt::format("CreateChannel {{ space_id: {}, space_name: {} }}", quoted(m.space_id), quoted(m.space_name));
  }
  std::string operator()(const modal::Invite& m) const {
    return fmt::format("Invite {{ room_id: {}, name: {} }}", quoted(m.room_id), quoted(m.name));
  }
  std::string operator()(const modal::NewDm&) const { return "NewDm"; }
  std::string operator()(const modal::LeaveServer& m) const {
    return fmt::format("LeaveServer {{ space_id: {}, name: {} }}", quoted(m.space_id), quoted(m.name));
  }
  std::string operator()(const modal::Security&) const { return "Security"; }
  std::string operator()(const modal::Protection& m) const {
    return fmt::format("Protection {{ welcome: {} }}", m.welcome);
  }
  std::string operator()(const modal::DeleteAccount&) const { return "DeleteAccount"; }
  std::string operator()(const modal::SignOut&) const { return "SignOut"; }
};

}  // namespace

std::string debug_text(const Modal& modal) {
  return std::visit(DebugText{}, modal);
}

}  // namespace zirk::app::workspace
