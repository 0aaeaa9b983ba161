/*
 * Builds a batch of page edits directly as JSON text in one string, with no document tree in
 * between. Each edit method opens an inner array with begin, appends its operands in the order the
 * page expects and closes it with end; take closes the outer array and hands the text over. That
 * string is the writer's whole state: while it is empty no edit has been written, so the outer
 * bracket comes with the first edit.
 */
#include "edits.hpp"

namespace zirk::reactive::detail {

// Works on bytes, not code points. Multi-byte UTF-8 passes through unchanged apart from the two
// separators below, so the output is valid JSON text only if the input is valid UTF-8.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
          // U+2028 and U+2029 end a line in older script parsers.
          out.append(static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
          // With the loop's own increment this passes all three bytes of the sequence.
          i += 2;
        } else if (c == '<') {
          // Keeps "</script>" from ending an inline script element.
          out.append("\\u003c");
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void EditWriter::begin(std::string_view op) {
  // An empty buffer means this edit opens the batch. Setting the text of 5 to "a" and then
  // removing 7 and 8 ends up as [["st",5,"a"],["rm",[7,8]]].
  out_.push_back(out_.empty() ? '[' : ',');
  out_.append("[\"").append(op).append("\"");
}

void EditWriter::number(std::uint32_t n) {
  out_.push_back(',');
  out_.append(std::to_string(n));
}

void EditWriter::string(std::string_view s) {
  out_.push_back(',');
  append_json_string(out_, s);
}

void EditWriter::ids(std::span<const std::uint32_t> ids) {
  out_.append(",[");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out_.push_back(',');
    out_.append(std::to_string(ids[i]));
  }
  out_.push_back(']');
}

void EditWriter::create_element(std::uint32_t id, std::string_view tag) {
  begin("ce");
  number(id);
  string(tag);
  end();
}

void EditWriter::create_text(std::uint32_t id, std::string_view text) {
  begin("ct");
  number(id);
  string(text);
  end();
}

void EditWriter::set_attribute(std::uint32_t id, std::string_view name, std::string_view value) {
  begin("sa");
  number(id);
  string(name);
  string(value);
  end();
}

void EditWriter::remove_attribute(std::uint32_t id, std::string_view name) {
  begin("ra");
  number(id);
  string(name);
  end();
}

void EditWriter::set_text(std::uint32_t id, std::string_view text) {
  begin("st");
  number(id);
  string(text);
  end();
}

void EditWriter::set_inner_html(std::uint32_t id, std::string_view html) {
  begin("sh");
  number(id);
  string(html);
  end();
}

void EditWriter::insert(std::uint32_t parent, std::uint32_t before, std::span<const std::uint32_t> list) {
  begin("in");
  number(parent);
  number(before);
  ids(list);
  end();
}

void EditWriter::move(std::uint32_t parent, std::uint32_t before, std::span<const std::uint32_t> list) {
  begin("mv");
  number(parent);
  number(before);
  ids(list);
  end();
}

void EditWriter::remove(std::span<const std::uint32_t> list) {
  begin("rm");
  ids(list);
  end();
}

void EditWriter::listen(std::uint32_t id, std::string_view name, ListenOptions options) {
  begin("ls");
  number(id);
  string(name);
  // Both options set give 1 | 2 = 3.
  number((options.prevent_default ? 1u : 0u) | (options.stop_propagation ? 2u : 0u));
  end();
}

void EditWriter::unlisten(std::uint32_t id, std::string_view name) {
  begin("ul");
  number(id);
  string(name);
  end();
}

std::string EditWriter::take() {
  if (out_.empty()) return "[]";
  out_.push_back(']');
  std::string batch = std::move(out_);
  // A moved-from string has unspecified content, and the next begin relies on it being empty.
  out_.clear();
  return batch;
}

}  // namespace zirk::reactive::detail
