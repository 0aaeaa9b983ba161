/*
 * Shows desktop notifications through libnotify, one caller at a time. A mutex covers the whole
 * exchange: connecting or renaming, the capability query and the show call all happen under it.
 * Title and body both pass through notification_text, but only the body may be escaped, and only
 * after the server has said that it reads markup.
 */
#include "platform/notifications.hpp"

#include <libnotify/notify.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/html.hpp"
#include "base/unicode.hpp"

namespace zirk::platform {

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Asked before every notification: the server may have been replaced since the last one.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap != nullptr && !markup; cap = cap->next) {
    markup = std::string_view(static_cast<const char*>(cap->data)) == "body-markup";
  }
  g_list_free_full(caps, g_free);
  return markup;
}

// Takes ownership of `error`, which must not be null, and frees it.
std::string glib_message(GError* error) {
  std::string message = error->message;
  g_error_free(error);
  return message;
}

}  // namespace

std::string notification_text(std::string_view text, bool as_markup) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t valid = unicode::valid_utf8_prefix(text);
    if (as_markup) {
      html::append_escaped_content(out, text.substr(0, valid));
    } else {
      out += text.substr(0, valid);
    }
    if (valid == text.size()) break;
    // Each ill-formed byte costs one U+FFFD, so a cut three-byte sequence such as E2 82 yields
    // two. Dropping that byte as well makes every pass advance, even when the valid prefix is
    // empty.
    out += "\xEF\xBF\xBD";
    text.remove_prefix(valid + 1);
  }
  return out;
}

Status show_notification(std::string_view app_name, std::string_view title, std::string_view body) {
  // libnotify keeps its connection and application name in unguarded globals.
  static std::mutex libnotify;
  const std::lock_guard lock(libnotify);
  const std::string name(app_name);
  if (!notify_is_initted()) {
    if (!notify_init(name.c_str())) return Error("connecting to the notification service failed");
  } else {
    notify_set_app_name(name.c_str());
  }
  const std::string summary = notification_text(title, false);
  // An empty body skips the round trip for the capabilities, as there is nothing to escape.
  const std::string text = notification_text(body, !body.empty() && server_reads_body_markup());
  std::unique_ptr<NotifyNotification, GObjectUnref> notification(
      notify_notification_new(summary.c_str(), text.empty() ? nullptr : text.c_str(), nullptr));
  // The desktop counterpart of a silent toast.
  notify_notification_set_hint(notification.get(), "suppress-sound", g_variant_new_boolean(TRUE));
  GError* error = nullptr;
  if (!notify_notification_show(notification.get(), &error)) {
    // glib_message dereferences its argument, so a failure without a GError needs its own text.
    return Error(error != nullptr ? glib_message(error) : std::string("the notification service refused it"))
        .context("showing a notification");
  }
  return {};
}

}  // namespace zirk::platform
