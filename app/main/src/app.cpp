#include "app/main/app.hpp"

#include <gtk/gtk.h>

#include "app/chat/channel_view.hpp"
#include "app/main/head.hpp"
#include "app/modals/host.hpp"
#include "app/workspace/root.hpp"
#include "app/workspace/update.hpp"
#include "runtime/main_executor.hpp"

namespace zirk::app {

namespace {

// What the page's title-bar areas ask of the window: the moves and maximising a native title bar gives.
workspace::WindowControls controls_of(GtkWidget* widget) {
  GtkWindow* window = GTK_WINDOW(widget);
  return {
      .begin_move =
          [window] {
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
            int x = 0;
            int y = 0;
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
            gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
          },
      .toggle_maximized =
          [window] {
            if (gtk_window_is_maximized(window)) {
              gtk_window_unmaximize(window);
            } else {
              gtk_window_maximize(window);
            }
          },
  };
}

// Declared before the window in `run_main_window`, so that it runs once the window is gone while the interface's loop
// still exists: the window's tasks were aborted with it and end on that loop, letting go of the session as they do,
// before an installed update takes this process's place.
struct AfterTheWindow {
  AfterTheWindow() = default;
  AfterTheWindow(const AfterTheWindow&) = delete;
  AfterTheWindow& operator=(const AfterTheWindow&) = delete;
  ~AfterTheWindow() {
    workspace::let_stores_close_for_update([] { g_main_context_iteration(nullptr, FALSE); });
  }
};

}  // namespace

platform::WindowConfig main_window_config(bool automation) {
  return {
      .title = "Zirk",
      .width = 960,
      .height = 640,
      .min_width = 640,
      .min_height = 420,
      .background = {9, 9, 11, 255},
      .custom_head = custom_head(),
      .automation = automation,
  };
}

int run_main_window(bool automation) {
  // WebKit's DMA-BUF renderer fails on many Linux graphics stacks; it must be off before the web process starts.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  gtk_init(nullptr, nullptr);
  runtime::GlibContext context;
  const AfterTheWindow after_the_window;
  runtime::set_main_executor(context.get_executor());
  platform::WebKitHost host(
      context.get_executor(), main_window_config(automation),
      reactive::component(workspace::App, workspace::AppProps{.slots = {
                                                                  .conversation = chat::conversation_view,
                                                                  .dialogs = modals::dialog_host,
                                                                  .verification = modals::verification_dialog,
                                                              }}));
  workspace::set_window_controls(controls_of(host.window()));
  workspace::set_quit_main_loop([] { gtk_main_quit(); });
  g_signal_connect(host.window(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     gtk_main_quit();
                     return gboolean(TRUE);
                   }),
                   nullptr);
  host.show();
  gtk_main();
  workspace::set_window_controls({});
  workspace::set_quit_main_loop({});
  return 0;
}

}  // namespace zirk::app
