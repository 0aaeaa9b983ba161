/*
 * Shows the app page in a GTK window and serves it inside the process from a custom URI scheme. A
 * request enters at serve(), which answers the page shell itself and passes other paths through
 * dispatch() to the virtual DOM, after BodyRead has collected the body if there is one; finish()
 * sends the response. Towards the page, edits and evaluations go through run_script(), which
 * queues them until the first load has finished. Messages from the page get the native paths of
 * picked files added before the DOM handles them. The work is driven by GLib callbacks that hold a
 * plain pointer to the host.
 */
#include "platform/webkit_host.hpp"

#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <boost/json.hpp>

#include "reactive/page_shell.hpp"

namespace zirk::platform {

namespace {

constexpr const char* scheme = "zirk";
constexpr std::string_view app_origin = "zirk://app";

// Path and query of a URI under the app origin; empty for any other URI. The origin must end where the host does,
// so that zirk://apple/ or zirk://app.other/ is not taken for the app.
std::string_view local_part(std::string_view uri) {
  if (!uri.starts_with(app_origin)) return {};
  auto rest = uri.substr(app_origin.size());
  if (rest.empty()) return "/";
  return rest.front() == '/' || rest.front() == '?' ? rest : std::string_view();
}

void finish(WebKitURISchemeRequest* request, const reactive::Response& response) {
  // g_bytes_new copies the body, so WebKit can go on reading the stream after `response` has been
  // destroyed.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    // Appending instead of replacing keeps several headers of the same name apart.
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // WebKit hands the page the content type only when it is set on the response as well.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(reply, value.c_str());
    }
  }
  // The reply takes ownership of the headers, which is why they are not freed below; the other
  // three objects still have a local reference to drop.
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A request body read chunk by chunk on the main loop, so that a large upload neither stalls the window nor grows
// past the limit.
struct BodyRead {
  using Dispatch = std::function<void(WebKitURISchemeRequest*, reactive::Request)>;

  // Takes its own references to the cancellable and the request, but adopts the caller's reference
  // to `stream`; the destructor releases all three. The object must be created with new, because
  // on_body_read deletes it.
  BodyRead(Dispatch dispatch, GCancellable* cancellable, WebKitURISchemeRequest* request, GInputStream* stream,
           reactive::Request incoming, std::size_t limit)
      : dispatch(std::move(dispatch)),
        cancellable(G_CANCELLABLE(g_object_ref(cancellable))),
        request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        stream(stream),
        incoming(std::move(incoming)),
        limit(limit) {}
  ~BodyRead() {
    g_object_unref(stream);
    g_object_unref(request);
    g_object_unref(cancellable);
  }
  // A copy would release the same three references a second time.
  BodyRead(const BodyRead&) = delete;
  BodyRead& operator=(const BodyRead&) = delete;

  // Starts one read and returns at once. From then on the pending read owns the object, so the
  // caller must not touch it again.
  void next();

  Dispatch dispatch;
  GCancellable* cancellable;
  WebKitURISchemeRequest* request;
  GInputStream* stream;
  reactive::Request incoming;
  std::size_t limit;
  // Part of the object because it has to stay in place while a read is filling it; it is reused
  // for each chunk.
  std::array<char, 65536> buffer{};
};

// Takes ownership back from the completed read. Each return therefore frees the state, and only
// the path that starts another read gives it up again.
void on_body_read(GObject* stream, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
  GError* error = nullptr;
  // Finishing comes before the cancellation check because it hands over the error, which has to be
  // freed in that case too.
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &error);
  // Only the host's destructor cancels: the window and its web context are gone, and nobody waits for an answer.
  if (g_cancellable_is_cancelled(read->cancellable)) {
    if (error != nullptr) g_error_free(error);
    return;
  }
  if (n < 0) {
    // WebKit makes its own copy of the error, so the local one is freed here.
    webkit_uri_scheme_request_finish_error(read->request, error);
    g_error_free(error);
    return;
  }
  // Zero bytes mean the end of the stream, so the body is complete. dispatch() takes its own
  // reference to the request, which lets it outlive this state.
  if (n == 0) {
    read->dispatch(read->request, std::move(read->incoming));
    return;
  }
  auto& body = read->incoming.body;
  // The subtraction cannot wrap, since the body starts empty and grows only after passing this
  // test. With a limit of 100000 and 65536 bytes held, a chunk of 34464 still fits and one of
  // 34465 is answered with 413.
  if (static_cast<std::size_t>(n) > read->limit - body.size()) {
    finish(read->request, {413, {}, {}});
    return;
  }
  body.append(read->buffer.data(), static_cast<std::size_t>(n));
  // Without the release, the buffer would be freed at the end of this function while the new read
  // is still writing to it.
  read.release()->next();
}

void BodyRead::next() {
  g_input_stream_read_async(stream, buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, cancellable, &on_body_read, this);
}

}  // namespace

