/*
 * Pins down what sanitize_html keeps, unwraps, drops and refuses, and proves that its output
 * survives another parse. The table tests compare exact output through expect_cases. The
 * structural tests go further: expect_fixed_point sanitises an input, has reparsed build a Gumbo
 * tree from the result and write it back, and requires the same text, then sanitises again and
 * requires no change. The remaining tests hold the bounds on input size, nesting, element count
 * and markup growth, with text kept when elements are unwrapped.
 */
#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "matrix/format/sanitize.hpp"

namespace zirk::matrix::format {
namespace {

struct Case {
  std::string input;
  // nullopt means that no HTML is left to show, as with blank input or a lone image, or that the
  // input was refused for its size.
  std::optional<std::string> output;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_html(c.input), c.output) << "input: " << c.input;
  }
}

// Joins count copies of unit with nothing between them; a count of zero gives an empty string.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += unit;
  return text;
}

// Removal takes two forms here. Script and mx-reply go together with their content, while div,
// font and unknown tags are unwrapped, so their children stay in place. Blankness is judged on the
// text that remains and includes wide spaces such as U+3000 and U+2003, but a result that is not
// blank keeps its outer whitespace untouched.
TEST(SanitizeHtml, MessageBodyRules) {
  expect_cases({
      {"<p>Hello<script>alert(1)</script></p>", "<p>Hello</p>"},
      {"<mx-reply><blockquote><a href=\"https://matrix.to/#/!r/$e\">In reply to</a> quoted</blockquote></mx-reply>",
       std::nullopt},
      {"<mx-reply><blockquote>quoted</blockquote></mx-reply>Answer", "Answer"},
      {"<MX-REPLY>quoted</MX-REPLY> Answer", " Answer"},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"\xE3\x80\x80\xE2\x80\x83", std::nullopt},
      {"  <p> x </p>\n", "  <p> x </p>\n"},
      {"<a href=\"https://example.org\">link</a>", "<a>link</a>"},
      {"<p class=\"c\" style=\"color:red\"><b class=\"c\" style=\"x\">t</b></p>", "<p><b>t</b></p>"},
      {"<div>a<b>b</b></div>c", "a<b>b</b>c"},
      {"x<img src=\"mxc://example.org/abc\" alt=\"pic\">y", "xy"},
      {"<img src=\"mxc://example.org/abc\">", std::nullopt},
      {"<custom-tag lang=\"en\">kept</custom-tag>", "kept"},
      {"<font color=\"red\">red</font>", "red"},
      {"a<!-- note -->b", "ab"},
  });
}

