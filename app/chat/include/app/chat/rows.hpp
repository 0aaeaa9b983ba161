#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/entries.hpp"
#include "app/i18n/language.hpp"
#include "core/session/session.hpp"
#include "core/sync/sync_state.hpp"
#include "reactive/node.hpp"
#include "reactive/scope.hpp"

// Drawing the entries of a message list: day dividers, the unread divider, state notices and their groups, and the
// block at the start of a room. Messages are drawn by Message.
namespace zirk::app::chat {

// Every row of a list shares one copy of the session, which the row compares by identity.
using SharedSession = std::shared_ptr<const core::session::Session>;

struct RowProps {
  SharedSession session;
  SharedRow row;
  bool head = false;
  bool operator==(const RowProps&) const = default;
};
reactive::Node Row(reactive::Scope& scope, const RowProps& props);

struct NoticeGroupProps {
  std::vector<SharedRow> rows;
  bool operator==(const NoticeGroupProps&) const = default;
};
// Collapsed into one line until clicked; never collapses again.
reactive::Node NoticeGroup(reactive::Scope& scope, const NoticeGroupProps& props);

struct WelcomeProps {
  core::sync::RoomSummary summary;
  bool operator==(const WelcomeProps&) const = default;
};
reactive::Node Welcome(reactive::Scope& scope, const WelcomeProps& props);

// One element per entry, keyed by its (first) row's id, so that unchanged rows keep their components.
std::vector<reactive::Node> map_timeline_entries(std::vector<TimelineEntry> entries, const SharedSession& session);

// The line of a state notice; nothing for any other row.
reactive::Node render_notice_line(const core::timeline::TimelineRow& row);

// A notice sentence the core built in English, in `language`, by fixed tables of endings and phrases.
std::string localize_notice(i18n::Language language, std::string_view text);
std::string localize_notice(std::string_view text);

}  // namespace zirk::app::chat
