/*
 * Replaces characters special to HTML with entities in one shared loop; append_escaped and escape
 * also replace both kinds of quotes, as attribute values need, while append_escaped_content leaves
 * quotes alone.
 */
#include "base/html.hpp"

namespace zirk::html {

namespace {

void append_with_entities(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    switch (c) {
      // Existing entities are not recognised, so "&lt;" in the input becomes "&amp;lt;".
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quotes ? "&quot;" : "\"";
        break;
      case '\'':
        out += quotes ? "&#39;" : "'";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  append_with_entities(out, text, true);
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

void append_escaped_content(std::string& out, std::string_view text) {
  append_with_entities(out, text, false);
}

}  // namespace zirk::html
