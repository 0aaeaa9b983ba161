#pragma once

#include <string>
#include <string_view>

namespace zirk::html {

// Appends `text` with &, <, >, " and ' written as entities, so that it reads as plain text in element content and
// in quoted attribute values alike.
void append_escaped(std::string& out, std::string_view text);
std::string escape(std::string_view text);

}  // namespace zirk::html
