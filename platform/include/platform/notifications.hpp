#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

// Desktop notifications through the freedesktop notification service (libnotify).
namespace zirk::platform {

// `text` as a notification carries it: ill-formed UTF-8 becomes U+FFFD (D-Bus carries only well-formed strings).
// With `as_markup`, for a body that the server reads as markup, &, < and > also become entities, so remote text
// shows as written and never as markup. Summaries are plain text for every server.
std::string notification_text(std::string_view text, bool as_markup);

// Shows one notification with the summary `title` and the body `body` under the application name `app_name`,
// with no icon, actions, urgency or time-out, and asks the server not to play a sound. The body is escaped only when
// the server lists "body-markup" among its capabilities, asked afresh for each notification. Blocks until the server
// has taken it (D-Bus round trips), so it belongs on a blocking pool, never on the main thread; callers on several
// threads take turns. An empty body shows the title alone.
Status show_notification(std::string_view app_name, std::string_view title, std::string_view body);

}  // namespace zirk::platform
