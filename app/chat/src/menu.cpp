/*
 * Builds the action sheet for one message and the script that copies its text. The sheet shows a
 * preview, then the actions that the row's kind and ownership permit, and hands closing and
 * deleting to callbacks from its props. Copying passes the text through js_string_literal, which
 * decodes it byte by byte so that it can stand inside JavaScript source. Deleting takes two
 * clicks, tracked by a signal local to the menu.
 */
#include "app/chat/menu.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "app/avatar/icon.hpp"
#include "app/chat/message.hpp"
#include "app/chat/time_labels.hpp"
#include "app/i18n/translate.hpp"

namespace zirk::app::chat {

using avatar::icon;
using avatar::IconKind;
using core::timeline::EmoteMessage;
using core::timeline::MediaInfo;
using core::timeline::MessageRow;
using core::timeline::NoticeMessage;
using core::timeline::RedactedMessage;
using core::timeline::TextMessage;
using reactive::el;
using reactive::Node;
using reactive::Scope;
using reactive::text;

namespace {

constexpr char32_t replacement_character = 0xFFFD;

// The code point at `at` and its length in bytes. Accepts the three-byte form of a surrogate, which some peers
// produce for a lone one; anything else ill-formed is one U+FFFD per byte.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
  // The caller must keep `at` below the size, since the first byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return {b0, 1};
  auto continuation = [&](std::size_t i) {
    return at + i < s.size() && (static_cast<unsigned char>(s[at + i]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[at + i]) & 0x3F); };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in overlong form.
  // C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF && continuation(1)) return {(char32_t(b0 & 0x1F) << 6) | bits(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && continuation(1) && continuation(2)) {
    const char32_t c = (char32_t(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    // Below 0x800 the form is overlong. Surrogates pass here: ED A0 80 gives 0xD800.
    if (c >= 0x800) return {c, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && continuation(1) && continuation(2) && continuation(3)) {
    const char32_t c = (char32_t(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    // F0 can start an overlong form and F4 can run past the last code point (F4 90 80 80 would be
    // 0x110000), so the result is checked and not just the lead byte.
    if (c >= 0x10000 && c <= 0x10FFFF) return {c, 4};
  }
  // Consuming one byte keeps the caller's loop moving and lets it pick up a valid sequence right
  // after the bad byte.
  return {replacement_character, 1};
}

bool needs_code_point_escape(char32_t c) {
  // The plain space is itself in the space separator category, so it has to be let through before
  // the switch.
  if (c == U' ') return false;
  const auto cp = static_cast<UChar32>(c);
  // A combining mark would otherwise attach to the character before it, even to the opening quote.
  if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string js_string_literal(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  std::size_t at = 0;
  while (at < s.size()) {
    const auto [c, length] = decode_at(s, at);
    // A real U+FFFD in the text takes three bytes, so length 1 tells a decoding failure from it;
    // the real one is copied unchanged.
    const bool bad_byte = c == replacement_character && length == 1 && static_cast<unsigned char>(s[at]) >= 0x80;
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0': {
        // "\0" before a digit would read as a legacy octal escape, another character.
        const bool digit_follows = at + 1 < s.size() && s[at + 1] >= '0' && s[at + 1] <= '9';
        out += digit_follows ? "\\u{0}" : "\\0";
        break;
      }
      default:
        if (bad_byte || needs_code_point_escape(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(s.substr(at, length));
        }
    }
    at += length;
  }
  out += '"';
  return out;
}

// The text enters the script only as a literal argument, so quotes and line breaks in it stay
// data. The hidden textarea serves when the clipboard API is absent or its promise is rejected; it
// must be in the document before it can be selected, and is removed even if the copy throws.
void copy_to_clipboard(const reactive::Page& page, std::string_view text) {
  page.run(
      "(function (t) {"
      " const fallback = () => {"
      "  const area = document.createElement('textarea');"
      "  area.value = t; area.style.position = 'fixed'; area.style.opacity = '0';"
      "  document.body.appendChild(area); area.select();"
      "  try { document.execCommand('copy'); } catch (e) {}"
      "  area.remove();"
      " };"
      " if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(t).catch(fallback);"
      " else fallback();"
      "})(" +
      js_string_literal(text) + ");");
}

// Empty on purpose: the handler exists to carry its options. A click inside the sheet that bubbled
// up to the overlay would close the menu.
void stop_propagation(const reactive::Event&) {}

// For media the preview is the name. Kinds without a text of their own give nullopt, and the menu
// then shows only author and time.
std::optional<std::string> menu_preview_text(const MessageRow& row) {
  if (const auto* t = std::get_if<TextMessage>(&row.kind)) return t->body;
  if (const auto* e = std::get_if<EmoteMessage>(&row.kind)) return e->body;
  if (const auto* n = std::get_if<NoticeMessage>(&row.kind)) return n->body;
  if (const auto* m = std::get_if<MediaInfo>(&row.kind)) return m->name;
  return std::nullopt;
}

Node MessageMenu(Scope& scope, const MessageMenuProps& props) {
  // False until the first click on "Delete message"; the same place in the sheet then offers the
  // final delete.
  auto confirming = scope.use_signal([] { return false; });
  const MessageRow& row = props.row;
  const auto preview = menu_preview_text(row);
  auto on_close = props.on_close;

  auto head = el("div")
                  .attr("class", "menu-preview")
                  .child(el("span")
                             .attr("class", "author")
                             .attr("style", fmt::format("--h: {}", author_hue(row.sender)))
                             .child(text(row.sender_name)))
                  .child(el("span").attr("class", "time").child(text(format_full_time(row.timestamp_ms))));
  if (preview && !preview->empty()) std::move(head).child(el("p").child(text(*preview)));

  auto sheet = el("div")
                   .attr("class", "dialog menu-sheet")
                   .attr("role", "menu")
                   .on("click", stop_propagation, stop_propagation_options)
                   .child(std::move(head));
  // Narrower than having a preview: a media name is shown above but is not offered for copying.
  const bool copyable = std::holds_alternative<TextMessage>(row.kind) ||
                        std::holds_alternative<EmoteMessage>(row.kind) ||
                        std::holds_alternative<NoticeMessage>(row.kind);
  if (copyable) {
    auto page = scope.page();
    std::move(sheet).child(el("button")
                               .attr("class", "menu-item")
                               .attr("role", "menuitem")
                               .on("click",
                                   [page, copied = preview.value_or(""), on_close](const reactive::Event&) {
                                     copy_to_clipboard(page, copied);
                                     on_close();
                                   })
                               .child(icon(IconKind::Copy))
                               .child(text(i18n::tr("Copy text", {}))));
  }
  if (row.own && !std::holds_alternative<RedactedMessage>(row.kind)) {
    auto item = el("button").attr("class", "menu-item danger").attr("role", "menuitem");
    if (confirming()) {
      std::move(item)
          .on("click", [on_delete = props.on_delete, id = row.id](const reactive::Event&) { on_delete(id); })
          .child(icon(IconKind::Trash))
          .child(text(i18n::tr("Delete for everyone", {})));
    } else {
      std::move(item)
          .on("click", [confirming](const reactive::Event&) { confirming.set(true); })
          .child(icon(IconKind::Trash))
          .child(text(i18n::tr("Delete message", {})));
    }
    std::move(sheet).child(std::move(item));
  }
  std::move(sheet).child(el("button")
                             .attr("class", "menu-item cancel")
                             .on("click", [on_close](const reactive::Event&) { on_close(); })
                             .child(text(i18n::tr("Cancel", {}))));
  // Clicks outside the sheet land here and close the menu.
  return el("div")
      .attr("class", "overlay")
      .on("click", [on_close](const reactive::Event&) { on_close(); })
      .child(std::move(sheet));
}

}  // namespace zirk::app::chat
