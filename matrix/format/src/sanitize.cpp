#include "matrix/format/sanitize.hpp"

#include <gumbo.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode.hpp"

namespace zirk::matrix::format {
namespace {

constexpr GumboTag kAllowedTags[] = {
    GUMBO_TAG_B,   GUMBO_TAG_STRONG,     GUMBO_TAG_I,       GUMBO_TAG_EM,      GUMBO_TAG_U,     GUMBO_TAG_S,
    GUMBO_TAG_DEL, GUMBO_TAG_STRIKE,     GUMBO_TAG_CODE,    GUMBO_TAG_PRE,     GUMBO_TAG_P,     GUMBO_TAG_BR,
    GUMBO_TAG_HR,  GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_UL,      GUMBO_TAG_OL,      GUMBO_TAG_LI,    GUMBO_TAG_H1,
    GUMBO_TAG_H2,  GUMBO_TAG_H3,         GUMBO_TAG_H4,      GUMBO_TAG_H5,      GUMBO_TAG_H6,    GUMBO_TAG_SUP,
    GUMBO_TAG_SUB, GUMBO_TAG_SPAN,       GUMBO_TAG_TABLE,   GUMBO_TAG_THEAD,   GUMBO_TAG_TBODY, GUMBO_TAG_TR,
    GUMBO_TAG_TH,  GUMBO_TAG_TD,         GUMBO_TAG_DETAILS, GUMBO_TAG_SUMMARY, GUMBO_TAG_A,
};

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

bool is_allowed_attribute(GumboTag tag, std::string_view name) {
  switch (tag) {
    // "href" is never kept: an absolute URL would leave the app, and a relative one (including "//host" and
    // "#fragment") would resolve against the app's own page and navigate it.
    case GUMBO_TAG_A:
      return name == "hreflang";
    case GUMBO_TAG_BLOCKQUOTE:
      return name == "cite";
    case GUMBO_TAG_DEL:
      return is_one_of(name, {"cite", "datetime"});
    case GUMBO_TAG_HR:
      return is_one_of(name, {"align", "size", "width"});
    case GUMBO_TAG_OL:
      return name == "start";
    case GUMBO_TAG_TABLE:
      return is_one_of(name, {"align", "char", "charoff", "summary"});
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TR:
      return is_one_of(name, {"align", "char", "charoff"});
    case GUMBO_TAG_TD:
      return is_one_of(name, {"align", "char", "charoff", "colspan", "headers", "rowspan"});
    case GUMBO_TAG_TH:
      return is_one_of(name, {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"});
    default:
      return false;
  }
}

bool is_allowed_tag(const GumboElement& element) {
  if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  for (GumboTag tag : kAllowedTags) {
    if (element.tag == tag) return true;
  }
  return false;
}

// The lower-cased name of a tag gumbo does not know, read from its start tag in the source.
std::string unknown_tag_name(const GumboElement& element) {
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name;
  for (std::size_t i = 0; i < piece.length; ++i) {
    char c = piece.data[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/') break;
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return name;
}

// Reply fallbacks and anything that holds code or styles go away with everything inside them, in any namespace.
bool is_dropped_with_content(const GumboElement& element) {
  if (element.tag == GUMBO_TAG_SCRIPT || element.tag == GUMBO_TAG_STYLE) return true;
  return element.tag == GUMBO_TAG_UNKNOWN && unknown_tag_name(element) == "mx-reply";
}

// Characters that character references can produce but that the parser replaces with U+FFFD when it reads them as
// they are: written as they stand, they would not read back the same.
bool is_replaced_when_read(UChar32 c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\f') || (c >= 0x7F && c <= 0x9F) || U_IS_UNICODE_NONCHAR(c);
}

// The parser's text made fit to be read again: gumbo decodes some overlong numeric character references
// ("&#xAAAAAAAAAAAAAAAAab;") to bytes that are not UTF-8, and others to characters it would not keep as they are.
std::string readable_text(std::string_view parsed) {
  const std::string valid = unicode::to_utf8_lossy(parsed);
  std::string text;
  text.reserve(valid.size());
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(valid.size());
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(valid.data(), i, length, c);
    if (is_replaced_when_read(c)) {
      text += "\xEF\xBF\xBD";
    } else {
      text.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return text;
}

void append_escaped(std::string& out, std::string_view parsed, bool in_attribute) {
  const std::string text = readable_text(parsed);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"' && in_attribute) {
      out += "&quot;";
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      out += "&nbsp;";
      ++i;
    } else {
      out += c;
    }
  }
}

bool is_blank(std::string_view text) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

bool is_ascii_whitespace(std::string_view text) {
  return text.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

bool is_heading(GumboTag tag) {
  return tag == GUMBO_TAG_H1 || tag == GUMBO_TAG_H2 || tag == GUMBO_TAG_H3 || tag == GUMBO_TAG_H4 ||
         tag == GUMBO_TAG_H5 || tag == GUMBO_TAG_H6;
}

// Where the parser takes only table parts and white space; anything else it moves out in front of the table.
bool is_table_context(GumboTag tag) {
  return tag == GUMBO_TAG_TABLE || tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TR;
}

bool is_table_part(GumboTag tag) {
  return tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TR || tag == GUMBO_TAG_TD ||
         tag == GUMBO_TAG_TH;
}

// Start tags that end an open paragraph.
bool closes_paragraph(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_P:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_TABLE:
      return true;
    default:
      return is_heading(tag);
  }
}

// The parser's "special" elements among the allowed ones: an open list item is looked for only up to one of them.
bool is_special(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_P:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_UL:
      return true;
    default:
      return is_heading(tag) || is_table_context(tag) || is_table_part(tag);
  }
}

// Ends the scopes in which the parser looks for an open paragraph or heading.
bool is_scope_boundary(GumboTag tag) {
  return tag == GUMBO_TAG_TABLE || tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH;
}

// The table parts the parser would insert between `parent` and `part`, written here so that it does not; false when
// `part` cannot stand in `parent` at all (the parser would ignore its tag or close others for it).
bool place_table_part(std::optional<GumboTag> parent, GumboTag part, std::vector<GumboTag>& implied) {
  implied.clear();
  const bool cell = part == GUMBO_TAG_TD || part == GUMBO_TAG_TH;
  if (parent == GUMBO_TAG_TABLE) {
    if (part == GUMBO_TAG_TR || cell) implied.push_back(GUMBO_TAG_TBODY);
    if (cell) implied.push_back(GUMBO_TAG_TR);
    return true;
  }
  if (parent == GUMBO_TAG_THEAD || parent == GUMBO_TAG_TBODY) {
    if (cell) implied.push_back(GUMBO_TAG_TR);
    return part == GUMBO_TAG_TR || cell;
  }
  return parent == GUMBO_TAG_TR && cell;
}

// Writes the allowed part of a parsed tree as HTML that an HTML parser reads back into the same tree. A parser
// closes, moves or drops elements that stand where HTML does not let them (an anchor inside an anchor, a paragraph
// inside a paragraph, text inside a table); writing those as they are would give markup that the page turns into
// another tree than the one checked here, the ground for mutation XSS. They are unwrapped instead (their content
// stays), or written where the parser would move them. The walk keeps its own stack because hostile input can nest
// elements tens of thousands deep.
class Serializer {
 public:
  explicit Serializer(std::size_t input_bytes)
      : markup_left_(max_sanitized_markup_growth * input_bytes + sanitized_markup_allowance) {}

  std::string run(const GumboNode& root) {
    frames_.push_back({&root.v.element.children, 0, no_index, &out_, 0});
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.next == frame.children->length) {
        close(frame.opened);
        frames_.pop_back();
        continue;
      }
      const auto& node = *static_cast<const GumboNode*>(frame.children->data[frame.next++]);
      visit(node, frame.parent, frame.sink);
    }
    return std::move(out_);
  }

 private:
  static constexpr std::size_t no_index = static_cast<std::size_t>(-1);

  // An element written to the output whose end tag is still to come.
  struct Open {
    GumboTag tag;
    // Its parent in the output (an index into open_), no_index at the top.
    std::size_t parent;
    std::string* sink;
    // For a table: where its start tag is in `sink`, whether it came first in a pre, and what the parser would move
    // in front of it, put there when the table ends.
    std::size_t start = 0;
    bool first_in_pre = false;
    std::unique_ptr<std::string> fostered;
  };

  struct Frame {
    const GumboVector* children;
    unsigned int next;
    // The output parent of the children and where they are written.
    std::size_t parent;
    std::string* sink;
    // Output elements that end with this frame: the element and the table parts written for it.
    std::size_t opened;
  };

  std::optional<GumboTag> tag_of(std::size_t index) const {
    if (index == no_index) return std::nullopt;
    return open_[index].tag;
  }

  template <class Found, class Stop>
  bool search_up(std::size_t index, Found found, Stop stop) const {
    for (; index != no_index; index = open_[index].parent) {
      if (found(open_[index].tag)) return true;
      if (stop(open_[index].tag)) return false;
    }
    return false;
  }

  // Whether the parser, reading `tag` as a child of `parent`, would leave it there and close nothing for it.
  bool may_stand(GumboTag tag, std::size_t parent) const {
    auto never = [](GumboTag) { return false; };
    if (closes_paragraph(tag) && search_up(
                                     parent, [](GumboTag t) { return t == GUMBO_TAG_P; }, is_scope_boundary))
      return false;
    if (is_heading(tag) && search_up(parent, is_heading, is_scope_boundary)) return false;
    if (tag == GUMBO_TAG_LI && search_up(
                                   parent, [](GumboTag t) { return t == GUMBO_TAG_LI; },
                                   [](GumboTag t) { return is_special(t) && t != GUMBO_TAG_P; }))
      return false;
    // Anchors never nest: the content model forbids it even where a table cell would keep the parser from closing
    // the outer one.
    if (tag == GUMBO_TAG_A && search_up(
                                  parent, [](GumboTag t) { return t == GUMBO_TAG_A; }, never))
      return false;
    return true;
  }

  std::size_t nearest_table(std::size_t index) const {
    while (open_[index].tag != GUMBO_TAG_TABLE)
      index = open_[index].parent;
    return index;
  }

  void visit(const GumboNode& node, std::size_t parent, std::string* sink) {
    switch (node.type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE: {
        std::string_view text = node.v.text.text;
        if (parent != no_index && is_table_context(open_[parent].tag) && !is_ascii_whitespace(text))
          sink = open_[nearest_table(parent)].fostered.get();
        write_text(*sink, text);
        break;
      }
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        visit_element(node.v.element, parent, sink);
        break;
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }

  void visit_element(const GumboElement& element, std::size_t parent, std::string* sink) {
    if (is_dropped_with_content(element)) return;
    auto unwrap = [&] { frames_.push_back({&element.children, 0, parent, sink, 0}); };
    if (!is_allowed_tag(element)) return unwrap();
    const GumboTag tag = element.tag;
    std::size_t place = parent;
    std::string* to = sink;
    implied_.clear();
    if (is_table_part(tag)) {
      if (!place_table_part(tag_of(parent), tag, implied_)) return unwrap();
    } else if (parent != no_index && is_table_context(open_[parent].tag)) {
      const std::size_t table = nearest_table(parent);
      place = open_[table].parent;
      to = open_[table].fostered.get();
    }
    if (!may_stand(tag, place)) return unwrap();

    const std::size_t count = implied_.size() + 1;
    if (open_.size() + count > max_tag_nesting || elements_ + count > max_sanitized_elements) return unwrap();
    std::string start = start_tag(element);
    const bool is_void = tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR;
    std::size_t markup = start.size() + (is_void ? 0 : end_tag_size(tag));
    for (GumboTag part : implied_)
      markup += 2 + end_tag_size(part);
    if (markup > markup_left_) return unwrap();
    markup_left_ -= markup;
    elements_ += count;

    for (GumboTag part : implied_) {
      open(part, place, *to);
      place = open_.size() - 1;
      *to += '<';
      *to += gumbo_normalized_tagname(part);
      *to += '>';
    }
    if (is_void) {
      *to += start;
      pre_fresh_ = false;
      return;
    }
    open(tag, place, *to);
    *to += start;
    pre_fresh_ = tag == GUMBO_TAG_PRE;
    frames_.push_back({&element.children, 0, open_.size() - 1, to, count});
  }

  void open(GumboTag tag, std::size_t parent, std::string& sink) {
    Open entry{tag, parent, &sink};
    if (tag == GUMBO_TAG_TABLE) {
      entry.start = sink.size();
      entry.first_in_pre = pre_fresh_;
      entry.fostered = std::make_unique<std::string>();
    }
    open_.push_back(std::move(entry));
  }

  static std::size_t end_tag_size(GumboTag tag) { return std::string_view(gumbo_normalized_tagname(tag)).size() + 3; }

  static std::string start_tag(const GumboElement& element) {
    std::string out = "<";
    out += gumbo_normalized_tagname(element.tag);
    for (unsigned int i = 0; i < element.attributes.length; ++i) {
      const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[i]);
      if (attribute.attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
      if (!is_allowed_attribute(element.tag, attribute.name)) continue;
      out += ' ';
      out += attribute.name;
      out += "=\"";
      append_escaped(out, attribute.value, true);
      out += '"';
    }
    out += '>';
    return out;
  }

  void write_text(std::string& sink, std::string_view text) {
    if (text.empty()) return;
    // A parser drops the newline right after <pre>; one that belongs to the content must be written twice.
    if (pre_fresh_ && text.front() == '\n') sink += '\n';
    pre_fresh_ = false;
    append_escaped(sink, text, false);
  }

  void close(std::size_t count) {
    for (; count > 0; --count) {
      Open& entry = open_.back();
      *entry.sink += "</";
      *entry.sink += gumbo_normalized_tagname(entry.tag);
      *entry.sink += '>';
      pre_fresh_ = false;
      if (entry.fostered && !entry.fostered->empty()) {
        if (entry.first_in_pre && entry.fostered->front() == '\n') entry.fostered->insert(0, 1, '\n');
        entry.sink->insert(entry.start, *entry.fostered);
      }
      open_.pop_back();
    }
  }

  std::string out_;
  std::vector<Frame> frames_;
  std::vector<Open> open_;
  std::vector<GumboTag> implied_;
  std::size_t elements_ = 0;
  std::size_t markup_left_;
  // The last thing written was a pre's start tag.
  bool pre_fresh_ = false;
};

}  // namespace

std::optional<html::SanitizedHtml> sanitize_html(std::string_view fragment) {
  if (fragment.size() > max_sanitized_input_bytes) return std::nullopt;
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  auto destroy = [&options](GumboOutput* output) { gumbo_destroy_output(&options, output); };
  std::unique_ptr<GumboOutput, decltype(destroy)> output(
      gumbo_parse_with_options(&options, fragment.data(), fragment.size()), destroy);
  std::string html = Serializer(fragment.size()).run(*output->root);
  // An output that could not be sanitised again would not be a fixed point; the plain body shows instead.
  if (html.size() > max_sanitized_input_bytes || is_blank(html)) return std::nullopt;
  return zirk::html::SanitizedHtml(std::move(html));
}

}  // namespace zirk::matrix::format
