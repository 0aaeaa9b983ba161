/*
 * Checks how text_content_from_markdown splits a Markdown message into a body and an optional HTML
 * formatted_body. The table tests go through expect_cases, which demands that body equals the
 * source text and that formatted_body matches the expected HTML exactly, newlines included. An
 * absent formatted_body is a result in its own right, expected where the Markdown adds no
 * formatting.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "matrix/format/markdown.hpp"

namespace zirk::matrix::format {
namespace {

struct Case {
  std::string text;
  // nullopt expects no HTML at all, which is not the same as expecting an empty string.
  std::optional<std::string> formatted_body;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    TextContent content = text_content_from_markdown(c.text);
    EXPECT_EQ(content.body, c.text);
    EXPECT_EQ(content.formatted_body, c.formatted_body) << "text: " << c.text;
  }
}

// Escapes, entities, line breaks and link definitions do not count as formatting, so a text
// holding just these gets no HTML.
TEST(TextContentFromMarkdown, PlainTextStaysPlain) {
  expect_cases({
      {"hello world", std::nullopt},
      {"  blanks  inside   stay ", std::nullopt},
      {"two\nlines", std::nullopt},
      {"hard  \nbreak", std::nullopt},
      {"&amp; \\*not emphasis\\* 2 * 3", std::nullopt},
      {"https://example.org is not a link here", std::nullopt},
      {"[ref]: https://example.org", std::nullopt},
      {"", std::nullopt},
  });
}

// A lone paragraph is written without its p tags, while two paragraphs keep theirs. A single
// newline inside a paragraph becomes a br followed by the newline.
TEST(TextContentFromMarkdown, FormattingGivesHtml) {
  expect_cases({
      {"*hi* and **there**", "<em>hi</em> and <strong>there</strong>"},
      {"- a\n- b", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
      {"1. a\n2. b", "<ol>\n<li>a</li>\n<li>b</li>\n</ol>\n"},
      {"first\n\nsecond", "<p>first</p>\n<p>second</p>\n"},
      {"*a*\nb", "<em>a</em><br />\nb"},
      {"use `x < y`", "use <code>x &lt; y</code>"},
      {"```js\nlet a = \"<b>\";\n```",
       "<pre><code class=\"language-js\">let a = &quot;&lt;b&gt;&quot;;\n</code></pre>\n"},
      {"# Title", "<h1>Title</h1>\n"},
      {"> quoted", "<blockquote>\n<p>quoted</p>\n</blockquote>\n"},
      {"[site](https://example.org)", "<a href=\"https://example.org\">site</a>"},
      {"<https://example.org>", "<a href=\"https://example.org\">https://example.org</a>"},
  });
}

TEST(TextContentFromMarkdown, TablesAndStrikethrough) {
  expect_cases({
      {"~~gone~~ ~also~", "<del>gone</del> <del>also</del>"},
      {"| a | b |\n|:-|-:|\n| 1 | 2 |",
       "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th align=\"right\">b</th>\n</tr>\n</thead>\n<tbody>\n"
       "<tr>\n<td align=\"left\">1</td>\n<td align=\"right\">2</td>\n</tr>\n</tbody>\n</table>\n"},
  });
}

// Raw tags are escaped and do not count as formatting: the first two texts stay plain, and the
// third gets HTML because of its *b*.
TEST(TextContentFromMarkdown, HtmlInTheTextStaysText) {
  expect_cases({
      {"<b>bold?</b>", std::nullopt},
      {"<script>alert(1)</script>", std::nullopt},
      {"a <img src=x onerror=alert(1)> *b*", "a &lt;img src=x onerror=alert(1)&gt; <em>b</em>"},
      {"<div onclick=\"x\">\nhi\n</div>\n\n*x*",
       "<p>&lt;div onclick=&quot;x&quot;&gt;<br />\nhi<br />\n&lt;/div&gt;</p>\n"
       "<p><em>x</em></p>\n"},
      {"<!-- hidden -->\n\n*x*", "<p>&lt;!-- hidden --&gt;</p>\n<p><em>x</em></p>\n"},
      {"- <iframe src=\"javascript:alert(1)\">",
       "<ul>\n<li>&lt;iframe src=&quot;javascript:alert(1)&quot;&gt;</li>\n</ul>\n"},
  });
}

// The anchor or image stays and its target becomes empty. Schemes match in either case, and a
// quote in a target is percent-encoded, so it cannot end the attribute.
TEST(TextContentFromMarkdown, ScriptCapableLinkTargetsAreEmptied) {
  expect_cases({
      {"[x](javascript:alert(1))", "<a href=\"\">x</a>"},
      {"[x](JAVASCRIPT:alert(1))", "<a href=\"\">x</a>"},
      {"[x](vbscript:msgbox)", "<a href=\"\">x</a>"},
      {"[x](data:text/html,<script>alert(1)</script>)", "<a href=\"\">x</a>"},
      {"![i](data:text/html,x)", "<img src=\"\" alt=\"i\" />"},
      {"[x](\"onclick=alert(1))", "<a href=\"%22onclick=alert(1)\">x</a>"},
  });
}

// The byte FF cannot occur in UTF-8, so the HTML carries U+FFFD, the bytes EF BF BD, in its place.
TEST(TextContentFromMarkdown, InvalidUtf8IsReplaced) {
  TextContent content = text_content_from_markdown("*a\xFF*");
  EXPECT_EQ(content.formatted_body, "<em>a\xEF\xBF\xBD</em>");
}

}  // namespace
}  // namespace zirk::matrix::format
