/*
 * Feeds a chat pane from its room timeline and loads older messages on demand. watch_timeline
 * opens the timeline, publishes its handle in the pane state, starts a first page of history, then
 * copies the rows into the pane after every change and spawns a read receipt beside it. Scrolling
 * goes through scroll_load_earlier to load_earlier, which spawns the same history task. They share
 * history_loading: load_earlier sets it and refuses to start while it is set, and
 * load_history_task clears it.
 */
#include <cmath>

#include "app/i18n/errors.hpp"
#include "app/i18n/translate.hpp"
#include "app/workspace/on_workers.hpp"
#include "core/timeline/actions.hpp"
#include "pane.hpp"

namespace zirk::app::chat::detail {

// offsetParent is null while the list or a parent is hidden with display: none. The expression
// yields a real boolean, which messages_visible insists on.
const char* const MESSAGES_VISIBLE_SCRIPT =
    "const m = document.getElementById('messages'); return !!m && m.offsetParent !== null && "
    "document.visibilityState === 'visible'";

// The dataset mark keeps a second run from adding the listeners twice. A press of 420 ms that
// moves no more than 10 px on either axis sends a made-up contextmenu event. That one has
// isTrusted false, so it passes the capturing listener at the end, which swallows the browser's
// own event on touch screens.
const char* const LONG_PRESS_SCRIPT = R"JS(
const box = document.getElementById('messages');
if (!box || box.dataset.longpress) return;
box.dataset.longpress = '1';
let timer = null, x = 0, y = 0, el = null;
const cancel = () => {
  if (timer) clearTimeout(timer);
  timer = null;
  if (el) { el.classList.remove('pressing'); el = null; }
};
box.addEventListener('touchstart', (e) => {
  const msg = e.target.closest && e.target.closest('.msg');
  if (!msg || e.touches.length > 1) return;
  x = e.touches[0].clientX; y = e.touches[0].clientY;
  el = msg; msg.classList.add('pressing');
  timer = setTimeout(() => {
    const target = el;
    cancel();
    if (target) target.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y }));
  }, 420);
}, { passive: true });
box.addEventListener('touchmove', (e) => {
  if (!timer) return;
  const t = e.touches[0];
  if (t && (Math.abs(t.clientX - x) > 10 || Math.abs(t.clientY - y) > 10)) cancel();
}, { passive: true });
box.addEventListener('touchend', cancel);
box.addEventListener('touchcancel', cancel);
box.addEventListener('contextmenu', (e) => {
  if (e.isTrusted && window.matchMedia('(pointer: coarse)').matches) { e.preventDefault(); e.stopPropagation(); }
}, true);
)JS";

// Clicks the history button once it is within 300 px above the visible list: with the list's top
// at 100, its bottom edge must be below -200. The timer is kept on the element, so a second run
// does nothing, and it stops itself when the element leaves the page.
const char* const AUTO_HISTORY_SCRIPT = R"JS(
const box = document.getElementById('messages');
if (!box || box.__autoHistory) return;
box.__autoHistory = setInterval(() => {
  if (!document.body.contains(box)) { clearInterval(box.__autoHistory); return; }
  const button = box.querySelector('.history-top .link-btn');
  if (!button) return;
  const b = button.getBoundingClientRect(), l = box.getBoundingClientRect();
  if (b.bottom > l.top - 300 && b.top < l.bottom) button.click();
}, 600);
)JS";

namespace {

boost::asio::awaitable<void> load_history_task(OpenTimeline timeline, PaneState pane) {
  auto page = co_await workspace::on_workers(core::timeline::paginate_back(timeline->timeline, HISTORY_PAGE_EVENTS),
                                             "history task failed");
  if (page) {
    pane.reached_start.set(*page);
  } else {
    pane.chat_error.set(i18n::tr("Could not load history: {}", {i18n::friendly_error(page.error())}));
  }
  // Cleared after success and failure alike; left set, it would make load_earlier refuse further
  // pages.
  pane.history_loading.set(false);
}

// The receipt as a task with a value, which the workers' hand-over needs; a failure is logged by the core.
boost::asio::awaitable<bool> receipt(core::timeline::TimelineHandle timeline) {
  co_await core::timeline::send_read_receipt(std::move(timeline));
  co_return true;
}

}  // namespace

boost::asio::awaitable<bool> messages_visible(reactive::Page page) {
  auto answer = co_await page.eval(MESSAGES_VISIBLE_SCRIPT);
  co_return answer && answer->is_bool() && answer->get_bool();
}

// Without a gate the receipt goes out at once. With one, a hidden page sends nothing, and the next
// change of the rows asks again.
boost::asio::awaitable<void> send_read_receipt_task(OpenTimeline timeline, std::optional<reactive::Page> gate) {
  if (gate) {
    // Awaited apart from the condition (runtime/COROUTINES.md, rule 1: GCC 12 miscompiles awaits inside operators).
    const bool visible = co_await messages_visible(*gate);
    if (!visible) co_return;
  }
  co_await workspace::on_workers_or(receipt(timeline->timeline), false);
}

boost::asio::awaitable<void> watch_timeline(core::session::Session session, std::string room_id, PaneState pane) {
  auto opened = co_await workspace::on_workers(core::timeline::open_timeline(session, std::move(room_id)),
                                               "timeline task failed");
  if (!opened) {
    pane.chat_error.set(i18n::tr("Could not open the timeline: {}", {i18n::friendly_error(opened.error())}));
    pane.history_loading.set(false);
    co_return;
  }
  auto timeline = std::make_shared<core::timeline::RoomTimeline>(std::move(*opened));
  pane.current_timeline.set(timeline);
  if (!pane.waiting_files.peek().empty()) {
    // Copied before the list is emptied, so the files survive to be uploaded and are not picked up
    // twice.
    auto files = pane.waiting_files.peek();
    pane.waiting_files.set({});
    upload_files(pane, timeline, std::move(files));
  }
  pane.spawner.spawn(load_history_task(timeline, pane));
  for (;;) {
    // The rows are copied out in one statement, so the borrow ends before the co_await below.
    core::timeline::TimelineRows rows = *timeline->rows.borrow();
    pane.timeline_rows.set(std::move(rows));
    pane.spawner.spawn(send_read_receipt_task(timeline, pane.page));
    auto changed = co_await timeline->rows.changed();
    if (!changed) break;
  }
}

void load_earlier(const PaneState& pane, bool at_start) {
  if (pane.history_loading.peek() || at_start) return;
  const auto& timeline = pane.current_timeline.peek();
  if (!timeline) return;
  pane.history_loading.set(true);
  pane.spawner.spawn(load_history_task(timeline, pane));
}

void scroll_load_earlier(const PaneState& pane, bool at_start, const reactive::Event& event) {
  const auto& s = event.scroll;
  // Pixels left above the visible part. abs lets top count downwards from 0: height 2000, client
  // height 1000 and top -600 leave 400.
  const double distance = s.height - (s.client_height + std::abs(s.top));
  if (distance < HISTORY_SCROLL_TRIGGER_PX) load_earlier(pane, at_start);
}

}  // namespace zirk::app::chat::detail
