#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

// Actions that reach outside the window: the browser and the file manager. Each starts the action and returns at
// once; nothing is reported to the page.
namespace zirk::app {

// Opens a web address (http or https only) in the user's browser. A failure is logged as a warning and otherwise
// ignored.
void open_link(std::string_view address);

// Opens the folder of `path` in the file manager with the file selected. `done` runs later on the main loop with
// true when the file manager took the request; nothing is logged either way.
void reveal_in_explorer(const std::filesystem::path& path, std::function<void(bool)> done);

}  // namespace zirk::app
