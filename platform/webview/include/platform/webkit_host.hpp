#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "reactive/dom.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitFileChooserRequest WebKitFileChooserRequest;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitJavascriptResult WebKitJavascriptResult;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitAutomationSession WebKitAutomationSession;
typedef struct _GCancellable GCancellable;

namespace zirk::platform {

struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
};

struct WindowConfig {
  std::string title;
  // Logical pixels; the display's scale factor applies.
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  // Shown until the page paints.
  Rgba background;
  // Appended to the head of the page shell.
  std::string custom_head;
  // Lets WebKitWebDriver drive the window; only for end-to-end tests.
  bool automation = false;
  // Request bodies, attachment uploads among them, are held in memory whole; a larger one is answered with 413.
  std::size_t max_request_body = std::size_t{1} << 30;
};

// The one window of the program: a GTK window holding a WebKitGTK view of the app page, served from the custom
// scheme "zirk" together with the components' named request handlers. Lives on the main thread; `executor` must
// run its handlers there. GTK must be initialised first.
class WebKitHost final : public reactive::Host {
 public:
  // Picks files for an <input type=file>: the native paths, empty when the user cancelled.
  using FileChooser = std::function<std::vector<std::string>(bool multiple)>;

  WebKitHost(boost::asio::any_io_executor executor, WindowConfig config, reactive::Node root);
  ~WebKitHost() override;
  WebKitHost(const WebKitHost&) = delete;
  WebKitHost& operator=(const WebKitHost&) = delete;

  // Shows the window and loads the page; the root component mounts once the page shell has loaded.
  void show();
  GtkWidget* window() const { return window_; }
  reactive::VirtualDom& dom() { return dom_; }
  // Replaces the native file dialog, for tests.
  void set_file_chooser(FileChooser chooser) { file_chooser_ = std::move(chooser); }

  void apply_edits(std::string batch) override;
  void evaluate(std::uint64_t id, std::string script) override;

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, void* self);
  static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, void* self);
  static void on_load_changed(WebKitWebView* view, int event, void* self);
  static int on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, int type, void* self);
  static int on_context_menu(WebKitWebView*, void*, void*, void*, void*) { return 1; }
  static int on_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, void* self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, void* self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, void* self);

  void serve(WebKitURISchemeRequest* request);
  void dispatch(WebKitURISchemeRequest* request, reactive::Request incoming);
  void run_script(const std::string& script);
  // Adds the native paths of picked files to a page event, which only knows their names.
  std::string with_file_paths(std::string message);

  WindowConfig config_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  // Cancelled when the window goes, so that body reads still in flight stop and no longer refer to it.
  GCancellable* reads_ = nullptr;
  bool loaded_ = false;
  std::vector<std::string> waiting_;
  FileChooser file_chooser_;
  // Native paths of the files picked last, by file name.
  std::multimap<std::string, std::string> picked_;
  reactive::VirtualDom dom_;
};

}  // namespace zirk::platform
