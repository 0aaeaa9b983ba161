#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "matrix/format/format.hpp"

namespace zirk::matrix::format {

// The body of a text message and, when the text carries formatting, its HTML formatted body (format html_format).
struct TextContent {
  std::string body;
  std::optional<std::string> formatted_body;

  bool operator==(const TextContent&) const = default;
};

// Reads text as Markdown with the table and strikethrough extensions. The body is the text unchanged. A formatted
// body comes along only when the text is more than a single paragraph of plain text and line breaks; every line
// break in it becomes <br />, and a text of one paragraph is rendered without the paragraph element around it. HTML written in the text is kept as the literal characters typed, never sent as
// markup, and links or images whose URL could run code or read local files ("javascript:", "vbscript:", "file:",
// "data:" other than images) lose their target.
TextContent text_content_from_markdown(std::string_view text);

}  // namespace zirk::matrix::format
