// The request paths in the real window: what the page gets from them, and what other content in the page cannot do.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "app/call_ui/media.hpp"
#include "app/call_ui/upload.hpp"
#include "app/call_ui/video.hpp"
#include "platform/webkit_host.hpp"

namespace zirk::app::call_ui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts what the session would have been given; the session itself belongs to the core, not built here.
class FakeSessionDestination final : public UploadDestination {
 public:
  // Leaves the file unread; the count alone shows whether a request got past the token check.
  asio::awaitable<Status> set_avatar(std::filesystem::path) override {
    ++avatars;
    co_return Status{};
  }
  asio::awaitable<Status> send_attachment(std::string, std::filesystem::path) override { co_return Status{}; }
  int avatars = 0;
};

std::shared_ptr<FakeSessionDestination> destination;
std::shared_ptr<core::VideoFrameStore> frames;
std::string token;

// The video lambda reads the global store on each request, so frames stored after the window
// opened are found. The token is handed over when the component renders, so it must be set before
// that.
reactive::Node Paths(reactive::Scope& s, const reactive::NoProps&) {
  s.use_request_handler("zirk-media", serve_media);
  s.use_request_handler("zirk-video", serve_video([](std::string_view key) { return frames->latest(key); }));
  s.use_request_handler("zirk-upload", serve_upload(s.spawner(), destination, token));
  return reactive::el("div").attr("id", "ready");
}

// The page and script are taken by value because the coroutine's frame must keep them alive across
// the wait. The optional stays empty until the page has answered, which is how eval knows that it
// is done.
asio::awaitable<void> eval_into(reactive::Page page, std::string script,
                                std::optional<Result<boost::json::value>>* out) {
  out->emplace(co_await page.eval(std::move(script)));
}

class RequestPathsInTheWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from here with the host null and the timer at 0. TearDown still runs, which
    // is why it checks the timer before removing it.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    destination = std::make_shared<FakeSessionDestination>();
    frames = std::make_shared<core::VideoFrameStore>();
    token = new_upload_token();
    // GTK's main loop does not run Asio work, so a 1 ms timer polls the io_context from inside it
    // and both advance on one thread. The restart is needed because a poll that runs out of work
    // leaves the context stopped.
    pump_ = g_timeout_add(
        1,
        [](gpointer io) {
          static_cast<asio::io_context*>(io)->restart();
          static_cast<asio::io_context*>(io)->poll();
          return gboolean(G_SOURCE_CONTINUE);
        },
        &io);
    host = std::make_unique<platform::WebKitHost>(io.get_executor(), platform::WindowConfig{.title = "Zirk paths"},
                                                  reactive::component(Paths, {}));
    host->show();
  }
  void TearDown() override {
    host.reset();
    if (pump_ != 0) g_source_remove(pump_);
    // The opened document is not a member of the fixture, so it would otherwise stay open after
    // the test.
    opened_media().close();
  }

  // Runs the script in the page and turns the main loop until its result is in. A timeout or a
  // script error comes back as a string, so the caller's comparison fails and prints the reason.
  boost::json::value eval(std::string script) {
    std::optional<Result<boost::json::value>> out;
    asio::co_spawn(io, eval_into(host->dom().page(), std::move(script), &out), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Each iteration may block until an event arrives; the 1 ms timer wakes it, so the deadline is
    // still checked.
    while (!out && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, TRUE);
    if (!out) return "timed out";
    if (!*out) return boost::json::value(out->error().chain_text());
    return **out;
  }

  asio::io_context io;
  std::unique_ptr<platform::WebKitHost> host;
  guint pump_ = 0;
};

