/*
 * Provides the message box of a conversation and the work behind it: sending text, uploading files
 * and deleting messages. The typed text lives in the page, not in a signal, so scripts clear and
 * resize the box, finding it by the ids that composer sets. Handlers take the open timeline from
 * the pane and spawn tasks, and a task that fails puts its message in chat_error.
 */
#include <filesystem>

#include "app/avatar/icon.hpp"
#include "app/i18n/errors.hpp"
#include "app/i18n/translate.hpp"
#include "app/workspace/on_workers.hpp"
#include "base/unicode.hpp"
#include "core/timeline/actions.hpp"
#include "pane.hpp"

namespace zirk::app::chat::detail {

using avatar::icon;
using avatar::IconKind;
using reactive::el;
using reactive::Event;
using reactive::Node;

// Must run as a function body, because of the early return. The wired mark keeps a second run from
// adding the listeners twice. The list's newest end is scrollTop 0 and older messages lie at
// negative values, so above -80 counts as near the end, and typing then pins the list there;
// submitting pins it at once and after 250 and 700 ms. On touch screens Enter starts a new line;
// elsewhere it sends, unless Shift is held or an input method is composing. Cancelling mousedown
// keeps focus in the box; cancelling touchend suppresses the click, so that handler submits
// itself.
const char* const COMPOSER_SCRIPT = R"JS(
const input = document.getElementById('composer-input');
if (!input || input.dataset.wired) return;
input.dataset.wired = '1';
const touch = window.matchMedia('(pointer: coarse)').matches;
const limit = touch ? 132 : 240;
const form = input.form;
const pin = () => { const list = document.getElementById('messages'); if (list) list.scrollTop = 0; };
input.addEventListener('input', () => {
  const list = document.getElementById('messages');
  const atEnd = !list || list.scrollTop > -80;
  input.style.height = 'auto';
  input.style.height = Math.min(input.scrollHeight, limit) + 'px';
  if (atEnd) pin();
});
if (form) form.addEventListener('submit', () => { pin(); setTimeout(pin, 250); setTimeout(pin, 700); });
if (!touch) {
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      if (form) form.requestSubmit();
    }
  });
}
const send = form && form.querySelector('.send-btn');
if (send) {
  send.addEventListener('mousedown', (e) => { if (document.activeElement === input) e.preventDefault(); });
  send.addEventListener('touchend', (e) => {
    if (document.activeElement === input) { e.preventDefault(); if (form) form.requestSubmit(); }
  });
}
if (!touch) input.focus();
)JS";

