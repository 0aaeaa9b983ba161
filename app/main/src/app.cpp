#include "app/main/app.hpp"

#include <gtk/gtk.h>

#include "app/main/head.hpp"
#include "runtime/main_executor.hpp"

namespace zirk::app {

using reactive::el;
using reactive::text;

reactive::Node App(reactive::Scope&, const reactive::NoProps&) {
  return el("div")
      .attr("class", "splash")
      .children({
          el("div").attr("class", "logo big").child(text("Z")),
          el("div").attr("class", "spinner"),
      });
}

platform::WindowConfig main_window_config() {
  return {
      .title = "Zirk",
      .width = 960,
      .height = 640,
      .min_width = 640,
      .min_height = 420,
      .background = {9, 9, 11, 255},
      .custom_head = custom_head(),
  };
}

int run_main_window() {
  // WebKit's DMA-BUF renderer fails on many Linux graphics stacks; it must be off before the web process starts.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  gtk_init(nullptr, nullptr);
  runtime::GlibContext context;
  runtime::set_main_executor(context.get_executor());
  platform::WebKitHost host(context.get_executor(), main_window_config(), reactive::component(App, {}));
  g_signal_connect(host.window(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     gtk_main_quit();
                     return gboolean(TRUE);
                   }),
                   nullptr);
  host.show();
  gtk_main();
  return 0;
}

}  // namespace zirk::app
