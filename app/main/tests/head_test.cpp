/*
 * Checks the composed page head as text: the order of its parts, that no embedded text closes its
 * element early, that it is built once, and that the style sheet has a selector for each listed
 * class. Small helpers count matches and cut out an element's content. Offsets are computed from
 * tag lengths, so the first test also shows that nothing stands between or after the parts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <string_view>

#include "app/main/head.hpp"

namespace {

using zirk::app::custom_head;

// Written out again rather than shared with the program, so a change to the tag there fails the
// first test until this copy is changed too.
constexpr std::string_view viewport =
    R"(<meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=1, viewport-fit=cover">)";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes outside ASCII.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Steps on by one character after a match, so overlapping matches would count too.
size_t count(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

// The text between the opening and closing tag that start at `from`.
std::string_view element_text(std::string_view head, std::string_view open, std::string_view close, size_t from) {
  // The caller passes the offset of the opening tag itself. If the closing tag were absent, the
  // length would be huge and substr would return the rest of the text.
  const size_t start = from + open.size();
  return head.substr(start, head.find(close, start) - start);
}

TEST(CustomHead, IsViewportThenStyleThenEmptyScriptThenVideoScript) {
  const std::string_view head = custom_head();
  // The later offsets build on this size and on the tags found, so these checks are ASSERTs that
  // end the test at the first mismatch.
  ASSERT_EQ(viewport.size(), 105u);
  ASSERT_TRUE(head.starts_with(viewport));

  const size_t style = viewport.size();
  ASSERT_EQ(head.substr(style, 7), "<style>");
  const std::string_view css = element_text(head, "<style>", "</style>", style);
  EXPECT_GT(css.size(), 10'000u);
  EXPECT_NE(css.find("--brand"), std::string_view::npos);

  // 7 is the length of "<style>" and 8 that of "</style>", which leads to the first script tag.
  const size_t scripts = style + 7 + css.size() + 8;
  ASSERT_EQ(head.substr(scripts, 25), "<script></script><script>");
  // The empty script element takes 8 + 9 = 17 characters, so this starts at the second opening
  // tag.
  const std::string_view js = element_text(head, "<script>", "</script>", scripts + 17);
  EXPECT_NE(js.find("__zirkVideo"), std::string_view::npos);
  // 25 characters of script tags, the script itself and the 9 of "</script>" must reach exactly
  // the end of the head.
  EXPECT_EQ(scripts + 25 + js.size() + 9, head.size());
  EXPECT_TRUE(head.ends_with("</script>"));
}

TEST(CustomHead, NoEmbeddedTextEndsItsElementEarly) {
  // HTML matches end tags without regard to case, and a comment opener changes how a script is tokenised.
  const std::string head = lowered(custom_head());
  // The tag names are searched without ">", so a tag with attributes or spaces would be counted as
  // well.
  EXPECT_EQ(count(head, "<style"), 1u);
  EXPECT_EQ(count(head, "</style"), 1u);
  // Two, for the empty element and the one with the video script.
  EXPECT_EQ(count(head, "<script"), 2u);
  EXPECT_EQ(count(head, "</script"), 2u);
  EXPECT_EQ(count(head, "<!--"), 0u);
  EXPECT_EQ(count(head, "<meta"), 1u);
}

TEST(CustomHead, ComposedOnce) {
  // Equal addresses show that both calls return the same string, not two equal copies.
  EXPECT_EQ(&custom_head(), &custom_head());
}

// Components select on these class names, so each must have a rule of its own.
TEST(CustomHead, StyleSheetStylesEveryClassOfTheMarkup) {
  // The view stays valid because custom_head returns a reference to a string that lives as long as
  // the program.
  const std::string_view head = custom_head();
  const std::string_view css = element_text(head, "<style>", "</style>", head.find("<style>"));
  const auto is_name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
  std::istringstream names(
      "muted small spacer icon primary secondary danger danger-fill secondary-btn tinted link-btn icon-btn "
      "trust ok warn chip enc chip-btn mention-badge inline round-btn ctl on off hang btn-label btn-count "
      "file-btn file-input phone-only desktop-only toast spinner skeleton big-icon empty-hint logo big "
      "logo-img splash login-bg login-card login-brand sub form-error form-info fineprint legal workspace "
      "tab-servers tab-messages tab-you no-server show-chat servers-empty rail rail-drag rail-item active "
      "unread add rail-icon rail-sep pill server-initials sidebar sidebar-header clickable open header-name "
      "header-action menu menu-item menu-sep menu-backdrop channels section section-title section-add "
      "chevron channel hash name row-text row-top row-gap row-time row-preview row-count invite invite-text "
      "invite-name invite-meta avatar sm xs md xl pic server-pic avatar-img presence online connecting "
      "offline user-panel me me-text me-name me-status chat chat-header header-avatar title-wrap title "
      "subtitle divider topic back-btn dm-hash messages direct messages-inner history-top welcome "
      "welcome-icon welcome-topic chat-empty day-divider new-divider notice notice-dot notice-group time "
      "msg head own sending failed selected pressing gutter-time msg-main msg-head author msg-line body "
      "emote meta utd rich edited msg-shield msg-state bubble-time chat-error att-image att-loading "
      "att-card openable att-icon att-text att-name att-meta att-saved att-err pdf-overlay pdf-viewer "
      "pdf-bar pdf-title pdf-frame composer composer-box composer-plus send-btn banner info compact "
      "banner-text banner-detail banner-error banner-btn ghost overlay dialog dialog-close dialog-actions "
      "close-only protect-approve dialog-wait dialog-hero form-dialog mono input-prefix recovery-key "
      "sec-group sec-row sec-text sec-link menu-sheet menu-preview cancel sas-grid sas-item sas-symbol "
      "sas-name sas-numbers protect-hero protect-title protect-lead protect-list protect-item protect-check "
      "pending protect-devices protect-devices-title protect-device protect-device-text protect-device-name "
      "protect-device-seen protect-device-out protect-device-confirm protect-device-actions protect-badge "
      "call-header-btn live call-panel here call-info call-status call-room call-e2ee call-btn active-warn "
      "call-strip has-video tiles tile speaking with-video tile-avatar tile-name tile-meta tile-muted "
      "tile-key level level-fill in-call voice-members voice-member video mirror screen-tile call-controls "
      "call-error tabbar tab tab-icon tab-dot tab-label tab-avatar you-page you-head you-avatar "
      "you-avatar-edit you-handle you-status you-status-dot you-shield you-shield-icon you-chip you-sub "
      "you-list you-row you-icon you-text you-tile orange green amber blue red grey you-signout you-footer "
      "titlebar-drag identity-warning ");
  // Reading with >> splits the list at spaces, so the trailing blank in the literal adds no empty
  // name.
  for (std::string name; names >> name;) {
    const std::string selector = "." + name;
    bool found = false;
    // Goes on past matches that are merely the start of a longer name. Searching for ".on" may
    // first hit ".online", where the next character "l" belongs to the name, so the search
    // continues one character further.
    for (size_t at = css.find(selector); at != std::string_view::npos && !found; at = css.find(selector, at + 1)) {
      const size_t end = at + selector.size();
      // A match at the very end of the sheet counts, and testing for that first keeps css[end]
      // within range.
      found = end == css.size() || !is_name_char(css[end]);
    }
    EXPECT_TRUE(found) << selector;
  }
}

}  // namespace
