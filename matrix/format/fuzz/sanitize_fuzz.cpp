#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "matrix/format/sanitize.hpp"

namespace {

using zirk::matrix::format::sanitize_html;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// What a browser parsing the output must never find, whatever the allowed set is: elements that run script, load
// anything or take input, and attributes that run script, load anything or style the page.
void check_harmless(const std::string& output) {
  static constexpr GumboTag forbidden_tags[] = {
      GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_IFRAME, GUMBO_TAG_OBJECT,  GUMBO_TAG_EMBED, GUMBO_TAG_IMG,
      GUMBO_TAG_SVG,    GUMBO_TAG_MATH,  GUMBO_TAG_FORM,   GUMBO_TAG_INPUT,   GUMBO_TAG_LINK,  GUMBO_TAG_META,
      GUMBO_TAG_BASE,   GUMBO_TAG_VIDEO, GUMBO_TAG_AUDIO,  GUMBO_TAG_TEXTAREA};
  GumboOutput* parsed = gumbo_parse_with_options(&kGumboDefaultOptions, output.data(), output.size());
  std::vector<const GumboNode*> pending{parsed->root};
  bool harmless = true;
  while (!pending.empty() && harmless) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& element = node->v.element;
    for (GumboTag tag : forbidden_tags)
      if (element.tag == tag) harmless = false;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      const std::string_view name = attribute->name;
      if (starts_with_ignoring_case(name, "on") || name == "href" || name == "src" || name == "style" ||
          name == "srcset" || name == "action" || name == "formaction")
        harmless = false;
    }
    for (unsigned i = 0; i < element.children.length; ++i)
      pending.push_back(static_cast<const GumboNode*>(element.children.data[i]));
  }
  gumbo_destroy_output(&kGumboDefaultOptions, parsed);
  if (!harmless) std::abort();
}

}  // namespace

// Arbitrary bytes as a message's formatted body: the output must be harmless HTML, valid UTF-8 whenever the input
// was, and come back unchanged from the sanitiser.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto sanitized = sanitize_html(input);
  if (!sanitized) return 0;
  const std::string& output = sanitized->str();
  if (zirk::unicode::validate_utf8(input) && !zirk::unicode::validate_utf8(output)) std::abort();
  check_harmless(output);
  if (sanitize_html(output) != sanitized) std::abort();
  return 0;
}