TEST_F(RequestPathsInTheWindow, AttachmentShowsSandboxedFramesArriveUploadsNeedTheToken) {
  // The attachment tries two things a script could do to the page: change its title, and post a
  // message after a fetch. Either would show in the result below.
  const std::string html =
      "<p id=shown>attachment</p><script>parent.document.title = 'taken over';"
      "fetch('/zirk-media/doc').then(() => parent.postMessage('scripted', '*'));</script>";
  opened_media().open({"doc", "text/html", html});
  // The message listener is added before the first frame loads, so no early message is missed. The
  // final fetch checks that the page itself still gets the document's status, type and full text.
  auto media = eval(R"(
    const messages = [];
    addEventListener('message', (e) => { messages.push(e.data); });
    const frame = document.createElement('iframe');
    const loaded = new Promise((resolve) => frame.addEventListener('load', resolve));
    frame.src = '/zirk-media/doc';
    document.body.append(frame);
    await loaded;
    // A frame that may run script does what the attachment's script would, after it: once its message is here, the
    // attachment's would be too.
    const control = document.createElement('iframe');
    const answered = new Promise((resolve) => addEventListener('message', (e) => e.data === 'control' && resolve()));
    control.srcdoc = "<script>fetch('/zirk-media/doc').then(() => parent.postMessage('control', '*'));<\/script>";
    document.body.append(control);
    await answered;
    const direct = await fetch('/zirk-media/doc', {cache: 'no-store'});
    return {title: document.title, reachable: frame.contentDocument !== null, messages,
            status: direct.status, type: direct.headers.get('content-type'), body: await direct.text()};
  )");
  ASSERT_TRUE(media.is_object()) << media;
  EXPECT_NE(media.at("title"), "taken over") << "the attachment's script did not run";
  // A frame's contentDocument is null when its document has another origin.
  EXPECT_EQ(media.at("reachable"), false) << "the attachment is not of the page's origin";
  EXPECT_EQ(media.at("messages"), boost::json::array{"control"}) << "only the control frame's script ran";
  EXPECT_EQ(media.at("status"), 200);
  EXPECT_EQ(media.at("type"), "text/html");
  EXPECT_EQ(media.at("body"), html.c_str());

  std::string planes;
  // A 5 by 3 picture takes 15 bytes for the full plane and 3 by 2, halves rounded up, for each of
  // two smaller ones: 15 + 6 + 6 = 27. The values run from 200 to 226, so the first and last byte
  // can be told apart.
  for (int i = 0; i < 27; ++i)
    planes.push_back(static_cast<char>(200 + i));
  ASSERT_TRUE(frames->store("@a:x", 5, 3, std::make_shared<const std::string>(planes)).has_value());
  // The reply has 12 bytes of header, three little-endian 32-bit numbers for width, height and
  // sequence number, then the 27 plane bytes: 39 in all. Byte 12 is therefore 200 and byte 38 is
  // 226. The second request names sequence number 1, which the page already has, and gets 204
  // because nothing newer is stored.
  auto video = eval(R"(
    const reply = await fetch('/zirk-video/' + encodeURIComponent('@a:x') + '?s=0', {cache: 'no-store'});
    const bytes = new DataView(await reply.arrayBuffer());
    const again = await fetch('/zirk-video/' + encodeURIComponent('@a:x') + '?s=1', {cache: 'no-store'});
    return [reply.status, bytes.byteLength, bytes.getUint32(0, true), bytes.getUint32(4, true),
            bytes.getUint32(8, true), bytes.getUint8(12), bytes.getUint8(38), again.status];
  )");
  EXPECT_EQ(video, (boost::json::array{200, 39, 5, 3, 1, 200, 226, 204}));

  auto upload = eval(
      "const without = await fetch('/zirk-upload/%40avatar?name=me.png', {method: 'POST', body: 'png'});"
      "const with_token = await fetch('/zirk-upload/%40avatar?name=me.png', {method: 'POST', body: "
      "'png', headers: {'X-Zirk-Upload-Token': '" +
      token + "'}});" + "return [without.status, with_token.status];");
  EXPECT_EQ(upload, (boost::json::array{403, 200}));
  // Two requests were sent but only one counted, so the refused one never reached the destination.
  EXPECT_EQ(destination->avatars, 1);
}

}  // namespace
}  // namespace zirk::app::call_ui
