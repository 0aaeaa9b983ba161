// The style sheet in the real engine, where a class name alone proves nothing: which layout's rules win at a given
// width, and what the pointer reaches.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/json.hpp>

#include "app/main/head.hpp"

namespace zirk::app {
namespace {

using namespace std::chrono_literals;

// Markup as the screens draw it: the sign-in screen, and a conversation (here as tall as the window, which the
// workspace's grid makes it) with an identity warning and history that can load further back. One of the two is
// shown at a time.
constexpr const char* kMarkup = R"(
<div class="login-bg" id="login">
  <div class="titlebar-drag"></div>
  <form class="login-card"><label for="user">Username</label><input id="user"></form>
</div>
<div class="chat" id="chat" style="height: 100%">
  <div class="banner warn identity-warning">
    <span class="banner-text"><strong>bob's identity changed.</strong><span class="banner-detail"> They may have
      reset their encryption on a new device.</span></span>
    <button class="banner-btn ghost">OK</button><button class="banner-btn">Verify</button>
  </div>
  <div class="messages"><div class="messages-inner">
    <div class="history-top"><button class="link-btn">Load earlier messages</button></div>
  </div></div>
</div>)";

// A bare view of the page shell with the program's head; its context keeps nothing on disk.
class StyleSheetInTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    context_ = webkit_web_context_new_ephemeral();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 700, 600);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    bool loaded = false;
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    const std::string page = "<!DOCTYPE html><html><head>" + custom_head() + "</head><body><div id=\"main\">" +
                             kMarkup + "</div></body></html>";
    webkit_web_view_load_html(view_, page.c_str(), "zirk://app/");
    iterate_until([&] { return loaded; });
    g_signal_handlers_disconnect_by_data(view_, &loaded);
    ASSERT_TRUE(loaded) << "the page did not load";
  }
  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (context_ != nullptr) g_object_unref(context_);
  }

  template <typename Done>
  static void iterate_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, TRUE);
  }

  // The value of a script's expression, through JSON.
  boost::json::value eval(const std::string& expression) {
    std::optional<std::string> out;
    const std::string script = "JSON.stringify(" + expression + ")";
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer out) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          auto* text = static_cast<std::optional<std::string>*>(out);
          if (value == nullptr) {
            text->emplace(boost::json::serialize(boost::json::value(std::string("failed: ") + error->message)));
            g_error_free(error);
            return;
          }
          gchar* json_text = jsc_value_to_string(value);
          text->emplace(json_text);
          g_free(json_text);
          g_object_unref(value);
        },
        &out);
    iterate_until([&] { return out.has_value(); });
    if (!out) return "timed out";
    return boost::json::parse(*out);
  }

  // Resizes the window and waits until the page has its new width.
  void resize(int width) {
    gtk_window_resize(GTK_WINDOW(window_), width, 600);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (eval("innerWidth") != width && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, FALSE);
    ASSERT_EQ(eval("innerWidth"), width);
  }

  // What the stylesheet makes of the markup at the current width.
  boost::json::value layout() {
    return eval(R"((() => {
      const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
      const hit = (el) => {
        const r = el.getBoundingClientRect();
        return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el;
      };
      const more = document.querySelector('#chat .history-top .link-btn');
      const title = document.querySelector('.identity-warning strong');
      const detail = document.querySelector('.identity-warning .banner-detail');
      const drag = document.querySelector('#login .titlebar-drag');
      const show = (id) => {
        for (const screen of ['login', 'chat']) document.getElementById(screen).style.display = screen === id ? '' : 'none';
      };
      show('login');
      const login = {strip: box(drag), strip_reached: hit(drag), field_reached: hit(document.getElementById('user'))};
      show('chat');
      const result = {
        login,
        more: {height: box(more)[3], opacity: getComputedStyle(more).opacity,
               pointer: getComputedStyle(more).pointerEvents, reached: hit(more)},
        detail_shown: getComputedStyle(detail).display !== 'none',
        detail_on_title_line: detail.getClientRects().length > 0 &&
            Math.abs(detail.getClientRects()[0].top - title.getClientRects()[0].top) < 1,
      };
      return result;
    })())");
  }

  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

TEST_F(StyleSheetInTheEngine, NarrowAndDesktopLayouts) {
  resize(700);
  const boost::json::value narrow = layout();
  ASSERT_TRUE(narrow.is_object()) << narrow;
  // Older history loads only through the page's script there: the button stays in the page but is not seen or
  // reached.
  EXPECT_EQ(narrow.at("more"),
            (boost::json::object{{"height", 1}, {"opacity", "0"}, {"pointer", "none"}, {"reached", false}}));
  EXPECT_EQ(narrow.at("detail_shown"), false);
  EXPECT_EQ(narrow.at("login"),
            (boost::json::object{
                {"strip", boost::json::array{0, 0, 700, 32}}, {"strip_reached", true}, {"field_reached", true}}));

  resize(960);
  const boost::json::value desktop = layout();
  ASSERT_TRUE(desktop.is_object()) << desktop;
  EXPECT_EQ(desktop.at("more").at("opacity"), "1");
  EXPECT_EQ(desktop.at("more").at("pointer"), "auto");
  EXPECT_EQ(desktop.at("more").at("reached"), true);
  EXPECT_GT(desktop.at("more").at("height").to_number<double>(), 10);
  EXPECT_EQ(desktop.at("detail_shown"), true);
  EXPECT_EQ(desktop.at("detail_on_title_line"), true) << "the detail carries on the title's sentence";
  EXPECT_EQ(desktop.at("login"),
            (boost::json::object{
                {"strip", boost::json::array{0, 0, 960, 32}}, {"strip_reached", true}, {"field_reached", true}}));
}

}  // namespace
}  // namespace zirk::app
