/*
 * Runs a throwaway dbus-daemon and answers on it as a notification server and a file manager,
 * recording what the code under test sends. The service thread has its own connection and main
 * loop and runs `handle`, while the test thread sets the flags and reads the records; a mutex
 * guards the records and the flags are atomic. `start` launches the daemon, waits until both names
 * are owned, then points the process at the bus. The destructor stops the loop, joins the thread,
 * ends the daemon and deletes its folder, in that order.
 */
#include "fake_desktop_bus.hpp"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

namespace zirk::platform::fake {

namespace {

// GDBus checks incoming arguments against these signatures before it calls `method_call`, so
// `handle` can unpack them without checks of its own. A change here needs the matching format
// string changed there.
constexpr const char* introspection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

std::string take_message(GError* error) {
  std::string message = error->message;
  g_error_free(error);
  return message;
}

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<FakeDesktopBus*>(self)->handle(invocation, interface, method, parameters);
}

// `&s` borrows each string from the array, so nothing is freed per item, and the copies in `out`
// outlive the array.
std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* item = nullptr;
  while (g_variant_iter_next(&iter, "&s", &item))
    out.emplace_back(item);
  return out;
}

}  // namespace

bool FakeDesktopBus::dbus_daemon_installed() {
  gchar* path = g_find_program_in_path("dbus-daemon");
  g_free(path);
  return path != nullptr;
}

std::unique_ptr<FakeDesktopBus> FakeDesktopBus::start() {
  std::unique_ptr<FakeDesktopBus> bus(new FakeDesktopBus());
  bus->start_daemon();
  // Carries the outcome from the service thread to `start`: an empty string for success, otherwise
  // the text of the failure.
  std::promise<std::string> ready;
  auto started = ready.get_future();
  bus->context_ = g_main_context_new();
  bus->loop_ = g_main_loop_new(bus->context_, FALSE);
  bus->thread_ = std::thread([raw = bus.get(), ready = std::move(ready)]() mutable {
    // GDBus delivers method calls on the context that is the thread default when an object is
    // registered. Pushing it first is what brings `handle` onto this thread.
    g_main_context_push_thread_default(raw->context_);
    GError* error = nullptr;
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(raw->address_.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (connection == nullptr) {
      ready.set_value(take_message(error));
      g_main_context_pop_thread_default(raw->context_);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    const GDBusInterfaceVTable vtable = {method_call, nullptr, nullptr, {}};
    std::string failure;
    const struct {
      const char* name;
      const char* path;
    } services[] = {{"org.freedesktop.Notifications", "/org/freedesktop/Notifications"},
                    {"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1"}};
    // Each object is registered before its name is requested, so a client that sees the name finds
    // the object behind it. The first failure ends the loop, and its text reaches `start`.
    for (const auto& service : services) {
      GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node, service.name);
      if (g_dbus_connection_register_object(connection, service.path, info, &vtable, raw, nullptr, &error) == 0) {
        failure = take_message(error);
        break;
      }
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", service.name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      if (reply == nullptr) {
        failure = take_message(error);
        break;
      }
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
      if (result != 1) {
        failure = std::string("could not own ") + service.name;
        break;
      }
    }
    g_dbus_node_info_unref(node);
    // Reported before the loop runs, because g_main_loop_run blocks until the destructor quits it.
    // After a failure the loop is skipped and only the clean-up below remains.
    ready.set_value(failure);
    if (failure.empty()) g_main_loop_run(raw->loop_);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_main_context_pop_thread_default(raw->context_);
  });
  const std::string failure = started.get();
  // Throwing destroys `bus`, whose destructor joins the thread and ends the daemon.
  if (!failure.empty()) throw std::runtime_error("starting the fake desktop services: " + failure);
  // GIO looks the address up when it first connects to the session bus, so the variable has to be
  // set before the connection below.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address_.c_str(), 1);
  // The shared connection would otherwise end the process when the bus goes away after the last test.
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (session == nullptr) throw std::runtime_error("connecting to the fake bus: " + take_message(error));
  g_dbus_connection_set_exit_on_close(session, FALSE);
  g_object_unref(session);
  return bus;
}

void FakeDesktopBus::start_daemon() {
  char dir_template[] = "/tmp/zirk-fake-bus-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("creating the bus folder failed");
  dir_ = dir_template;
  const std::filesystem::path config = dir_ / "bus.conf";
  // No <servicedir>: nothing installed on the machine is ever started on this bus.
  std::ofstream(config)
      << "<busconfig><type>session</type><listen>unix:dir=" << dir_.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  const std::string config_arg = "--config-file=" + config.string();
  // With --fork the launched process exits once the daemon is in the background, so the
  // synchronous spawn returns. Both the address and the pid are printed on descriptor 1, which is
  // captured in `out`.
  const gchar* argv[] = {"dbus-daemon", config_arg.c_str(), "--fork", "--print-address=1", "--print-pid=1", nullptr};
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                    &status, &error)) {
    throw std::runtime_error("starting dbus-daemon: " + take_message(error));
  }
  std::istringstream lines(out);
  g_free(out);
  // The address is the first line and the pid follows: a second line of 4242 sets daemon_pid_ to
  // 4242. Without a number it stays 0, and the check below throws.
  std::getline(lines, address_);
  lines >> daemon_pid_;
  if (address_.empty() || daemon_pid_ <= 0) throw std::runtime_error("dbus-daemon printed no address");
}

