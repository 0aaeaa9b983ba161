/*
 * Exercises the media and video handlers through a headless host, and the frame header and
 * sequence comparison directly. The handlers read process-wide state, the opened attachment and
 * joined_call, which the tests change between requests and the fixture clears around each test.
 * Requests go through get, which also requires that the answer is there before the handler
 * returns.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "app/call_ui/media.hpp"
#include "app/call_ui/video.hpp"
#include "reactive/headless_host.hpp"

namespace zirk::app::call_ui {
namespace {

using reactive::Headers;
using reactive::Node;

// Stands in for the workspace's joined call, which the video path reaches through a frame lookup.
std::shared_ptr<core::VideoFrameStore> joined_call;

// Registers both handlers and renders an empty node. The lookup reads joined_call at each request,
// so a test can install a store after the host has started.
Node Handlers(reactive::Scope& s, const reactive::NoProps&) {
  s.use_request_handler("zirk-media", serve_media);
  s.use_request_handler("zirk-video", serve_video([](std::string_view key) -> std::optional<core::VideoFrame> {
                          if (!joined_call) return std::nullopt;
                          return joined_call->latest(key);
                        }));
  return Node();
}

class MediaAndVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    joined_call.reset();
    opened_media().close();
    host = std::make_unique<reactive::HeadlessHost>(io.get_executor(), reactive::component(Handlers, {}));
    host->start();
    // Runs the work that is ready without waiting for more, so the start-up has been processed
    // before the first request.
    io.poll();
  }
  void TearDown() override {
    joined_call.reset();
    opened_media().close();
  }
  reactive::Response get(const std::string& uri) {
    auto response = host->request("GET", uri);
    EXPECT_TRUE(response->has_value()) << uri << " is answered before the handler returns";
    // An unanswered request becomes status 0, so the caller's checks fail instead of reading an
    // empty optional.
    return response->value_or(reactive::Response{0, {}, {}});
  }

  // Declared before the host so that it is destroyed after it; the host holds this context's
  // executor.
  boost::asio::io_context io;
  std::unique_ptr<reactive::HeadlessHost> host;
};

// Listed in the order in which serve_media adds them, since the comparison depends on order.
const Headers media_headers(std::string type) {
  return {{"Content-Type", std::move(type)},
          {"Cache-Control", "no-store"},
          {"Content-Security-Policy", "sandbox"},
          {"X-Content-Type-Options", "nosniff"}};
}

// WebKit's own PDF viewer cannot run in a sandboxed document.
const Headers pdf_headers(std::string type) {
  return {{"Content-Type", std::move(type)}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
}

TEST_F(MediaAndVideo, MediaAnswersTheOpenedAttachmentUnderItsDecodedKey) {
  // The explicit length carries the data past the NUL, where a plain C string would end.
  const std::string bytes("%PDF\0\xff\x01 binary", 13);
  opened_media().open({"abc-1", "application/pdf", bytes});

  auto found = get("/zirk-media/abc%2D1");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.headers, pdf_headers("application/pdf"));
  EXPECT_EQ(found.body, bytes);
  EXPECT_EQ(get("/zirk-media/abc-1?x=1").body, bytes);
  EXPECT_EQ(opened_media().find("abc-1")->bytes, bytes) << "the slot keeps its own copy";

  // Another key, another letter case, no key and a trailing slash all miss, because keys are
  // compared byte for byte.
  for (const char* uri : {"/zirk-media/abc-2", "/zirk-media/ABC-1", "/zirk-media/", "/zirk-media/abc-1/"}) {
    auto missing = get(uri);
    EXPECT_EQ(missing.status, 404) << uri;
    EXPECT_TRUE(missing.headers.empty()) << uri;
    EXPECT_TRUE(missing.body.empty()) << uri;
  }

  opened_media().open({"second", "image/png", "png"});
  EXPECT_EQ(get("/zirk-media/abc-1").status, 404) << "opening another attachment replaces the first";
  EXPECT_EQ(get("/zirk-media/second").headers, media_headers("image/png"));

  // Letter case, parameters and surrounding blanks do not stop a type from counting as PDF, and
  // the header repeats the type exactly as it was given.
  for (const char* type : {"Application/PDF", "application/pdf; x=y", " application/pdf "}) {
    opened_media().open({"doc", type, "%PDF"});
    EXPECT_EQ(get("/zirk-media/doc").headers, pdf_headers(type)) << type;
  }
  // The match is on the whole type, so "application/pdfx" is sandboxed like the others.
  for (const char* type : {"text/html", "image/svg+xml", "application/pdfx", "application/octet-stream", ""}) {
    opened_media().open({"doc", type, "<svg/>"});
    EXPECT_EQ(get("/zirk-media/doc").headers, media_headers(type)) << type;
  }

  opened_media().close();
  auto closed = get("/zirk-media/doc");
  EXPECT_EQ(closed.status, 404);
  EXPECT_TRUE(closed.headers.empty());
}

TEST_F(MediaAndVideo, MediaWithATypeThatCannotBeAHeaderIsNotServed) {
  // The line break would end the Content-Type header and start a second one, so the whole reply is
  // refused.
  opened_media().open({"k", "text/html\r\nSet-Cookie: a=b", "<p>"});
  auto response = get("/zirk-media/k");
  EXPECT_EQ(response.status, 500);
  EXPECT_TRUE(response.headers.empty());
  EXPECT_TRUE(response.body.empty());
}

// Reads from the highest offset down, so bytes 04 03 02 01 give 0x01020304. The cast to unsigned
// char keeps bytes above 0x7f from being sign-extended.
std::uint32_t u32_at(const std::string& body, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(body[offset + i]);
  return value;
}

TEST_F(MediaAndVideo, VideoFrameIsTheHeaderThenThePlanesUnlessThePageHasIt) {
  for (const char* uri : {"/zirk-video/k", "/zirk-video/k?s=0"}) {
    auto none = get(uri);
    EXPECT_EQ(none.status, 204) << "no call: " << uri;
    EXPECT_TRUE(none.headers.empty());
    EXPECT_TRUE(none.body.empty());
  }

  joined_call = std::make_shared<core::VideoFrameStore>();
  EXPECT_EQ(get("/zirk-video/%40a%3Ax").status, 204) << "no frame for the key";
  std::string planes;
  // A 5 by 3 frame in I420 needs 15 luma bytes and two chroma planes of 3 by 2, rounded up: 15 + 6
  // + 6 = 27.
  for (int i = 0; i < 27; ++i)
    planes.push_back(static_cast<char>(i * 9));
  ASSERT_TRUE(joined_call->store("@a:x", 5, 3, std::make_shared<const std::string>(planes)).has_value());
  // The second store moves the sequence number to 2, which the header and the "s=2" checks below
  // rely on.
  ASSERT_TRUE(joined_call->store("@a:x", 5, 3, std::make_shared<const std::string>(planes)).has_value());

  // None of these counts as having frame 2: there is no query, "abc" is no number, 1 is another
  // frame, "2&x=1" is not wholly digits, and "s=" must come first.
  for (const char* uri : {"/zirk-video/%40a%3Ax", "/zirk-video/@a:x?s=abc", "/zirk-video/%40a:x?s=1",
                          "/zirk-video/@a:x?s=2&x=1", "/zirk-video/@a:x?x=1&s=2"}) {
    auto frame = get(uri);
    ASSERT_EQ(frame.status, 200) << uri;
    EXPECT_EQ(frame.headers, (Headers{{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-store"}}));
    // The 12 header bytes and the 27 plane bytes.
    ASSERT_EQ(frame.body.size(), 39u);
    EXPECT_EQ(u32_at(frame.body, 0), 5u);
    EXPECT_EQ(u32_at(frame.body, 4), 3u);
    EXPECT_EQ(u32_at(frame.body, 8), 2u);
    EXPECT_EQ(frame.body.substr(12), planes);
  }
  EXPECT_EQ(get("/zirk-video/@a:x?s=2").status, 204) << "the page drew this frame already";
  EXPECT_EQ(get("/zirk-video/@a:x?s=+2").status, 204);

  joined_call->remove("@a:x");
  EXPECT_EQ(get("/zirk-video/@a:x").status, 204);
}

TEST_F(MediaAndVideo, VideoHeaderCarriesTheLow32BitsOfTheSequenceAndWideSizes) {
  std::string body;
  // The cast keeps 7 of 0x100000007. The expected text needs its length of 12 because it ends in
  // zero bytes.
  FrameHeader{0x01020304, 0xA0B0C0D0, static_cast<std::uint32_t>(0x1'0000'0007ull)}.write_to(body);
  EXPECT_EQ(body, std::string("\x04\x03\x02\x01\xD0\xC0\xB0\xA0\x07\x00\x00\x00", 12));

  // A frame whose sequence number has passed 2^32: the header wraps, the comparison with the page does not.
  core::VideoFrame frame{0x1'0000'0003ull, std::make_shared<const std::string>(3, 'y'), 1, 1};
  auto source = [frame](std::string_view) -> std::optional<core::VideoFrame> { return frame; };
  auto handler = serve_video(source);
  std::optional<reactive::Response> answer;
  // The page's 3 equals the low 32 bits of the frame's number but not the full number, so the
  // frame is sent.
  handler({"GET", "/zirk-video/k?s=3", {}, {}}, reactive::Responder([&](reactive::Response r) { answer = r; }));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(u32_at(answer->body, 8), 3u);
  // Cleared so that the next check cannot pass on the earlier answer.
  answer.reset();
  // 4294967299 is 2^32 + 3, the frame's full number, so this time the page already has it.
  handler({"GET", "/zirk-video/k?s=4294967299", {}, {}},
          reactive::Responder([&](reactive::Response r) { answer = r; }));
  EXPECT_EQ(answer->status, 204);
}

}  // namespace
}  // namespace zirk::app::call_ui
