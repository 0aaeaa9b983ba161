/*
 * Opens web addresses and shows files through GIO. Opening an address returns its outcome
 * directly, whereas revealing a file runs as a chain of callbacks: build the URI, get the session
 * bus, call ShowItems, report through `done`. One heap-allocated Reveal travels along that chain
 * and keeps the URI and `done` alive. A failure to build the URI is also reported from the main
 * context, so `done` never runs inside reveal_file itself.
 */
#include "platform/shell.hpp"

#include <gio/gio.h>

#include <memory>
#include <system_error>
#include <utility>

#include "base/try.hpp"
#include "base/url.hpp"

namespace zirk::platform {

namespace {

// Long enough for the bus to start a file manager that is not running yet.
constexpr int reveal_timeout_ms = 10000;

// Frees `error` after copying its text, so the caller must not use it again; null is not accepted.
std::string glib_message(GError* error) {
  std::string message = error->message;
  g_error_free(error);
  return message;
}

// Runs `task` from the caller's thread-default main context, after the caller has returned.
void later(std::function<void()> task) {
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer task) {
        (*static_cast<std::function<void()>*>(task))();
        return gboolean(G_SOURCE_REMOVE);
      },
      new std::function<void()>(std::move(task)),
      [](gpointer task) { delete static_cast<std::function<void()>*>(task); });
  // A null thread-default context stands for the global default one. The context takes its own
  // reference, so the source survives the unref below, runs once, and its destroy notifier then
  // deletes the task.
  g_source_attach(idle, g_main_context_get_thread_default());
  g_source_unref(idle);
}

struct Reveal {
  std::string uri;
  std::function<void(Status)> done;

  void fail(Error error) { done(std::move(error).context("showing a file in the file manager")); }
};

// Last step: takes the Reveal back and deletes it once `done` has returned, on success and failure
// alike.
void on_shown(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) return reveal->fail(Error(glib_message(error)));
  g_variant_unref(reply);
  reveal->done(Status{});
}

// Owns the Reveal that reveal_file allocated: an early return deletes it, while `release` passes
// it on to on_shown.
void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) return reveal->fail(Error(glib_message(error)).context("connecting to the session bus"));
  const gchar* uris[] = {reveal->uri.c_str(), nullptr};
  // The call holds the connection until it completes.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, reveal_timeout_ms, nullptr, &on_shown, reveal.release());
  g_object_unref(bus);
}

}  // namespace

Result<std::string> web_address(std::string_view address) {
  auto url = ZIRK_TRY_CONTEXT("checking a web address", url::parse_http(address));
  return std::string(url.buffer());
}

Status open_uri(std::string_view address) {
  // The handler is given the normalised address that the check returned, not the text as it came
  // in.
  auto checked = ZIRK_TRY_CONTEXT("opening a web address", web_address(address));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(checked.c_str(), nullptr, &error)) {
    return Error(glib_message(error)).context("opening a web address");
  }
  return {};
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return Error(ec.message()).context("making the path absolute");
  GError* error = nullptr;
  // GLib accepts only an absolute path here. With the working directory /tmp, the name `a b` ends
  // up as /tmp/a%20b in the URI.
  gchar* uri = g_filename_to_uri(absolute.lexically_normal().c_str(), nullptr, &error);
  if (uri == nullptr) return Error(glib_message(error)).context("building a file URI");
  std::string out = uri;
  g_free(uri);
  return out;
}

void reveal_file(const std::filesystem::path& path, std::function<void(Status)> done) {
  auto uri = file_uri(path);
  if (!uri) {
    later([error = std::move(uri).error(), done = std::move(done)]() mutable {
      done(std::move(error).context("showing a file in the file manager"));
    });
    return;
  }
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_bus, new Reveal{std::move(*uri), std::move(done)});
}

}  // namespace zirk::platform
