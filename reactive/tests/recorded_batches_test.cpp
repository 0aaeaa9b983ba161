/*
 * Renders a small component tree through a headless host, drives it with one typed value and one
 * form submit, and compares the batch left after each render with a JSON fixture. Both signals
 * live in the component, so the submit handler changes them and the host produces its next batch
 * from the new tree. The remaining checks pin the page's HTML and the exact script strings that
 * hand batches and code to the page runtime.
 */
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "reactive/headless_host.hpp"
#include "reactive/page_shell.hpp"

// The batches a small component tree produces are recorded in the page runtime's test fixtures, where the jsdom
// tests replay them; this test keeps the recording true.
namespace zirk::reactive {
namespace {

Node Recorded(Scope& s, const NoProps&) {
  auto items = s.use_signal([] { return std::vector<std::string>{"a", "b", "c", "d"}; });
  auto name = s.use_signal([] { return std::string("world"); });
  std::vector<Node> rows;
  for (const auto& item : items())
    rows.push_back(el("li").attr("data-key", item).child(text(item)).key(item));
  // A handler that does nothing: it is there so that the tree carries listeners for many event
  // types, with and without options.
  auto ignore = [](const Event&) {};
  return el("div")
      .attr("class", "app")
      .children({
          el("form")
              .attr("id", "f")
              .on("submit",
                  [items, name](const Event& e) {
                    // The submit takes the list from a, b, c, d to d, b, e, a: c goes, e is new,
                    // and d and a swap ends around b. Row keys tie the old rows to the new ones.
                    name.set(e.form_value("who"));
                    items.set({"d", "b", "e", "a"});
                  },
                  {.prevent_default = true})
              .children({
                  el("input").attr("name", "who").attr("id", "who").on("input", ignore).on("keydown", ignore),
                  el("input").attr("type", "checkbox").attr("name", "ok").attr("id", "ok").on("change", ignore),
                  el("input").attr("type", "file").attr("id", "file").flag("multiple", true).on("change", ignore),
                  el("button").attr("type", "submit").attr("id", "send").child(text("Send")),
              }),
          el("div")
              .attr("id", "overlay")
              .on("click", ignore)
              .child(
                  el("div").attr("id", "sheet").on("click", ignore, {.stop_propagation = true}).child(text("sheet"))),
          el("ul").attr("id", "list").on("scroll", ignore).on("contextmenu", ignore).children(std::move(rows)),
          el("span")
              .attr("class", "icon")
              .inner_html(
                  html::SanitizedHtml::from_constant("<svg viewBox=\"0 0 24 24\"><path d=\"M5 12h14\"/></svg>")),
          el("textarea").attr("id", "box").on("mounted", ignore),
          el("p").attr("id", "greeting").child(text("hello " + name())),
      });
}

TEST(RecordedBatches, MatchTheFixtureThePageRuntimeTestsReplay) {
  boost::asio::io_context io;
  HeadlessHost host(io.get_executor(), component(Recorded, NoProps{}));
  host.start();
  std::vector<std::string> batches{host.last_batch()};
  // The value must be typed before the submit, because the handler reads it from the form under
  // the input's name.
  host.input(*host.find("#who"), "Bob <b>&");
  host.submit(*host.find("#f"));
  // Work queued on the context runs here, so the second batch can only be read afterwards.
  io.run();
  batches.push_back(host.last_batch());
  // Markup typed by the user must come back as plain text, not as a b element.
  EXPECT_EQ(host.text(*host.find("#greeting")), "hello Bob <b>&");

  boost::json::array recorded;
  for (const auto& b : batches)
    recorded.push_back(boost::json::parse(b));
  std::ifstream file(ZIRK_PAGE_FIXTURES "/batches.json");
  std::stringstream content;
  content << file.rdbuf();
  // Comparing parsed values ignores whitespace and the order of object keys. An unreadable fixture
  // gives empty text, which makes the parse throw and so fails the test.
  EXPECT_EQ(boost::json::parse(content.str()), boost::json::value(recorded))
      << "recorded now: " << boost::json::serialize(recorded);
}

TEST(PageShell, CarriesTheRuntimeTheHeadAndTheMainElement) {
  auto html = page_shell("Zirk <&>", "<style>body{}</style>");
  EXPECT_NE(html.find("<title>Zirk &lt;&amp;&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("window.zirk = { apply: apply, eval: evaluate };"), std::string::npos);
  EXPECT_LT(html.find("</script><style>body{}</style></head>"), html.find("<div id=\"main\"></div>"));
  EXPECT_EQ(apply_script("[]"), "window.zirk.apply([]);");
  // The less-than sign is escaped so that a closing script tag inside the code cannot end the
  // element around it, and U+2028 because older JavaScript engines take it for a line break within
  // a string.
  EXPECT_EQ(eval_script(7, "return '</script>\u2028'"), "window.zirk.eval(7,\"return '\\u003c/script>\\u2028'\");");
}

}  // namespace
}  // namespace zirk::reactive
