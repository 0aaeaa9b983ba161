// A small component tree in the real window, for the WebDriver test: started by WebKitWebDriver with
// "--automation", it runs until the window closes.
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/webkit_host.hpp"

namespace {

namespace asio = boost::asio;
using namespace zirk::reactive;
using namespace std::chrono_literals;

// Waits a moment so that the answer is sent after the request handler has returned. The arguments
// are taken by value because the coroutine outlives the call that started it.
asio::awaitable<void> answer_later(std::string body, Responder responder) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  responder.respond({200, {{"Content-Type", "text/plain"}}, std::move(body)});
}

Node Greeter(Scope& s, const NoProps&) {
  auto name = s.use_signal([] { return std::string("nobody"); });
  auto spawner = s.spawner();
  // The handler only starts the coroutine; the responder moves into it and is used there.
  s.use_request_handler("zirk-echo", [spawner](const Request& r, Responder responder) {
    spawner.spawn(answer_later(r.method + " " + r.body, std::move(responder)));
  });
  return el("div").children({
      el("form")
          .attr("id", "f")
          .on("submit", [name](const Event& e) { name.set(e.form_value("who")); }, {.prevent_default = true})
          .children({el("input").attr("name", "who").attr("id", "who"),
                     el("button").attr("type", "submit").attr("id", "go").child(text("Go"))}),
      el("p").attr("id", "greeting").child(text("hello " + name())),
  });
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    automation = automation || std::string_view(argv[i]) == "--automation";
  gtk_init(&argc, &argv);
  // Declared before the host and so destroyed after it, which keeps the executor valid for the
  // host's whole life.
  asio::io_context io;
  // Stands in for the main-thread executor: the io_context is polled from the GLib main loop.
  g_timeout_add(
      1,
      [](gpointer io) {
        // poll() leaves the context stopped once it runs out of work, and a stopped context runs
        // nothing, so it is restarted on each tick.
        static_cast<asio::io_context*>(io)->restart();
        static_cast<asio::io_context*>(io)->poll();
        return gboolean(G_SOURCE_CONTINUE);
      },
      &io);
  zirk::platform::WindowConfig config{.title = "Zirk WebDriver", .width = 640, .height = 480, .automation = automation};
  zirk::platform::WebKitHost host(io.get_executor(), config, component(Greeter, NoProps{}));
  // Returning TRUE keeps GTK from destroying the window itself; the host's destructor does that
  // after gtk_main() has returned. The unary plus turns the lambda into the function pointer that
  // G_CALLBACK can cast.
  g_signal_connect(host.window(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     gtk_main_quit();
                     return gboolean(TRUE);
                   }),
                   nullptr);
  host.show();
  gtk_main();
  return 0;
}