// Attributes are allowed per tag: ol keeps start but loses type, and th keeps scope while td loses
// it. The pre case shows the newline rule: the parser drops one newline right after the opening
// tag, so two newlines in the source mean one in the tree and must be written as two again, while
// a single one disappears.
TEST(SanitizeHtml, KeepsAllowedTagsAndAttributes) {
  expect_cases({
      {"<b>b</b><strong>s</strong><i>i</i><em>e</em><u>u</u><s>s</s><strike>k</strike><sup>p</sup><sub>b</sub>"
       "<span>n</span><code>c</code>",
       "<b>b</b><strong>s</strong><i>i</i><em>e</em><u>u</u><s>s</s><strike>k</strike><sup>p</sup><sub>b</sub>"
       "<span>n</span><code>c</code>"},
      {"<h1>1</h1><h2>2</h2><h3>3</h3><h4>4</h4><h5>5</h5><h6>6</h6>",
       "<h1>1</h1><h2>2</h2><h3>3</h3><h4>4</h4><h5>5</h5><h6>6</h6>"},
      {"<p>a<br>b<br/>c</p><hr align=\"left\" size=\"2\" width=\"50%\" noshade>",
       "<p>a<br>b<br>c</p><hr align=\"left\" size=\"2\" width=\"50%\">"},
      {"<ul><li>a</li></ul><ol start=\"3\" type=\"a\"><li>b</li></ol>",
       "<ul><li>a</li></ul><ol start=\"3\"><li>b</li></ol>"},
      {"<blockquote cite=\"https://example.org/q\">q</blockquote><del cite=\"c\" datetime=\"2024-01-01\">d</del>",
       "<blockquote cite=\"https://example.org/q\">q</blockquote><del cite=\"c\" datetime=\"2024-01-01\">d</del>"},
      {"<details open><summary>s</summary>hidden</details>", "<details><summary>s</summary>hidden</details>"},
      {"<table align=\"center\" char=\".\" charoff=\"1\" summary=\"s\" border=\"1\"><thead align=\"left\"><tr "
       "char=\",\"><th scope=\"col\" colspan=\"2\" abbr=\"x\">h</th></tr></thead><tbody charoff=\"2\"><tr><td "
       "rowspan=\"1\" headers=\"h\" scope=\"row\">d</td></tr></tbody></table>",
       "<table align=\"center\" char=\".\" charoff=\"1\" summary=\"s\"><thead align=\"left\"><tr char=\",\"><th "
       "scope=\"col\" colspan=\"2\">h</th></tr></thead><tbody charoff=\"2\"><tr><td rowspan=\"1\" "
       "headers=\"h\">d</td></tr></tbody></table>"},
      {"<a hreflang=\"en\" href=\"https://example.org\" target=\"_blank\" rel=\"opener\">t</a>",
       "<a hreflang=\"en\">t</a>"},
      {"<span data-mx-color=\"#ff0000\" data-mx-spoiler=\"\">s</span><code class=\"language-js\">c</code>",
       "<span>s</span><code>c</code>"},
      {"<pre>\n\ncode\n</pre><pre>\nx</pre>", "<pre>\n\ncode\n</pre><pre>x</pre>"},
  });
}

// The anchor survives without href whatever the target is, so the expected output is the same for
// web links, relative paths, an empty value and script schemes, even when these are spelled with
// character references or control characters that the parser decodes.
TEST(SanitizeHtml, DropsEveryLinkTarget) {
  for (std::string href : {"https://example.org",
                           "http://example.org",
                           "mailto:a@example.org",
                           "https://matrix.to/#/@alice:example.org",
                           "javascript:alert(1)",
                           "JaVaScRiPt:alert(1)",
                           " \tjavascript:alert(1)",
                           "java\tscript:alert(1)",
                           "java&#x09;script:alert(1)",
                           "&#106;avascript:alert(1)",
                           "&#x6A;avascript&colon;alert(1)",
                           "vbscript:msgbox(1)",
                           "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==",
                           "//evil.example/x",
                           "\\\\evil.example",
                           "/settings",
                           "../page",
                           "?q=1",
                           "#top",
                           "zirk://app/handler",
                           ""}) {
    // None of the targets contains a double quote, so each stays inside the attribute as one
    // value.
    EXPECT_EQ(sanitize_html("<a href=\"" + href + "\">x</a>"), "<a>x</a>") << "href: " << href;
  }
}