// Also runs when `start` threw halfway, so each step first checks that its member was set.
FakeDesktopBus::~FakeDesktopBus() {
  if (loop_ != nullptr) {
    // A direct quit could come before the thread has entered g_main_loop_run and be lost. Queued
    // on the context, it runs inside the loop, however late that starts.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  if (thread_.joinable()) thread_.join();
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_main_context_unref(context_);
  if (daemon_pid_ > 0) kill(daemon_pid_, SIGTERM);
  // The exiting daemon removes its socket while we remove the folder; try again until neither is left.
  std::error_code ec;
  // At most 100 tries, 10 ms apart, so about a second of waiting; after that the folder stays
  // behind without an error.
  for (int attempt = 0; !dir_.empty() && attempt < 100; ++attempt) {
    std::filesystem::remove_all(dir_, ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FakeDesktopBus::reset() {
  std::lock_guard lock(mutex_);
  notify_calls_.clear();
  show_items_calls_.clear();
  fail = false;
  body_markup = true;
}

// Returns a copy made under the lock, so a test can examine it while the service thread goes on
// recording.
std::vector<NotifyCall> FakeDesktopBus::notify_calls() {
  std::lock_guard lock(mutex_);
  return notify_calls_;
}

std::vector<std::vector<std::string>> FakeDesktopBus::show_items_calls() {
  std::lock_guard lock(mutex_);
  return show_items_calls_;
}

void FakeDesktopBus::handle(GDBusMethodInvocation* invocation, const gchar* interface, const gchar* method,
                            GVariant* parameters) {
  const std::string name = method;
  if (name == "GetCapabilities") {
    // Without body markup the second entry is null and ends the list early, leaving just `body`.
    const gchar* caps[] = {"body", body_markup ? "body-markup" : nullptr, nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    return;
  }
  if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "zirk-tests", "1", "1.2"));
    return;
  }
  if (name == "CloseNotification") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // The three methods above are answered even while `fail` is set. Only Notify and ShowItems get
  // this far, and a refused call is not recorded.
  if (fail) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "fake failure");
    return;
  }
  std::lock_guard lock(mutex_);
  if (std::string(interface) == "org.freedesktop.Notifications") {
    const gchar *app_name = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    NotifyCall call;
    // The `&s` strings point into `parameters` and are copied below, while `@as` and `@a{sv}` hand
    // over references that must be dropped at the end.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions, &hints,
                  &call.expire_timeout);
    call.app_name = app_name;
    call.icon = icon;
    call.summary = summary;
    call.body = body;
    call.actions = strings_of(actions);
    GVariantIter iter;
    g_variant_iter_init(&iter, hints);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      call.hint_names.emplace_back(key);
      if (call.hint_names.back() == "suppress-sound" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        call.suppress_sound = g_variant_get_boolean(value);
      }
      g_variant_unref(value);
    }
    g_variant_unref(actions);
    g_variant_unref(hints);
    // Recorded before the reply goes out, so a test whose call has returned finds it. The id is
    // the new record count: 1 for the first call after a reset, 2 for the next.
    notify_calls_.push_back(std::move(call));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", guint32(notify_calls_.size())));
    return;
  }
  GVariant* uris = nullptr;
  const gchar* startup_id = nullptr;
  g_variant_get(parameters, "(@as&s)", &uris, &startup_id);
  show_items_calls_.push_back(strings_of(uris));
  g_variant_unref(uris);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

namespace {

// Without dbus-daemon `bus` stays null, which tests have to check before using it.
class FakeDesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (FakeDesktopBus::dbus_daemon_installed()) bus = FakeDesktopBus::start();
  }
  void TearDown() override { bus.reset(); }
  std::unique_ptr<FakeDesktopBus> bus;
};

// Registered during static initialisation, before the tests run; gtest owns and deletes the
// object, and this pointer only borrows it.
FakeDesktopEnvironment* const environment =
    static_cast<FakeDesktopEnvironment*>(::testing::AddGlobalTestEnvironment(new FakeDesktopEnvironment));

}  // namespace

FakeDesktopBus* fake_desktop_bus() {
  return environment->bus.get();
}

}  // namespace zirk::platform::fake
