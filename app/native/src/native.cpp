/*
 * Forwards both actions to the platform layer and decides what becomes of each result.
 */
#include "app/native.hpp"

#include "base/log.hpp"
#include "platform/shell.hpp"

namespace zirk::app {

void open_link(std::string_view address) {
  const Status opened = platform::open_uri(address);
  if (!opened) {
    log::warn("zirk::native::imp", "opening a link failed", {{"error", opened.error().chain_text()}});
  }
}

void reveal_in_explorer(const std::filesystem::path& path, std::function<void(bool)> done) {
  // Only success or failure is passed on; the error text in `revealed` is dropped here.
  platform::reveal_file(path, [done = std::move(done)](const Status& revealed) { done(revealed.has_value()); });
}

}  // namespace zirk::app
