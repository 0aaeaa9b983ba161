/*
 * Times the HTML sanitiser and the Markdown conversion on everyday messages, and the sanitiser
 * also on deeply nested input. Each benchmark prepares its input before the loop, so only the call
 * itself is timed.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "matrix/format/markdown.hpp"
#include "matrix/format/sanitize.hpp"

namespace zirk::matrix::format {
namespace {

// Appends whole units only, so the result may fall short of the limit: "<div>" fits 13107 times in
// 65536 bytes, which gives 65535. The unit must not be empty, or the loop would never end.
std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string text;
  while (text.size() + unit.size() <= bytes)
    text += unit;
  return text;
}

const std::string kTypicalBody =
    "<mx-reply><blockquote><a href=\"https://matrix.to/#/!room:example.org/$event\">In reply to</a> "
    "<a href=\"https://matrix.to/#/@alice:example.org\">@alice:example.org</a><br>Earlier message</blockquote>"
    "</mx-reply><p>Here is the <strong>plan</strong> for <em>tomorrow</em>:</p><ul><li>review the <code>sync</code> "
    "code</li><li>see <a href=\"https://example.org/doc\">the doc</a></li></ul>";

void BM_SanitizeTypicalMessage(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(sanitize_html(kTypicalBody));
}
BENCHMARK(BM_SanitizeTypicalMessage);

// The costliest shapes for the HTML parser at the largest size a Matrix event can carry.
void BM_SanitizeHostileNesting(benchmark::State& state, std::string_view unit) {
  // Must not exceed the limit: sanitize_html returns at once for bigger input, and nothing would
  // be parsed.
  const std::string body = repeat(unit, max_sanitized_input_bytes);
  for (auto _ : state)
    benchmark::DoNotOptimize(sanitize_html(body));
}
BENCHMARK_CAPTURE(BM_SanitizeHostileNesting, nested_lists, "<ul><li>")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SanitizeHostileNesting, nested_divs, "<div>")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SanitizeHostileNesting, nested_bold, "<b>")->Unit(benchmark::kMillisecond);

void BM_MarkdownTypicalMessage(benchmark::State& state) {
  const std::string text =
      "Here is the **plan** for *tomorrow*:\n\n- review the `sync` code\n- see [the doc](https://example.org/doc)";
  for (auto _ : state)
    benchmark::DoNotOptimize(text_content_from_markdown(text));
}
BENCHMARK(BM_MarkdownTypicalMessage);

void BM_MarkdownPlainMessage(benchmark::State& state) {
  // Has no formatting, so the conversion returns before rendering HTML; this times mostly the
  // parser.
  const std::string text = "see you tomorrow at the usual place";
  for (auto _ : state)
    benchmark::DoNotOptimize(text_content_from_markdown(text));
}
BENCHMARK(BM_MarkdownPlainMessage);

}  // namespace
}  // namespace zirk::matrix::format
