#pragma once

#include "platform/webkit_host.hpp"

namespace zirk::app {

// The one window: title "Zirk", 960 x 640 (at least 640 x 420), a near-black background until the page paints, and
// the page head with the style sheet and the video script. `automation` lets WebKitWebDriver drive it: only the
// end-to-end tests ask for it.
platform::WindowConfig main_window_config(bool automation = false);

// Opens the window with the root component, runs the interface's tasks on the GTK main loop until the window is
// closed, and returns the process's exit status.
int run_main_window(bool automation);

}  // namespace zirk::app
