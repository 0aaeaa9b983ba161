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

bool reveal_in_explorer(const std::filesystem::path& path) {
  return platform::reveal_file(path).has_value();
}

}  // namespace zirk::app
