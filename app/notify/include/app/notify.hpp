#pragma once

#include <string_view>

namespace zirk::app {

// Shows a desktop notification with `title` and `body` under the name "Zirk". A failure is logged as a warning and
// the notification is dropped, never retried.
void show_notification(std::string_view title, std::string_view body);

}  // namespace zirk::app
