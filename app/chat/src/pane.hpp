#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/chat/message.hpp"
#include "core/session/session.hpp"
#include "core/timeline/timeline.hpp"
#include "reactive/event.hpp"
#include "reactive/node.hpp"
#include "reactive/page.hpp"
#include "reactive/signal.hpp"
#include "reactive/tasks.hpp"

// The state of one conversation pane and the tasks that keep it in step with the room's timeline. Everything here
// runs on the interface thread.
namespace zirk::app::chat::detail {

using OpenTimeline = std::shared_ptr<core::timeline::RoomTimeline>;

struct PaneState {
  // Null until the timeline is open.
  reactive::Signal<OpenTimeline> current_timeline;
  reactive::Signal<core::timeline::TimelineRows> timeline_rows;
  reactive::Signal<std::optional<std::string>> chat_error;
  reactive::Signal<bool> history_loading;
  reactive::Signal<bool> reached_start;
  MenuTarget menu_target;
  // Files picked before the timeline opened, sent once it is.
  reactive::Signal<std::vector<reactive::PickedFile>> waiting_files;
  reactive::Page page;
  reactive::Spawner spawner;
};

inline constexpr std::uint16_t HISTORY_PAGE_EVENTS = 40;
inline constexpr double HISTORY_SCROLL_TRIGGER_PX = 400;

extern const char* const MESSAGES_VISIBLE_SCRIPT;
extern const char* const LONG_PRESS_SCRIPT;
extern const char* const AUTO_HISTORY_SCRIPT;
extern const char* const COMPOSER_SCRIPT;

// Opens the room's timeline, pages back once, and mirrors every published row list into the pane.
boost::asio::awaitable<void> watch_timeline(core::session::Session session, std::string room_id, PaneState pane);
// Pages back once, unless a page is loading, the start is shown or the timeline is not open.
void load_earlier(const PaneState& pane, bool at_start);
// The scroll trigger: pages back when less than the trigger distance is left above the visible part of the list.
void scroll_load_earlier(const PaneState& pane, bool at_start, const reactive::Event& event);
// Whether the page says the message list is visible; a failed or odd answer counts as not visible, so that no
// message is marked read unseen.
boost::asio::awaitable<bool> messages_visible(reactive::Page page);
// A receipt when the list is visible (gated), or at once.
boost::asio::awaitable<void> send_read_receipt_task(OpenTimeline timeline, std::optional<reactive::Page> gate);

// The composer form at the foot of the pane.
reactive::Node composer(const PaneState& pane, const std::string& placeholder);
// The pane's callback for "Delete for everyone".
void start_delete(const PaneState& pane, std::string item_id);
// Starts one upload task per file.
void upload_files(const PaneState& pane, const OpenTimeline& timeline, std::vector<reactive::PickedFile> files);

}  // namespace zirk::app::chat::detail