// What happens to content depends on the element: script and style lose theirs, but the raw text
// of iframe, textarea and xmp is kept and escaped, so tags written there show up as characters. In
// the noscript case the first end tag sits inside the title value, so the image is part of an
// attribute and vanishes with it.
TEST(SanitizeHtml, RemovesScriptVectors) {
  expect_cases({
      {"<script>alert(1)</script>", std::nullopt},
      {"<SCRIPT SRC=//evil.example/x.js></SCRIPT>t", "t"},
      {"<style>body { display: none }</style>t", "t"},
      {"<p onclick=\"alert(1)\" onmouseover=alert(1) ONLOAD=x>t</p>", "<p>t</p>"},
      {"<img src=x onerror=alert(1)>", std::nullopt},
      {"<svg onload=alert(1)><circle r=\"1\"/></svg>", std::nullopt},
      {"<svg><script>alert(1)</script><a href=\"javascript:alert(1)\">x</a></svg>", "x"},
      {"<svg><style><img src=x onerror=alert(1)></style></svg>", std::nullopt},
      {"<svg><![CDATA[<img src=x onerror=alert(1)>]]></svg>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"<svg><foreignObject><b onclick=\"x\">z</b></foreignObject></svg>", "<b>z</b>"},
      {"<math><mi xlink:href=\"javascript:alert(1)\">x</mi></math>", "x"},
      {"<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>", "<table></table>"},
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">", "<p></p>"},
      {"<iframe src=\"javascript:alert(1)\"></iframe>t", "t"},
      {"<iframe><script>alert(1)</script></iframe>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<object data=\"x.swf\"><param name=\"a\">fallback</object><embed src=\"x\">", "fallback"},
      {"<textarea><b>x</b></textarea><xmp><i>y</i></xmp>", "&lt;b&gt;x&lt;/b&gt;&lt;i&gt;y&lt;/i&gt;"},
      {"<!--><img src=x onerror=alert(1)>-->", "--&gt;"},
      {"<form action=\"javascript:alert(1)\"><button formaction=x>b</button><input value=v></form>", "b"},
      {"<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\"><base href=\"//evil\">t", "t"},
      {"<template><script>alert(1)</script>t</template>", "t"},
  });
}

