#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "matrix/format/sanitize.hpp"

namespace zirk::matrix::format {
namespace {

struct Case {
  std::string input;
  std::optional<std::string> output;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_html(c.input), c.output) << "input: " << c.input;
  }
}

std::string repeat(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += unit;
  return text;
}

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
    EXPECT_EQ(sanitize_html("<a href=\"" + href + "\">x</a>"), "<a>x</a>") << "href: " << href;
  }
}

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
  });
}

TEST(SanitizeHtml, BoundsNestingDepth) {
  std::string kept_open = repeat("<b>", kMaxTagNesting);
  std::string kept_close = repeat("</b>", kMaxTagNesting);
  EXPECT_EQ(sanitize_html(repeat("<b>", kMaxTagNesting + 50) + "x"), kept_open + "x" + kept_close);
  EXPECT_EQ(sanitize_html(repeat("<blockquote>", kMaxTagNesting + 1) + "x"),
            repeat("<blockquote>", kMaxTagNesting) + "x" + repeat("</blockquote>", kMaxTagNesting));
  // Unwrapped elements do not count towards the limit.
  EXPECT_EQ(sanitize_html(repeat("<div>", 5000) + "<b>x</b>"), "<b>x</b>");

  std::string deep = repeat("<b>", 20000) + "x";
  ASSERT_LE(deep.size(), kMaxSanitizedInputBytes);
  EXPECT_EQ(sanitize_html(deep), kept_open + "x" + kept_close);
}

TEST(SanitizeHtml, RefusesInputLargerThanAnEventCanCarry) {
  std::string largest(kMaxSanitizedInputBytes, 'a');
  EXPECT_EQ(sanitize_html(largest), largest);
  EXPECT_EQ(sanitize_html(largest + "a"), std::nullopt);
}

}  // namespace
}  // namespace zirk::matrix::format
