#include "app/notify.hpp"

#include "base/log.hpp"
#include "platform/notifications.hpp"

namespace zirk::app {

void show_notification(std::string_view title, std::string_view body) {
  const Status shown = platform::show_notification("Zirk", title, body);
  if (!shown) {
    log::warn("zirk::notify::imp", "showing a notification failed", {{"error", shown.error().chain_text()}});
  }
}

}  // namespace zirk::app