// Double quotes are escaped in attribute values but stay as they are in text, and a no-break space
// is written as a reference in both. The explicit length of 17 keeps the NUL bytes, which would
// otherwise end the string early. Literals such as "a\xFF" and "b" are split because a hex escape
// would take the following b as another digit.
TEST(SanitizeHtml, EscapesTextAndAttributeValues) {
  expect_cases({
      {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a &amp; b &quot;c&quot; 'd' &nbsp;e", "a &amp; b \"c\" 'd' &nbsp;e"},
      {"<ol start='\"><img src=x onerror=alert(1)>'><li>a</li></ol>",
       "<ol start=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\"><li>a</li></ol>"},
      {"<del datetime=\"&amp;&#x22;&nbsp;\">d</del>", "<del datetime=\"&amp;&quot;&nbsp;\">d</del>"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC2\xA0", "&nbsp;"},
      {std::string("a\0b<b c=\"\0\">\0</b>", 17), "ab<b></b>"},
      // Character references the parser decodes to bytes that are not UTF-8, in text and in attribute values.
      {"a&#xAAAAAAAAAAAAAAAAab;b",
       "a\xEF\xBF\xBD"
       "b"},
      {"<ol start=\"&#xAAAAAAAAAAAAAAAAab;\"><li>a</li></ol>", "<ol start=\"\xEF\xBF\xBD\"><li>a</li></ol>"},
      // Controls and noncharacters from references, which the parser would not read back as they are.
      {"a&#x0F;&#xD;&#x7F;&#x81;&#xFDD0;&#x10FFFF;b&#x9;&#xA;c",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\t\nc"},
      {"<ol start=\"&#x1;\"><li>a</li></ol>", "<ol start=\"\xEF\xBF\xBD\"><li>a</li></ol>"},
  });
}

// Elements beyond max_tag_nesting are unwrapped, not cut off, so the x inside the deepest one
// still appears, now within the last element that was kept.
TEST(SanitizeHtml, BoundsNestingDepth) {
  std::string kept_open = repeat("<b>", max_tag_nesting);
  std::string kept_close = repeat("</b>", max_tag_nesting);
  EXPECT_EQ(sanitize_html(repeat("<b>", max_tag_nesting + 50) + "x"), kept_open + "x" + kept_close);
  EXPECT_EQ(sanitize_html(repeat("<blockquote>", max_tag_nesting + 1) + "x"),
            repeat("<blockquote>", max_tag_nesting) + "x" + repeat("</blockquote>", max_tag_nesting));
  // Unwrapped elements do not count towards the limit.
  EXPECT_EQ(sanitize_html(repeat("<div>", 5000) + "<b>x</b>"), "<b>x</b>");

  // This makes 20000 * 3 + 1 = 60001 bytes. The assertion after it ensures that the result shows
  // the nesting bound at work and not a refusal for size.
  std::string deep = repeat("<b>", 20000) + "x";
  ASSERT_LE(deep.size(), max_sanitized_input_bytes);
  EXPECT_EQ(sanitize_html(deep), kept_open + "x" + kept_close);
}

// The tree an HTML parser builds from `html`, written back as HTML with nothing removed: equal to `html` only when
// the parser keeps every element where `html` puts it, adds none and drops none.
std::string reparsed(std::string_view html) {
  // Parsing as a fragment inside a div matches the place of a message body in a page; a full
  // document parse would add head and body elements of its own.
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // Gumbo frees the tree with the deallocator from the options it was parsed with. The lambda
  // refers to options, so options must be declared before output and outlive it.
  auto destroy = [&options](GumboOutput* output) { gumbo_destroy_output(&options, output); };
  std::unique_ptr<GumboOutput, decltype(destroy)> output(gumbo_parse_with_options(&options, html.data(), html.size()),
                                                         destroy);
  // These escapes must match the ones sanitize_html writes, or equal trees would compare as
  // different text. A no-break space is the two bytes C2 A0, so the loop skips one extra byte
  // after writing its reference.
  auto escape = [](std::string& out, std::string_view text, bool in_attribute) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '&')
        out += "&amp;";
      else if (text[i] == '<')
        out += "&lt;";
      else if (text[i] == '>')
        out += "&gt;";
      else if (text[i] == '"' && in_attribute)
        out += "&quot;";
      else if (text.substr(i, 2) == "\xC2\xA0")
        out += "&nbsp;", ++i;
      else
        out += text[i];
    }
  };
  std::string out;
  // A lambda cannot name itself, so it receives itself as self in order to recurse into children.
  auto write = [&](auto& self, const GumboNode& node) -> void {
    // The comment's text is replaced by a fixed marker, so a comment with other text that survived
    // sanitising shows up as a difference.
    if (node.type == GUMBO_NODE_COMMENT) {
      out += "<!--comment-->";
      return;
    }
    // The remaining node kinds, such as text, whitespace and CDATA, keep their content in v.text,
    // whereas elements and templates use v.element.
    if (node.type != GUMBO_NODE_ELEMENT && node.type != GUMBO_NODE_TEMPLATE) {
      escape(out, node.v.text.text, false);
      return;
    }
    const GumboElement& element = node.v.element;
    std::string name = gumbo_normalized_tagname(element.tag);
    // The prefix forces a mismatch for SVG, MathML and unknown elements even when their name looks
    // familiar: an anchor inside svg becomes "foreign-a". Unknown tags have an empty normalized
    // name and become just "foreign-".
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML || element.tag == GUMBO_TAG_UNKNOWN) name = "foreign-" + name;
    out += "<" + name;
    // Attributes are written in the parser's order and with double quotes, so the comparison also
    // covers their order and quoting.
    for (unsigned int i = 0; i < element.attributes.length; ++i) {
      const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[i]);
      out += std::string(" ") + attribute.name + "=\"";
      escape(out, attribute.value, true);
      out += '"';
    }
    out += '>';
    // br and hr are void elements: they have no children and take no end tag.
    if (element.tag == GUMBO_TAG_BR || element.tag == GUMBO_TAG_HR) return;
    for (unsigned int i = 0; i < element.children.length; ++i) {
      const auto& child = *static_cast<const GumboNode*>(element.children.data[i]);
      // Puts back the newline the parser dropped. For a pre holding two newlines and then x, the
      // tree's text is one newline and x; without this line the copy would have one newline too
      // few and fail the comparison.
      if (i == 0 && element.tag == GUMBO_TAG_PRE && child.type != GUMBO_NODE_ELEMENT && child.v.text.text[0] == '\n')
        out += '\n';
      self(self, child);
    }
    out += "</" + name + ">";
  };
  // For a fragment, Gumbo's root is an html element around the parsed nodes, so its children are
  // written and the root itself is not.
  const GumboElement& root = output->root->v.element;
  for (unsigned int i = 0; i < root.children.length; ++i)
    write(write, *static_cast<const GumboNode*>(root.children.data[i]));
  return out;
}

