#include "platform/shell.hpp"

#include <gio/gio.h>

#include <system_error>

#include "base/url.hpp"

namespace zirk::platform {

namespace {

// Long enough for the bus to start a file manager that is not running yet.
constexpr int reveal_timeout_ms = 10000;

std::string glib_message(GError* error) {
  std::string message = error->message;
  g_error_free(error);
  return message;
}

}  // namespace

Result<std::string> web_address(std::string_view address) {
  auto url = url::parse_http(address);
  if (!url) return std::move(url).error().context("checking a web address");
  return std::string(url->buffer());
}

Status open_uri(std::string_view address) {
  auto checked = web_address(address);
  if (!checked) return std::move(checked).error().context("opening a web address");
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(checked->c_str(), nullptr, &error)) {
    return Error(glib_message(error)).context("opening a web address");
  }
  return {};
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return Error(ec.message()).context("making the path absolute");
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(absolute.lexically_normal().c_str(), nullptr, &error);
  if (uri == nullptr) return Error(glib_message(error)).context("building a file URI");
  std::string out = uri;
  g_free(uri);
  return out;
}

Status reveal_file(const std::filesystem::path& path) {
  auto uri = file_uri(path);
  if (!uri) return std::move(uri).error().context("showing a file in the file manager");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    return Error(glib_message(error))
        .context("connecting to the session bus")
        .context("showing a file in the file manager");
  }
  const gchar* uris[] = {uri->c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, reveal_timeout_ms, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) return Error(glib_message(error)).context("showing a file in the file manager");
  g_variant_unref(reply);
  return {};
}

}  // namespace zirk::platform
