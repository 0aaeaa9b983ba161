/*
 * Draws a message attachment either inline, as an image, video or audio player, or as a card with
 * name, size and a button. AttachmentView starts a bounded fetch for the preview; when that yields
 * nothing, or previews are ruled out, file_card takes over. A click on the card or its download
 * button sets a busy signal and spawns a task, which fetches the file, saves it or hands it to the
 * viewer, and reports back through the signals in CardState before it ends.
 */
#include "app/chat/attachment.hpp"

#include <chrono>
#include <cstdio>
#include <variant>

#include <fmt/format.h>
#include <boost/algorithm/string/case_conv.hpp>

#include "app/avatar/icon.hpp"
#include "app/call_ui/media.hpp"
#include "app/chat/downloads.hpp"
#include "app/i18n/translate.hpp"
#include "app/native.hpp"
#include "app/workspace/on_workers.hpp"
#include "base/base64.hpp"
#include "core/profile/profile.hpp"
#include "runtime/runtime.hpp"

namespace zirk::app::chat {

using avatar::icon;
using avatar::IconKind;
using core::timeline::MediaKind;
using reactive::el;
using reactive::Event;
using reactive::Node;
using reactive::Scope;
using reactive::Signal;
using reactive::text;

namespace {

struct Saved {
  std::filesystem::path path;
  bool operator==(const Saved&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
using DownloadResult = std::variant<std::monostate, Saved, Failed>;

// The card and its two tasks each hold a copy of this struct, yet a set from a task reaches the
// card. viewer_key has a value only while the PDF viewer is up.
struct CardState {
  Signal<DownloadResult> download_result;
  Signal<bool> downloading;
  Signal<std::optional<std::string>> viewer_key;
  Signal<bool> opening;
};

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Builds a data: URL, such as "data:image/png;base64,...", which an element can use as its src
// with no further request. Every failure ends as nullopt without a message, and AttachmentView
// then falls back to the file card. The arguments are taken by value because the coroutine goes on
// after its caller has returned.
boost::asio::awaitable<std::optional<std::string>> load_media_data_url(core::session::Session session, MediaInfo media,
                                                                       bool enabled) {
  if (!enabled || !media.source) co_return std::nullopt;
  // The bound stops a file that states no size, or a wrong one, as soon as it grows past what a preview may hold.
  auto bytes = co_await workspace::on_workers(
      core::profile::download_media(std::move(session), *media.source, PREVIEW_MAX_BYTES), "preview task failed");
  if (!bytes) co_return std::nullopt;
  const std::string mime = media.mimetype.value_or("application/octet-stream");
  co_return fmt::format("data:{};base64,{}", mime, base64::encode(*bytes));
}

// Each outcome, a missing source included, runs on to the two set calls at the end. An early
// co_return would leave the button disabled.
boost::asio::awaitable<void> download_attachment_task(core::session::Session session, MediaInfo media,
                                                      CardState state) {
  DownloadResult outcome;
  if (!media.source) {
    outcome = Failed{i18n::tr_string("File not available")};
  } else {
    auto bytes = co_await workspace::on_workers(core::profile::download_media(std::move(session), *media.source),
                                                "download task failed");
    if (!bytes) {
      outcome = Failed{bytes.error().chain_text()};
    } else {
      // The closure owns its folder, name and bytes, so it refers to nothing in this coroutine's
      // frame while the blocking task runs.
      auto save = [folder = download_folder(), name = media.name, content = std::move(*bytes)] {
        return save_new_file(folder, name, content);
      };
      auto saved = co_await runtime::spawn_blocking(std::move(save));
      if (saved) {
        outcome = Saved{std::move(*saved)};
      } else {
        outcome = Failed{saved.error().message()};
      }
    }
  }
  state.downloading.set(false);
  state.download_result.set(std::move(outcome));
}

// Success leaves download_result as it was. A failure overwrites it, so the error shows where a
// failed download's would, and a card that named a saved file offers the download again.
boost::asio::awaitable<void> open_attachment_task(std::string name, core::session::Session session,
                                                  std::shared_ptr<const core::timeline::MediaSource> source,
                                                  CardState state) {
  std::optional<std::string> error;
  if (!source) {
    error = i18n::tr_string("File not available");
  } else {
    auto bytes =
        co_await workspace::on_workers(core::profile::download_media(std::move(session), *source), "open task failed");
    if (!bytes) {
      error = bytes.error().chain_text();
    } else {
      std::string key = media_key(name, now_ms());
      // The bytes go into the store before viewer_key is set, because the key makes the card draw
      // an iframe that asks for them under /zirk-media/. The content type is fixed since file_card
      // spawns this task only for media that openable accepts.
      call_ui::opened_media().open(call_ui::OpenedMedia{
          .key = key, .content_type = "application/pdf", .bytes = std::string(bytes->begin(), bytes->end())});
      state.viewer_key.set(std::move(key));
    }
  }
  state.opening.set(false);
  if (error) state.download_result.set(Failed{std::move(*error)});
}

Node viewer_overlay(const MediaInfo& media, const std::string& key, CardState state) {
  return el("div")
      .attr("class", "overlay pdf-overlay")
      .child(
          el("div")
              .attr("class", "pdf-viewer")
              .child(el("div")
                         .attr("class", "pdf-bar")
                         .child(el("span").attr("class", "pdf-title").child(text(media.name)))
                         .child(el("button")
                                    .attr("class", "icon-btn")
                                    .attr("title", i18n::tr_string("Close"))
                                    .on("click",
                                        [state](const Event&) {
                                          state.viewer_key.set(std::nullopt);
                                          call_ui::opened_media().close();
                                        })
                                    .child(icon(IconKind::X))))
              .child(
                  el("iframe").attr("class", "pdf-frame").attr("src", "/zirk-media/" + key).attr("title", media.name)));
}

Node file_card(const reactive::Spawner& spawner, const AttachmentViewProps& props, CardState state,
               const std::optional<core::session::Session>& context_session) {
  const MediaInfo& media = props.media;
  const bool can_open = openable(media);

  Node overlay;
  if (const auto& key = state.viewer_key()) overlay = viewer_overlay(media, *key, state);

  auto meta = el("div").attr("class", "att-meta").child(text(format_size(i18n::ui_language(), media.size)));
  const DownloadResult& result = state.download_result();
  Node button;
  // A saved file turns the button into one that shows it in its folder. Both buttons stop
  // propagation because they sit inside the card, whose own click handler would otherwise open the
  // PDF as well.
  if (const auto* saved = std::get_if<Saved>(&result)) {
    std::move(meta).child(
        el("span").attr("class", "att-saved").child(text(i18n::tr(" · Saved to {}", {saved->path.string()}))));
    button = el("button")
                 .attr("class", "icon-btn")
                 .attr("title", i18n::tr_string("Show in folder"))
                 .on("click", [path = saved->path](const Event&) { reveal_in_explorer(path, [](bool) {}); },
                     {.stop_propagation = true})
                 .child(icon(IconKind::Check));
  } else {
    if (const auto* failed = std::get_if<Failed>(&result)) {
      std::move(meta).child(el("span").attr("class", "att-err").child(text(" · " + failed->text)));
    }
    button = el("button")
                 .attr("class", "icon-btn")
                 .attr("title", i18n::tr_string("Download"))
                 .flag("disabled", state.downloading())
                 .on("click",
                     [spawner, state, session = props.session, media](const Event&) {
                       // Set before the task is spawned, so the button does not depend on when the
                       // task first gets to run.
                       state.downloading.set(true);
                       spawner.spawn(download_attachment_task(session, media, state));
                     },
                     {.stop_propagation = true})
                 .child(icon(IconKind::Download));
  }

  auto card =
      el("div")
          .attr("class", can_open ? "att-card openable" : "att-card")
          .on("click",
              [can_open, context_session, spawner, state, name = media.name, source = media.source](const Event&) {
                if (!can_open || !context_session || state.opening.peek()) return;
                state.opening.set(true);
                spawner.spawn(open_attachment_task(name, *context_session, source, state));
              })
          .child(el("div").attr("class", "att-icon").child(icon(IconKind::File)))
          .child(el("div")
                     .attr("class", "att-text")
                     .child(el("div").attr("class", "att-name").attr("title", media.name).child(text(media.name)))
                     .child(std::move(meta)))
          .child(std::move(button));
  // The overlay is a sibling of the card, not its child, so clicks inside the viewer do not bubble
  // into the card's handler. With no viewer, an empty node holds its place.
  return reactive::fragment({std::move(overlay), std::move(card)});
}

}  // namespace

// An unknown size passes, since the bounded fetch in load_media_data_url enforces the limit
// anyway. A stated size equal to PREVIEW_MAX_BYTES passes too.
bool preview_enabled(const MediaInfo& media) {
  return media.kind != MediaKind::file && (!media.size || *media.size <= PREVIEW_MAX_BYTES);
}

// The type must match exactly, but the name is compared in lower case, so "Report.PDF" opens even
// with no type stated.
bool openable(const MediaInfo& media) {
  return media.mimetype == "application/pdf" || boost::algorithm::to_lower_copy(media.name).ends_with(".pdf");
}

// Keeps one decimal and uses a comma for Italian: 1.25 gives "1.2" or "1,2", as the tie goes to
// the even digit.
std::string format_decimal(i18n::Language language, double value) {
  // Wide enough for the largest finite double, which has 309 digits before the point.
  char buffer[512];
  // glibc's printf rounds the exact binary value, ties to even.
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  std::string out(buffer);
  if (language == i18n::Language::It) {
    for (char& c : out) {
      if (c == '.') c = ',';
    }
  }
  return out;
}

// Divides by 1024 up to three times and names the unit reached: 1023 gives "1023 B", 1536 gives
// "1.5 KB", 5242880 gives "5.0 MB". GB is the last unit, so larger sizes just get a bigger number.
// An unknown size gives the empty text.
std::string format_size(i18n::Language language, std::optional<std::uint64_t> size) {
  if (!size) return {};
  if (*size < 1024) return fmt::format("{} B", *size);
  double v = static_cast<double>(*size) / 1024;
  std::string_view unit = "KB";
  if (v >= 1024) {
    v /= 1024;
    unit = "MB";
  }
  if (v >= 1024) {
    v /= 1024;
    unit = "GB";
  }
  return fmt::format("{} {}", format_decimal(language, v), unit);
}

// Takes the name's length in bytes, not the name, so the key needs no escaping in a URL:
// "report.pdf" at 5000 gives "10-5000".
std::string media_key(const std::string& name, std::int64_t now) {
  return fmt::format("{}-{}", name.size(), now);
}

Node AttachmentView(Scope& scope, const AttachmentViewProps& props) {
  const bool enabled = preview_enabled(props.media);
  // Requested even when previews are off; the task then ends at once with nullopt. The hooks all
  // come before the first return, so each drawing calls them in the same order.
  auto preview = scope.use_resource(
      [session = props.session, media = props.media, enabled] { return load_media_data_url(session, media, enabled); });
  CardState state{
      .download_result = scope.use_signal([] { return DownloadResult{}; }),
      .downloading = scope.use_signal([] { return false; }),
      .viewer_key = scope.use_signal([] { return std::optional<std::string>(); }),
      .opening = scope.use_signal([] { return false; }),
  };
  // Only opening reads the signed-in session of the window; a card outside a workspace cannot open.
  const auto context_session = scope.use_context<core::session::Session>();
  if (enabled) {
    const auto& loaded = preview();
    // There are two levels of optional here: the outer is empty while the fetch runs, the inner
    // when it ended without a preview. The second case drops through to the file card.
    if (!loaded) return el("div").attr("class", "att-loading").child(el("div").attr("class", "spinner small"));
    if (const auto& url = *loaded) {
      const auto& media = props.media;
      switch (media.kind) {
        case MediaKind::video:
          return el("video").attr("class", "att-image").attr("src", *url).flag("controls", true);
        case MediaKind::audio:
          return el("audio").attr("src", *url).flag("controls", true);
        default:
          return el("img")
              .attr("class", "att-image")
              .attr("src", *url)
              .attr("alt", media.name)
              .attr("title", media.name);
      }
    }
  }
  return file_card(scope.spawner(), props, state, context_session);
}

}  // namespace zirk::app::chat