// What the page's parser makes of the output is what was checked, and sanitising the output again changes nothing.
void expect_fixed_point(const std::string& input) {
  auto once = sanitize_html(input);
  // Without output there is nothing to parse again, so such inputs pass here.
  if (!once) return;
  EXPECT_EQ(reparsed(*once), *once) << "input: " << input;
  // Compares with the optional and not its value, so a second pass that yields nullopt counts as a
  // failure too.
  EXPECT_EQ(sanitize_html(*once), once) << "input: " << input;
}

// Counts start tags by looking for "<" without a following "/". This works on sanitised output
// because a "<" in text or attribute values is escaped there; b around x followed by br counts as
// 2. Writing the bound as i + 1 keeps an empty view from underflowing.
std::size_t count_elements(std::string_view html) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < html.size(); ++i)
    if (html[i] == '<' && html[i + 1] != '/') ++count;
  return count;
}

// Elements the parser would close, move or drop when it read the output again are unwrapped, or written where it
// would move them: the output's tree is the one checked.
TEST(SanitizeHtml, WritesNoNestingTheParserWouldRestructure) {
  // Expected output follows the parser's own repairs before unwrapping. In the case with a list
  // item inside a table, the parser moves the inner li in front of the table, where it would stand
  // inside another li, so it is unwrapped and y is left before the empty table. A table row gains
  // the tbody that the parser inserts, and a caption holding just a space leaves that space inside
  // the table, which may hold whitespace.
  expect_cases({
      // Nested anchors, through a table the parser moves an anchor out of, and through elements that are unwrapped.
      {"<a><table><a>x</a></table></a>", "<a>x<table></table></a>"},
      {"<a><object><a>x</a></object></a>", "<a>x</a>"},
      {"<a><table><tr><td><a>x</a></td></tr></table></a>", "<a><table><tbody><tr><td>x</td></tr></tbody></table></a>"},
      {"<a hreflang=\"en\"><svg><foreignObject><a>x</a></foreignObject></svg></a>", "<a hreflang=\"en\">x</a>"},
      // Blocks inside a paragraph, headings inside headings, list items inside list items.
      {"<p><button><p>x</p></button></p>", "<p>x</p>"},
      {"<p><object><ul><li>x</li></ul><hr><table></table><pre>y</pre></object></p>", "<p>xy</p>"},
      {"<p><marquee><blockquote>q</blockquote><h2>h</h2><details><summary>s</summary></details></marquee></p>",
       "<p>qhs</p>"},
      {"<h1><button><h2>x</h2></button></h1>", "<h1>x</h1>"},
      {"<ul><li><button><li>x</li></button></li></ul>", "<ul><li>x</li></ul>"},
      {"<ul><li><table><li>y</li></table></li></ul>", "<ul><li>y<table></table></li></ul>"},
      // Nesting the parser keeps stays.
      {"<ul><li>a<ul><li>b</li></ul></li></ul>", "<ul><li>a<ul><li>b</li></ul></li></ul>"},
      {"<b><p>x</p></b><a><p>y</p></a><blockquote><p>q</p></blockquote>",
       "<b><p>x</p></b><a><p>y</p></a><blockquote><p>q</p></blockquote>"},
      {"<li><p>x</p></li><h1><ul><li>y</li></ul></h1>", "<li><p>x</p></li><h1><ul><li>y</li></ul></h1>"},
      {"<table><tbody><tr><td><table><tbody><tr><td>x</td></tr></tbody></table></td></tr></tbody></table>",
       "<table><tbody><tr><td><table><tbody><tr><td>x</td></tr></tbody></table></td></tr></tbody></table>"},
      // Table parts stand only in their own places; what a table cannot hold goes in front of it.
      {"<table><caption>cap</caption><tr><td>x</td></tr></table>",
       "cap<table><tbody><tr><td>x</td></tr></tbody></table>"},
      {"<table><tfoot><tr><td>f</td></tr></tfoot></table>", "<table><tbody><tr><td>f</td></tr></tbody></table>"},
      {"<table><caption><b>c</b><p>d</p></caption></table>", "<b>c</b><p>d</p><table></table>"},
      {"<table><caption> </caption></table>", "<table> </table>"},
      {"<td>x</td><tr><th>y</th></tr><tbody>z</tbody>", "xyz"},
      // A newline that now opens a pre is kept through the parser, which drops one.
      {"<pre><font>\nx</font></pre>", "<pre>\n\nx</pre>"},
      {"<pre><table><caption>\nx</caption></table></pre>", "<pre>\n\nx<table></table></pre>"},
  });
}

