/*
 * Hands the blocking platform call to the runtime's pool and logs a failed result after resuming.
 */
#include "app/notify.hpp"

#include "base/log.hpp"
#include "platform/notifications.hpp"
#include "runtime/runtime.hpp"

namespace zirk::app {

// A false alarm on the coroutine frame (runtime/COROUTINES.md, rule 6).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> show_notification(std::string title, std::string body) {
  // Capturing by reference works because `title` and `body` live in this coroutine's frame, which
  // stays suspended until the call has finished.
  const Status shown =
      co_await runtime::spawn_blocking([&] { return platform::show_notification("Zirk", title, body); });
  if (!shown) {
    log::warn("zirk::notify::imp", "showing a notification failed", {{"error", shown.error().chain_text()}});
  }
}
#pragma GCC diagnostic pop

}  // namespace zirk::app