namespace {

// Setting the value from a script fires no input event, so the height has to be reset here too.
constexpr const char* clear_composer_script =
    "const i = document.getElementById('composer-input'); if (i) { i.value = ''; i.style.height = 'auto'; }";
// Without this, picking the same file twice in a row would fire no change event the second time.
constexpr const char* clear_file_input_script =
    "const f = document.getElementById('composer-file'); if (f) f.value = '';";

boost::asio::awaitable<void> send_message_task(std::string text, OpenTimeline timeline,
                                               reactive::Signal<std::optional<std::string>> chat_error) {
  auto sent = co_await workspace::on_workers(core::timeline::send_message(timeline->timeline, std::move(text)),
                                             "send task failed");
  if (!sent) chat_error.set(i18n::friendly_error(sent.error()));
}

boost::asio::awaitable<void> upload_file_task(reactive::PickedFile file, OpenTimeline timeline,
                                              reactive::Signal<std::optional<std::string>> chat_error) {
  auto uploaded = co_await workspace::on_workers(core::timeline::upload_attachment(timeline->timeline, file.path),
                                                 "upload task failed");
  if (!uploaded) {
    // A path of "/tmp/a.png" puts "a.png: " before the error. A path with no last part, such as
    // one ending in a slash, falls back to the picked file's name.
    std::string name = std::filesystem::path(file.path).filename().string();
    if (name.empty()) name = file.name;
    chat_error.set(name + ": " + i18n::friendly_error(uploaded.error()));
  }
}

boost::asio::awaitable<void> delete_message_task(std::string id, OpenTimeline timeline,
                                                 reactive::Signal<std::optional<std::string>> chat_error) {
  auto deleted = co_await workspace::on_workers(core::timeline::redact_message(timeline->timeline, std::move(id)),
                                                "delete task failed");
  if (!deleted) chat_error.set(i18n::friendly_error(deleted.error()));
}

void submit_composer(const PaneState& pane, const Event& event) {
  std::string body = event.form_value("body");
  // Trimming only decides whether there is anything to send; the body goes out as typed, outer
  // spaces included.
  auto trimmed = unicode::trim(body);
  if (!trimmed || trimmed->empty()) return;
  const auto& timeline = pane.current_timeline.peek();
  // Until the timeline is open there is nowhere to send: the text stays in the box rather than vanish unsent.
  if (!timeline) return;
  pane.page.run(clear_composer_script);
  pane.spawner.spawn(send_message_task(std::move(body), timeline, pane.chat_error));
}

// Entries without a path are dropped, as the upload reads from the path. The rest are copied out
// of the event before the page's input is reset.
void pick_files(const PaneState& pane, const Event& event) {
  std::vector<reactive::PickedFile> files;
  for (const auto& file : event.files) {
    if (!file.path.empty()) files.push_back(file);
  }
  pane.page.run(clear_file_input_script);
  if (files.empty()) return;
  if (const auto& timeline = pane.current_timeline.peek()) {
    upload_files(pane, timeline, std::move(files));
    return;
  }
  // Kept until the timeline opens; the watch task sends them then.
  pane.waiting_files.update([&](auto& waiting) { waiting.insert(waiting.end(), files.begin(), files.end()); });
}

}  // namespace

// Each file gets its own task, so one failed upload does not stop the others.
void upload_files(const PaneState& pane, const OpenTimeline& timeline, std::vector<reactive::PickedFile> files) {
  for (auto& file : files)
    pane.spawner.spawn(upload_file_task(std::move(file), timeline, pane.chat_error));
}

// The menu closes first, whether or not a timeline is open to delete from.
void start_delete(const PaneState& pane, std::string item_id) {
  pane.menu_target.row.set(std::nullopt);
  if (const auto& timeline = pane.current_timeline.peek()) {
    pane.spawner.spawn(delete_message_task(std::move(item_id), timeline, pane.chat_error));
  }
}

// The textarea's name must stay "body", which submit_composer reads, and the ids must match those
// in the scripts. prevent_default keeps the browser from submitting the form itself and leaving
// the page. The file input sits inside its label so that a click on the icon opens the file
// chooser.
Node composer(const PaneState& pane, const std::string& placeholder) {
  auto page = pane.page;
  return el("form")
      .attr("class", "composer")
      .on("submit", [pane](const Event& e) { submit_composer(pane, e); }, {.prevent_default = true})
      .child(el("div")
                 .attr("class", "composer-box")
                 .child(el("label")
                            .attr("class", "composer-plus")
                            .attr("title", i18n::tr("Upload a file (end-to-end encrypted)", {}))
                            .child(el("input")
                                       .attr("id", "composer-file")
                                       .attr("type", "file")
                                       .flag("multiple", true)
                                       .attr("class", "file-input")
                                       .on("change", [pane](const Event& e) { pick_files(pane, e); }))
                            .child(icon(IconKind::Paperclip)))
                 .child(el("textarea")
                            .attr("id", "composer-input")
                            .attr("name", "body")
                            .attr("rows", "1")
                            .attr("autocomplete", "off")
                            .attr("spellcheck", "true")
                            .attr("placeholder", placeholder)
                            .on("mounted", [page](const Event&) { page.run(COMPOSER_SCRIPT); }))
                 .child(el("button")
                            .attr("class", "send-btn")
                            .attr("type", "submit")
                            .attr("title", i18n::tr("Send", {}))
                            .child(icon(IconKind::Send))));
}

}  // namespace zirk::app::chat::detail