// A parser reopens every formatting element that a block closed, so a few bytes of tags become many elements. An
// output too big to be sanitised again gives way to the plain body.
TEST(SanitizeHtml, HostileBodiesGrowLittle) {
  // The units leave formatting elements open across a paragraph, list item or table, so each
  // repetition gives the parser more elements to reopen.
  for (std::string_view unit : {"<b><i><u><s><p>x", "<b><p>", "<a><b><i><li>x", "<b><i><u><table>x",
                                "<b><i><em><strong><u><s><code><strike><p>x"}) {
    for (std::size_t size : {std::size_t{4096}, max_sanitized_input_bytes / 4, max_sanitized_input_bytes}) {
      SCOPED_TRACE(std::string(unit) + " up to " + std::to_string(size));
      std::string body;
      // Appends whole units, so the body never ends in the middle of a tag and never exceeds size.
      while (body.size() + unit.size() <= size)
        body += unit;
      auto out = sanitize_html(body);
      // nullopt is accepted just for the largest bodies; the two smaller sizes must produce
      // output.
      if (size == max_sanitized_input_bytes && !out) continue;
      ASSERT_TRUE(out);
      // Tags within their bound, and the text as it came.
      EXPECT_LE(out->str().size(), (max_sanitized_markup_growth + 1) * body.size() + sanitized_markup_allowance);
      // The output must fit the input limit, or the second sanitising pass below would refuse it.
      EXPECT_LE(out->str().size(), max_sanitized_input_bytes);
      EXPECT_LE(count_elements(*out), max_sanitized_elements);
      // Comparing inside EXPECT_TRUE keeps a failure from printing two large bodies.
      EXPECT_TRUE(sanitize_html(*out) == out) << "not a fixed point";
    }
  }
}

// Past the bounds, the remaining elements are unwrapped and every piece of text stays.
TEST(SanitizeHtml, BoundsElementsAndMarkupKeepingAllText) {
  // Each unit holds one element and one letter, which makes both counts exact: the elements stop
  // at the bound, while the 100 letters past it still arrive. The name br has no "a", so the count
  // sees text alone.
  auto out = sanitize_html(repeat("a<br>", max_sanitized_elements + 100));
  ASSERT_TRUE(out);
  EXPECT_EQ(count_elements(*out), max_sanitized_elements);
  EXPECT_EQ(std::count(out->str().begin(), out->str().end(), 'a'), max_sanitized_elements + 100);

  // Each paragraph reopens the link with its long attribute.
  const std::string body = "<p><a hreflang=\"" + std::string(1000, 'l') + "\">" + repeat("x<p>", 200);
  out = sanitize_html(body);
  ASSERT_TRUE(out);
  // The last 200 allows for the text, one byte for each x; the other terms bound the markup.
  // Neither the tags nor the attribute contain an x, so the next count again sees text alone.
  EXPECT_LE(out->str().size(), max_sanitized_markup_growth * body.size() + sanitized_markup_allowance + 200);
  EXPECT_EQ(std::count(out->str().begin(), out->str().end(), 'x'), 200);
  EXPECT_TRUE(sanitize_html(*out) == out) << "not a fixed point";
}

