#pragma once

#include <string>

namespace zirk::app {

// The text added at the end of the page's head: the viewport tag, the program's only style sheet and the script that
// draws call video. Composed on first use and never changed afterwards.
const std::string& custom_head();

}  // namespace zirk::app