WebKitHost::WebKitHost(boost::asio::any_io_executor executor, WindowConfig config, reactive::Node root)
    : config_(std::move(config)), dom_(std::move(executor), *this, std::move(root)) {
  // The DMA-BUF renderer crashes the web process on some X servers, Xvfb among them.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);

  reads_ = g_cancellable_new();
  context_ = webkit_web_context_new();
  // Registered before the view is created, so that the first load already finds the scheme served.
  webkit_web_context_register_uri_scheme(
      context_, scheme, reinterpret_cast<WebKitURISchemeRequestCallback>(&on_scheme_request), this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  // Marked as secure so that the page is not treated as insecure content, and as CORS-enabled so
  // that its fetch() calls to the scheme are let through.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  webkit_web_context_set_automation_allowed(context_, config_.automation);
  if (config_.automation) {
    g_signal_connect(context_, "automation-started", G_CALLBACK(&on_automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive unheard. The part
  // after "::" must equal the name registered below.
  g_signal_connect(content_, "script-message-received::zirk", G_CALLBACK(&on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, "zirk");

  // These three properties can be given only at construction, hence g_object_new in place of a
  // simpler constructor function.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                       "is-controlled-by-automation", config_.automation, nullptr));
  // Turns the floating reference into one the host owns, so that view_ stays valid after the
  // window has dropped its child. The window below is treated the same way.
  g_object_ref_sink(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // GdkRGBA channels run from 0 to 1, so a byte of 255 becomes 1.0 and one of 9 about 0.035.
  GdkRGBA background{config_.background.r / 255.0, config_.background.g / 255.0, config_.background.b / 255.0,
                     config_.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&on_context_menu), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(&on_file_chooser), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config_.width, config_.height);
  GdkGeometry limits{};
  limits.min_width = config_.min_width;
  limits.min_height = config_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

WebKitHost::~WebKitHost() {
  // Body reads still in flight hold their own reference to the cancellable. Their callbacks run
  // later on the main loop, see it cancelled and return before using the pointer to this host.
  g_cancellable_cancel(reads_);
  g_object_unref(reads_);
  // Handlers are disconnected before the window is destroyed, so that signals emitted during
  // destruction do not reach a host that is half gone.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(context_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  g_object_unref(view_);
  g_object_unref(content_);
  g_object_unref(context_);
}

void WebKitHost::show() {
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, "zirk://app/");
}

void WebKitHost::run_script(const std::string& script) {
  // Before the page shell has loaded there is no runtime to call; such scripts wait for it.
  if (!loaded_) {
    waiting_.push_back(script);
    return;
  }
  // No callback is passed, so neither the result of the script nor a failure is reported here.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebKitHost::apply_edits(std::string batch) {
  run_script(reactive::apply_script(batch));
}

void WebKitHost::evaluate(std::uint64_t id, std::string script) {
  run_script(reactive::eval_script(id, script));
}

void WebKitHost::on_load_changed(WebKitWebView*, int event, void* self) {
  auto* host = static_cast<WebKitHost*>(self);
  // Only the first finished load mounts the component; later ones are ignored.
  if (event != WEBKIT_LOAD_FINISHED || host->loaded_) return;
  // Set before rebuild(), so that edits made during the mount run at once instead of joining the
  // queue. The scripts that were waiting follow them.
  host->loaded_ = true;
  host->dom_.rebuild();
  // The queue is emptied before its scripts run, and loaded_ is already true, so run_script() does
  // not put them back.
  for (const auto& script : std::exchange(host->waiting_, {}))
    host->run_script(script);
}

// TRUE tells WebKit that the decision was made here and ends the emission; FALSE leaves it to
// later handlers and then to WebKit's default. Requests for a new window are refused, and
// decisions about responses are left alone.
int WebKitHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, int type, void*) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The window stays on the app page; frames inside it may show the app's own paths and blank documents.
  if (!local_part(uri).empty() || uri == "about:blank" || uri == "about:srcdoc") return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void WebKitHost::on_scheme_request(WebKitURISchemeRequest* request, void* self) {
  static_cast<WebKitHost*>(self)->serve(request);
}

void WebKitHost::serve(WebKitURISchemeRequest* request) {
  auto uri = local_part(webkit_uri_scheme_request_get_uri(request));
  if (uri.empty()) {
    finish(request, {404, {}, {}});
    return;
  }
  // "/?lang=it" and "?lang=it" get the page shell just as "/" does, while "/zirk-echo/a?b=1" goes
  // on to the request handlers.
  if (uri == "/" || uri.starts_with("/?") || uri.starts_with("?")) {
    finish(request, {200,
                     {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                     reactive::page_shell(config_.title, config_.custom_head)});
    return;
  }
  reactive::Request incoming;
  incoming.method = webkit_uri_scheme_request_get_http_method(request);
  // Copied because `uri` points into a string owned by the request. The origin is already cut off,
  // so handlers see "/zirk-echo/a?b=1".
  incoming.uri = std::string(uri);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    // The callback must convert to a plain C function pointer, so it captures nothing and receives
    // the header list through the user data.
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<reactive::Headers*>(out)->emplace_back(name, value);
        },
        &incoming.headers);
  }
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) {
    dispatch(request, std::move(incoming));
    return;
  }
  // Holds a plain pointer to the host. That works because on_body_read checks the cancellable,
  // which the destructor cancels, before it would call this. The BodyRead created next deletes
  // itself when the reading ends.
  auto dispatch = [this](WebKitURISchemeRequest* r, reactive::Request in) { this->dispatch(r, std::move(in)); };
  (new BodyRead(dispatch, reads_, request, stream, std::move(incoming), config_.max_request_body))->next();
}

void WebKitHost::dispatch(WebKitURISchemeRequest* request, reactive::Request incoming) {
  // The answer may come long after the scheme callback has returned, so the request is kept alive
  // until the last copy of the responder's lambda has gone.
  g_object_ref(request);
  std::shared_ptr<WebKitURISchemeRequest> held(request, [](WebKitURISchemeRequest* r) { g_object_unref(r); });
  dom_.handle_request(incoming,
                      reactive::Responder([held](reactive::Response response) { finish(held.get(), response); }));
}

void WebKitHost::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, void* self) {
  auto* host = static_cast<WebKitHost*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // A message that is not a string is dropped without an answer.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  host->dom_.handle_message(host->with_file_paths(std::move(message)));
}

