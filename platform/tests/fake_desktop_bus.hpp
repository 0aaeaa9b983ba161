#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A private D-Bus session bus (our own dbus-daemon, with no service activation, so nothing real can answer) and fake
// desktop services on it: a notification server and a file manager that record what they are sent. Used only by
// tests; no real notification server or file manager runs here.
namespace zirk::platform::fake {

struct NotifyCall {
  std::string app_name;
  std::string summary;
  std::string body;
  std::string icon;
  std::vector<std::string> actions;
  std::vector<std::string> hint_names;
  bool suppress_sound = false;
  int expire_timeout = 0;
};

class FakeDesktopBus {
 public:
  static bool dbus_daemon_installed();
  // Starts the bus and the fake services and points DBUS_SESSION_BUS_ADDRESS at the bus; throws when that fails.
  static std::unique_ptr<FakeDesktopBus> start();
  FakeDesktopBus(const FakeDesktopBus&) = delete;
  FakeDesktopBus& operator=(const FakeDesktopBus&) = delete;
  ~FakeDesktopBus();

  // Forgets the recorded calls, clears `fail` and sets `body_markup`.
  void reset();
  std::vector<NotifyCall> notify_calls();
  std::vector<std::vector<std::string>> show_items_calls();
  // While set, every call is answered with org.freedesktop.DBus.Error.Failed.
  std::atomic<bool> fail{false};
  // Whether the notification server lists "body-markup" among its capabilities.
  std::atomic<bool> body_markup{true};

  // Called by the D-Bus dispatcher on the service thread.
  void handle(GDBusMethodInvocation* invocation, const gchar* interface, const gchar* method, GVariant* parameters);

 private:
  FakeDesktopBus() = default;
  void start_daemon();
  void serve();

  std::filesystem::path dir_;
  pid_t daemon_pid_ = 0;
  std::string address_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::vector<NotifyCall> notify_calls_;
  std::vector<std::vector<std::string>> show_items_calls_;
};

// The fake bus of this test process, started before the first test; null when dbus-daemon is not installed. GIO
// keeps one session bus connection per process, so all tests share one bus.
FakeDesktopBus* fake_desktop_bus();

}  // namespace zirk::platform::fake
