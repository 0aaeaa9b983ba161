#include "matrix/format/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>
#include <mutex>
#include <vector>

namespace zirk::matrix::format {
namespace {

// Without CMARK_OPT_UNSAFE, cmark empties "javascript:", "vbscript:", "file:" and most "data:" link targets.
constexpr int parse_options = CMARK_OPT_VALIDATE_UTF8;
constexpr int render_options = CMARK_OPT_HARDBREAKS;

struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterDeleter {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};
struct CharsDeleter {
  void operator()(char* chars) const { cmark_get_default_mem_allocator()->free(chars); }
};

std::unique_ptr<cmark_parser, ParserDeleter> make_parser() {
  // Registration writes a process-wide list without a lock.
  static std::once_flag registered;
  std::call_once(registered, cmark_gfm_core_extensions_ensure_registered);
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(parse_options));
  for (const char* name : {"table", "strikethrough"}) {
    cmark_parser_attach_syntax_extension(parser.get(), cmark_find_syntax_extension(name));
  }
  return parser;
}

cmark_node* make_text(std::string_view text) {
  cmark_node* node = cmark_node_new(CMARK_NODE_TEXT);
  cmark_node_set_literal(node, std::string(text).c_str());
  return node;
}

// An HTML block becomes a paragraph of its lines, so that it reads as it was typed.
cmark_node* paragraph_of_lines(std::string_view literal) {
  while (!literal.empty() && (literal.back() == '\n' || literal.back() == '\r'))
    literal.remove_suffix(1);
  cmark_node* paragraph = cmark_node_new(CMARK_NODE_PARAGRAPH);
  bool first = true;
  while (true) {
    std::size_t end = literal.find('\n');
    std::string_view line = literal.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) cmark_node_append_child(paragraph, cmark_node_new(CMARK_NODE_SOFTBREAK));
    cmark_node_append_child(paragraph, make_text(line));
    first = false;
    if (end == std::string_view::npos) break;
    literal.remove_prefix(end + 1);
  }
  return paragraph;
}

// HTML in a message's Markdown is shown as the characters the user typed: passing it on would send markup the
// composer never showed, and cmark's safe mode would silently drop the text inside it.
void html_to_text(cmark_node* document) {
  std::vector<cmark_node*> html_nodes;
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(document));
  for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter.get());
    cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_HTML_INLINE || type == CMARK_NODE_HTML_BLOCK) html_nodes.push_back(node);
  }
  for (cmark_node* node : html_nodes) {
    std::string_view literal = cmark_node_get_literal(node);
    cmark_node* replacement =
        cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK ? paragraph_of_lines(literal) : make_text(literal);
    cmark_node_insert_before(node, replacement);
    cmark_node_free(node);
  }
}

// Plain text is one paragraph (or none) holding only text and line breaks; anything else is formatting.
bool has_formatting(cmark_node* document) {
  cmark_node* first = cmark_node_first_child(document);
  if (first == nullptr) return false;
  if (cmark_node_next(first) != nullptr || cmark_node_get_type(first) != CMARK_NODE_PARAGRAPH) return true;
  for (cmark_node* child = cmark_node_first_child(first); child != nullptr; child = cmark_node_next(child)) {
    cmark_node_type type = cmark_node_get_type(child);
    if (type != CMARK_NODE_TEXT && type != CMARK_NODE_SOFTBREAK && type != CMARK_NODE_LINEBREAK) return true;
  }
  return false;
}

}  // namespace

TextContent text_content_from_markdown(std::string_view text) {
  TextContent content{std::string(text), std::nullopt};
  auto parser = make_parser();
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
  html_to_text(document.get());
  if (!has_formatting(document.get())) return content;
  std::unique_ptr<char, CharsDeleter> html(
      cmark_render_html(document.get(), render_options, cmark_parser_get_syntax_extensions(parser.get())));
  std::string_view rendered = html.get();
  // A single paragraph is sent without its wrapper, as inline formatting of the line it was typed on.
  cmark_node* first = cmark_node_first_child(document.get());
  constexpr std::string_view open = "<p>", close = "</p>\n";
  if (cmark_node_next(first) == nullptr && cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH &&
      rendered.starts_with(open) && rendered.ends_with(close)) {
    rendered = rendered.substr(open.size(), rendered.size() - open.size() - close.size());
  }
  content.formatted_body = std::string(rendered);
  return content;
}

}  // namespace zirk::matrix::format
