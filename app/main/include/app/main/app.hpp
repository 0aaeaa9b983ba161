#pragma once

#include "platform/webkit_host.hpp"
#include "reactive/node.hpp"
#include "reactive/scope.hpp"

namespace zirk::app {

// The root component of the window. Until the session screens exist it shows the splash: the logo and a spinner.
reactive::Node App(reactive::Scope& scope, const reactive::NoProps& props);

// The one window: title "Zirk", 960 x 640 (at least 640 x 420), a near-black background until the page paints, and
// the page head with the style sheet and the video script.
platform::WindowConfig main_window_config();

// Opens the window with `App`, runs the interface's tasks on the GTK main loop until the window is closed, and
// returns the process's exit status.
int run_main_window();

}  // namespace zirk::app