std::string WebKitHost::with_file_paths(std::string message) {
  // A cheap text search spares ordinary events the JSON parsing. A message that merely contains
  // the word elsewhere fails one of the checks below and is returned unchanged.
  if (message.find("\"files\"") == std::string::npos) return message;
  boost::system::error_code ec;
  auto parsed = boost::json::parse(message, ec);
  if (ec || !parsed.is_object()) return message;
  auto* data = parsed.get_object().if_contains("data");
  if (data == nullptr || !data->is_object()) return message;
  auto* files = data->get_object().if_contains("files");
  if (files == nullptr || !files->is_array()) return message;
  // Taking entries out of a copy gives two picked files of the same name a different path each,
  // while picked_ stays whole for a later event that names the same files.
  auto unused = picked_;
  for (auto& file : files->get_array()) {
    if (!file.is_object()) continue;
    auto* name = file.get_object().if_contains("name");
    if (name == nullptr || !name->is_string()) continue;
    auto it = unused.find(std::string(name->get_string()));
    // A name that was not picked is left without a path from here.
    if (it == unused.end()) continue;
    file.get_object()["path"] = it->second;
    unused.erase(it);
  }
  return boost::json::serialize(parsed);
}

// Returning TRUE on each path tells WebKit that the request is handled, so it does not open a
// dialog of its own.
int WebKitHost::on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, void* self) {
  auto* host = static_cast<WebKitHost*>(self);
  bool multiple = webkit_file_chooser_request_get_select_multiple(request);
  std::vector<std::string> paths;
  if (host->file_chooser_) {
    paths = host->file_chooser_(multiple);
  } else {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, GTK_WINDOW(host->window_), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    // Runs a nested main loop until the dialog closes, so timers and other callbacks keep firing
    // in the meantime.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* n = names; n != nullptr; n = n->next)
        paths.emplace_back(static_cast<char*>(n->data));
      // Both the list and the strings in it belong to the caller; the paths were copied above.
      g_slist_free_full(names, g_free);
    }
    g_object_unref(dialog);
  }
  // Cancelling leaves picked_ as it was, so files from the previous selection can still be matched
  // to their paths.
  if (paths.empty()) {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
  }
  host->picked_.clear();
  std::vector<const char*> list;
  for (const auto& p : paths) {
    // The page reports only the base name, so that is the key: "/tmp/x/a b.png" is stored under "a
    // b.png".
    char* base = g_path_get_basename(p.c_str());
    host->picked_.emplace(base, p);
    g_free(base);
    list.push_back(p.c_str());
  }
  // WebKit expects a null-terminated array. Its entries point into `paths`, which must not change
  // until the call below has returned.
  list.push_back(nullptr);
  webkit_file_chooser_request_select_files(request, list.data());
  return TRUE;
}

void WebKitHost::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, void* self) {
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "zirk");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&on_automation_create_view), self);
}

WebKitWebView* WebKitHost::on_automation_create_view(WebKitAutomationSession*, void* self) {
  // The automation session gets the existing view instead of a new one. The constructor has
  // already created it as controlled by automation, which WebKit requires here.
  return static_cast<WebKitHost*>(self)->view_;
}

}  // namespace zirk::platform