// Inputs that exercise the parser's repairs, and random tag soup built from the tags it treats specially.
TEST(SanitizeHtml, OutputIsAFixedPointOfSanitiseAndReparse) {
  // Each input needs a repair or reaches for a bound: misnested formatting, content misplaced in
  // tables, implied end tags, foreign content, or nesting repeated dozens of times.
  std::vector<std::string> tricky = {
      "<a><table><a>x</a></table></a>",
      "<p><b><i>a<p>b</i>c</b>d",
      "<b><i></b>x</i>y",
      "<a>1<b>2</a>3</b>",
      "<table>a<tr>b<td>c</td>d</tr>e</table>f",
      "<table><td>a</td><font>b</font><tr><th>c",
      "<ul><li>a<li>b<ol><li>c</ul>d",
      "<h1>a<h2>b</h1>c</h2>",
      "<pre>\n\nx</pre><pre><b>\ny</b></pre>",
      "<p><table><tr><td><p>x</td></tr></table>",
      "<details><summary><p>s</summary>t</details>",
      "<svg><p>x</p><desc><b>y</b></desc><a>z</a></svg>",
      "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
      "<template><tr><td>x</td></tr></template>",
      "<select><option>a<b>b</b></select><button><p>c</button>",
      "<table><colgroup><col></colgroup><thead><tr><th>h</th></tr></thead><tfoot><tr><td>f</td></tr></tfoot></table>",
      "<dl><dt>t<dd>d</dl><div><p>x</div>y",
      "<a><a><a><a>x",
      "<b><b><b><b><b>x</b></b></b></b></b>",
      "<p>&amp;&lt;&nbsp;\xC2\xA0</p><table>&nbsp;<tr><td>x",
      "\x04&#x0Folo;&p",
      repeat("<b>", 98) + "<table><tr><td>x</td></tr></table>",
      repeat("<ul><li>", 60) + "x",
      repeat("<p><b><i><u>", 50) + "x",
  };
  for (const std::string& input : tricky)
    expect_fixed_point(input);

  // Start and end tags are drawn independently, so most inputs are unbalanced. Whitespace tokens
  // matter as well, since a newline after pre and blanks inside a table get special treatment.
  const std::vector<std::string> tokens = {
      "<a>",     "</a>",      "<b>",     "</b>",         "<i>",         "<p>",        "</p>",       "<li>",
      "</li>",   "<ul>",      "</ul>",   "<ol>",         "<h1>",        "<h2>",       "</h1>",      "<pre>",
      "<table>", "</table>",  "<tr>",    "</tr>",        "<td>",        "</td>",      "<th>",       "<tbody>",
      "<thead>", "<caption>", "<tfoot>", "<blockquote>", "<hr>",        "<br>",       "<details>",  "<summary>",
      "<span>",  "<code>",    "<del>",   "<div>",        "</div>",      "<button>",   "<object>",   "<font>",
      "<svg>",   "<math>",    "<mtext>", "<template>",   "</template>", "<select>",   "<nobr>",     "<dd>",
      "x",       " ",         "\n",      "&amp;",        "<!--c-->",    "<mx-reply>", "</mx-reply>"};
  // A fixed seed gives the same inputs on each run, so a failure can be reproduced. The standard
  // defines the output of mt19937, and taking remainders avoids distributions, whose results
  // differ between libraries.
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    std::string input;
    // Gives 1 to 24 tokens, so an input is never empty.
    const std::size_t length = 1 + rng() % 24;
    for (std::size_t i = 0; i < length; ++i)
      input += tokens[rng() % tokens.size()];
    expect_fixed_point(input);
    // Stops at the first failing input instead of reporting thousands. HasFailure also sees
    // failures from the fixed list above, in which case the loop ends after one round.
    if (HasFailure()) break;
  }
}

// The limit is inclusive: a text of exactly max_sanitized_input_bytes passes unchanged, and one
// more byte makes the whole input refused, not shortened.
TEST(SanitizeHtml, RefusesInputLargerThanAnEventCanCarry) {
  std::string largest(max_sanitized_input_bytes, 'a');
  EXPECT_EQ(sanitize_html(largest), largest);
  EXPECT_EQ(sanitize_html(largest + "a"), std::nullopt);
}

}  // namespace
}  // namespace zirk::matrix::format
