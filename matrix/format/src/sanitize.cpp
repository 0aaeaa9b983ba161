#include "matrix/format/sanitize.hpp"

#include <gumbo.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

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

void append_escaped(std::string& out, std::string_view text, bool in_attribute) {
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

// Writes the allowed part of a parsed tree as HTML. The walk keeps its own stack because hostile input can nest
// elements tens of thousands deep.
class Serializer {
 public:
  std::string run(const GumboNode& root) {
    stack_.push_back({&root.v.element.children, 0, {}});
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.children->length) {
        close(frame);
        stack_.pop_back();
        continue;
      }
      visit(*static_cast<const GumboNode*>(frame.children->data[frame.next++]));
    }
    return std::move(out_);
  }

 private:
  struct Frame {
    const GumboVector* children;
    unsigned int next;
    std::string_view close_tag;  // empty for an unwrapped element: its content is written, its tags are not
  };

  void visit(const GumboNode& node) {
    switch (node.type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        append_escaped(out_, node.v.text.text, false);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        visit_element(node.v.element);
        break;
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }

  void visit_element(const GumboElement& element) {
    if (is_dropped_with_content(element)) return;
    if (!is_allowed_tag(element) || open_elements_ == kMaxTagNesting) {
      stack_.push_back({&element.children, 0, {}});
      return;
    }
    std::string_view name = gumbo_normalized_tagname(element.tag);
    out_ += '<';
    out_ += name;
    for (unsigned int i = 0; i < element.attributes.length; ++i) {
      const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[i]);
      if (attribute.attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
      if (!is_allowed_attribute(element.tag, attribute.name)) continue;
      out_ += ' ';
      out_ += attribute.name;
      out_ += "=\"";
      append_escaped(out_, attribute.value, true);
      out_ += '"';
    }
    out_ += '>';
    if (element.tag == GUMBO_TAG_BR || element.tag == GUMBO_TAG_HR) return;
    // A parser drops the newline right after <pre>; one that belongs to the content must be written twice.
    if (element.tag == GUMBO_TAG_PRE && element.children.length > 0) {
      const auto& first = *static_cast<const GumboNode*>(element.children.data[0]);
      if ((first.type == GUMBO_NODE_TEXT || first.type == GUMBO_NODE_WHITESPACE) && first.v.text.text[0] == '\n') {
        out_ += '\n';
      }
    }
    ++open_elements_;
    stack_.push_back({&element.children, 0, name});
  }

  void close(const Frame& frame) {
    if (frame.close_tag.empty()) return;
    out_ += "</";
    out_ += frame.close_tag;
    out_ += '>';
    --open_elements_;
  }

  std::string out_;
  std::vector<Frame> stack_;
  std::size_t open_elements_ = 0;
};

}  // namespace

std::optional<std::string> sanitize_html(std::string_view fragment) {
  if (fragment.size() > kMaxSanitizedInputBytes) return std::nullopt;
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  auto destroy = [&options](GumboOutput* output) { gumbo_destroy_output(&options, output); };
  std::unique_ptr<GumboOutput, decltype(destroy)> output(
      gumbo_parse_with_options(&options, fragment.data(), fragment.size()), destroy);
  std::string html = Serializer().run(*output->root);
  if (is_blank(html)) return std::nullopt;
  return html;
}

}  // namespace zirk::matrix::format
