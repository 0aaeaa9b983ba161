#pragma once

#include <string>
#include <string_view>

namespace zirk::html {

// Appends `text` with &, <, >, " and ' written as entities, so that it reads as plain text in element content and
// in quoted attribute values alike.
void append_escaped(std::string& out, std::string_view text);
std::string escape(std::string_view text);

// Appends `text` with only &, < and > written as entities: plain text in element content, for readers of a small
// markup subset that may know no other entity (a notification server's body markup).
void append_escaped_content(std::string& out, std::string_view text);

}  // namespace zirk::html
