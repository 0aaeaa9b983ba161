/*
 * Drives a real WebKit window by evaluating scripts in its page and comparing what they return.
 * The fixture puts a small component into the host and polls the io_context from a GLib timer, so
 * coroutines, GTK callbacks and the test share one thread. Waiting therefore means turning the
 * main loop, as eval(), eventually() and asked_about() do, each with a deadline. The single test
 * is a sequence in which later steps rely on the page state left by earlier ones.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "platform/webkit_host.hpp"

namespace zirk::platform {
namespace {

namespace asio = boost::asio;
using namespace reactive;
using namespace std::chrono_literals;

asio::awaitable<void> answer_later(std::string body, Responder responder) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  responder.respond({200, {{"Content-Type", "text/plain"}}, std::move(body)});
}

Node Greeter(Scope& s, const NoProps&) {
  auto name = s.use_signal([] { return std::string("nobody"); });
  auto spawner = s.spawner();
  s.use_request_handler("zirk-echo", [spawner](const Request& r, Responder responder) {
    // Echoes method, URI and body, so that one response shows what reached the handler.
    spawner.spawn(answer_later(r.method + " " + r.uri + " " + r.body, std::move(responder)));
  });
  return el("div").children({
      el("form")
          .attr("id", "f")
          .on("submit", [name](const Event& e) { name.set(e.form_value("who")); }, {.prevent_default = true})
          .children({el("input").attr("name", "who").attr("id", "who"),
                     el("button").attr("type", "submit").child(text("Go"))}),
      el("p").attr("id", "greeting").child(text("hello " + name())),
      el("input")
          .attr("type", "file")
          .attr("id", "file")
          .flag("multiple", true)
          .on("change",
              [name](const Event& e) {
                // Writes "name=path;" for each file into the greeting, where a script can read
                // back whether the native paths arrived.
                std::string picked;
                for (const auto& f : e.files)
                  picked += f.name + "=" + f.path + ";";
                name.set(picked);
              }),
  });
}

// Navigations the view was asked about, and those no earlier handler settled, so that the window let them go on.
// Both are recorded within one emission of "decide-policy": once a URI is in `asked`, `allowed` is final for it.
struct Navigations {
  std::vector<std::string> asked;
  std::vector<std::string> allowed;

  static std::string uri_of(WebKitPolicyDecision* decision) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  }
  static gboolean on_emission(GSignalInvocationHint*, guint n, const GValue* params, gpointer self) {
    // The first parameter is the view itself, so the decision and its type are at positions 1 and
    // 2. An emission hook runs before the connected handlers and therefore sees navigations that
    // the window goes on to refuse.
    if (n == 3 && g_value_get_enum(&params[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      static_cast<Navigations*>(self)->asked.push_back(uri_of(WEBKIT_POLICY_DECISION(g_value_get_object(&params[1]))));
    }
    // TRUE keeps the hook installed for the next emission.
    return TRUE;
  }
  // The emission ends at the first handler that returns TRUE, so this one, connected after the
  // window's own, is reached only by decisions left open. Returning FALSE leaves them open still.
  static gboolean on_unsettled(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      static_cast<Navigations*>(self)->allowed.push_back(uri_of(decision));
    }
    return FALSE;
  }
};

// Carries the awaited result into a plain optional that a loop outside any coroutine can watch.
asio::awaitable<void> eval_into(Page page, std::string script, std::optional<Result<boost::json::value>>* out) {
  auto result = co_await page.eval(std::move(script));
  out->emplace(std::move(result));
}

// Drives the real window. The io_context is polled from the GLib main loop, standing in for the main-thread
// executor the program uses.
class WebKitWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown runs even after a skip; the null host and the zero ids then make it do nothing.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    pump_ = g_timeout_add(
        1,
        [](gpointer io) {
          // A context that has run out of work counts as stopped, and poll() would return without
          // running anything until it is restarted.
          static_cast<asio::io_context*>(io)->restart();
          static_cast<asio::io_context*>(io)->poll();
          return gboolean(G_SOURCE_CONTINUE);
        },
        &io);
    // The red paragraph style shows later that custom_head reached the page. The body limit is
    // larger than one 65536-byte read, so the limit is tested across several chunks.
    WindowConfig config{.title = "Zirk test",
                        .width = 640,
                        .height = 480,
                        .min_width = 320,
                        .min_height = 240,
                        .background = {9, 9, 11, 255},
                        .custom_head = "<style>p{color:red}</style>",
                        .max_request_body = 100000};
    host = std::make_unique<WebKitHost>(io.get_executor(), config, component(Greeter, NoProps{}));
    host->show();
  }
  void TearDown() override {
    // The hook belongs to the signal, not to this view, so it would outlive the fixture and write
    // into destroyed `navigations`.
    if (hook_ != 0) g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), hook_);
    // The host goes while the timer is still installed; the timer's pointer to `io` stays valid,
    // as `io` is a member of the fixture.
    host.reset();
    if (pump_ != 0) g_source_remove(pump_);
  }

  // An empty optional means that no answer came in time, while a Result holding an error means
  // that the script failed.
  std::optional<Result<boost::json::value>> eval(std::string script) {
    std::optional<Result<boost::json::value>> out;
    asio::co_spawn(io, eval_into(host->dom().page(), std::move(script), &out), asio::detached);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Each turn blocks until something is ready. The 1 ms timer makes sure that happens soon, so
    // the deadline is checked even when the page is silent.
    while (!out && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, TRUE);
    return out;
  }
  // Evaluates `script` until it gives `want`.
  bool eventually(const std::string& script, const boost::json::value& want) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = eval(script);
      // A timeout or a script error counts as "not yet", so this can be called before the page has
      // loaded.
      if (got && *got && **got == want) return true;
    }
    return false;
  }

  // Records the view's navigation decisions from now on; handlers connected here run after the window's own.
  void watch_navigations() {
    // The view is the window's only child, so it can be reached without an accessor on the host.
    auto* view = gtk_bin_get_child(GTK_BIN(host->window()));
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Navigations::on_unsettled), &navigations);
    hook_ = g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                                       &Navigations::on_emission, &navigations, nullptr);
  }
  bool asked_about(const std::string& uri) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    auto seen = [&] { return std::ranges::find(navigations.asked, uri) != navigations.asked.end(); };
    while (!seen() && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, TRUE);
    return seen();
  }

  // Declared before `host` so that it is destroyed after it.
  asio::io_context io;
  std::unique_ptr<WebKitHost> host;
  Navigations navigations;
  // Zero means that nothing is installed; GLib does not hand out zero as an id.
  guint pump_ = 0;
  gulong hook_ = 0;
};

TEST_F(WebKitWindow, TypesSubmitsPicksFilesAndFetchesFromARequestHandler) {
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(host->window())), "Zirk test");
  // Until the component has mounted, the element is missing and the script gives null, which
  // simply means another try.
  ASSERT_TRUE(eventually("return document.getElementById('greeting')?.textContent ?? null", "hello nobody"));
  EXPECT_EQ(**eval("return getComputedStyle(document.getElementById('greeting')).color"), "rgb(255, 0, 0)");

  auto typed = eval(
      "const who = document.getElementById('who');"
      "who.value = 'Ann';"
      "who.dispatchEvent(new InputEvent('input', {bubbles: true}));"
      "document.getElementById('f').requestSubmit();"
      "return location.href");
  ASSERT_TRUE(typed && *typed);
  // An unprevented submit would load the form's own address with "?who=Ann" added. It is checked
  // again after the update, because such a navigation would not be visible at once.
  EXPECT_EQ(**typed, "zirk://app/");
  EXPECT_TRUE(eventually("return document.getElementById('greeting').textContent", "hello Ann"));
  EXPECT_EQ(**eval("return location.href"), "zirk://app/") << "the submit was prevented";

  auto echo = eval(
      "const r = await fetch('/zirk-echo/a?b=1', {method: 'POST', body: new TextEncoder().encode('hi').buffer});"
      "return [r.status, r.headers.get('content-type'), await r.text()]");
  ASSERT_TRUE(echo && *echo) << (echo && !*echo ? echo->error().chain_text() : "no answer");
  // The handler sees the path and query without the origin, and the content type set by the
  // responder reaches the page.
  EXPECT_EQ(**echo, (boost::json::array{200, "text/plain", "POST /zirk-echo/a?b=1 hi"}));

  // Bodies longer than one read, at the limit and one byte past it.
  auto sized = eval(
      "const post = async (n) => (await fetch('/zirk-echo/s', {method: 'POST', body: 'x'.repeat(n)}));"
      "const fits = await post(100000);"
      "return [fits.status, (await fits.text()).length, (await post(100001)).status]");
  ASSERT_TRUE(sized && *sized) << (sized && !*sized ? sized->error().chain_text() : "no answer");
  // The echo puts "POST /zirk-echo/s " in front, which is 18 characters, so the expected length is
  // 100018. The body one byte longer is answered with 413 and does not reach the handler.
  EXPECT_EQ(**sized, (boost::json::array{200, std::string_view("POST /zirk-echo/s ").size() + 100000, 413}));

  auto missing = eval("return (await fetch('/zirk-nothing/x')).status");
  ASSERT_TRUE(missing && *missing);
  EXPECT_EQ(**missing, 404);

  auto failing = eval("throw new Error('nope')");
  // An answer must arrive and it must be an error; the exception's message then shows up at the
  // end of the error chain.
  ASSERT_TRUE(failing && !*failing);
  EXPECT_EQ(failing->error().chain_text(), "evaluating a script in the page: nope");

  std::optional<bool> multiple;
  // Replaces the native dialog, which would otherwise wait for a user.
  host->set_file_chooser([&](bool m) {
    multiple = m;
    return std::vector<std::string>{"/tmp/zirk-picked/a b.png", "/tmp/zirk-picked/c.pdf"};
  });
  auto clicked = eval("document.getElementById('file').click(); return true");
  ASSERT_TRUE(clicked && *clicked);
  EXPECT_TRUE(eventually("return document.getElementById('greeting').textContent",
                         "hello a b.png=/tmp/zirk-picked/a b.png;c.pdf=/tmp/zirk-picked/c.pdf;"));
  // The input's "multiple" flag has travelled through WebKit's request to the chooser.
  EXPECT_EQ(multiple, true);

  // The web process refuses a network address (here a closed loopback port) from the app's scheme before any
  // decision is asked for; if it ever asked, that would come before the decision on the next address, which the
  // test waits for. The last two only look like the app's origin and reach the window's policy.
  watch_navigations();
  const std::vector<std::string> away = {"http://127.0.0.1:9/", "zirk://apple/", "zirk://app.other/x"};
  for (const auto& uri : away) {
    auto set = eval("location.href = '" + uri + "'; return true");
    ASSERT_TRUE(set && *set) << uri;
    // Only the addresses with the app's scheme reach the policy handler, so only these are waited
    // for; waiting on the network address would run into the deadline.
    if (uri.starts_with("zirk:")) {
      ASSERT_TRUE(asked_about(uri)) << uri;
    }
  }
  for (const auto& uri : away)
    EXPECT_EQ(std::ranges::count(navigations.allowed, uri), 0) << uri;
  EXPECT_EQ(**eval("return location.href"), "zirk://app/") << "navigation stays on the app page";
}

}  // namespace
}  // namespace zirk::platform
