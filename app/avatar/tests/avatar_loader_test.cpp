/*
 * Checks avatars under a signed-in session against a test server: first that they show the
 * generated pictures and send nothing, then that one switches to the uploaded picture once its URL
 * is set. The URL is a signal the test shares with Frame, so setting it from the test redraws the
 * mounted avatar.
 */
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/avatar/avatar.hpp"
#include "reactive/headless_host.hpp"
#include "signed_in.hpp"

namespace zirk::app::avatar {
namespace {

using namespace std::chrono_literals;

struct FrameProps {
  core::session::Session session;
  reactive::Signal<std::optional<std::string>> picture;
  friend bool operator==(const FrameProps&, const FrameProps&) = default;
};

// Two room avatars under a signed-in session, as the workspace provides it; the first one's picture is the test's.
reactive::Node Frame(reactive::Scope& scope, const FrameProps& props) {
  scope.provide_context(props.session);
  return reactive::el("div").children({
      avatar({.key = "!room:localhost", .picture = props.picture(), .class_name = "first"}),
      avatar({.key = "!other:localhost", .class_name = "second"}),
  });
}

class AvatarLoader : public core::testing::SignedInTest {
 protected:
  std::string src(reactive::HeadlessHost& host, const char* selector) {
    return host.attribute(*host.find(selector), "src").value_or("");
  }
  // Runs the interface tasks until `done`, for at most 20 s.
  bool settle(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work is stopped, and run_for would return at once without
      // this restart.
      io.restart();
      io.run_for(10ms);
    }
    return done();
  }
};

TEST_F(AvatarLoader, ShowsTheGeneratedPictureUntilAPictureIsKnownThenTheDownloadedOne) {
  auto alice = sign_in("alice");
  reactive::Signal<std::optional<std::string>> picture(std::nullopt);
  reactive::HeadlessHost host(io.get_executor(), reactive::component(Frame, FrameProps{alice, picture}));
  // Counted after the sign-in, whose own requests would otherwise be included.
  const std::size_t served_before = server.requests_served();
  host.start();
  io.restart();
  // Gives a mistaken request time to show up in the count below.
  io.run_for(200ms);
  EXPECT_EQ(src(host, ".first img"), generated_picture("!room:localhost"));
  EXPECT_EQ(src(host, ".second img"), generated_picture("!other:localhost"));
  EXPECT_EQ(server.requests_served(), served_before) << "a room without a picture never asks the homeserver";

  auto media = run(alice.client.media());
  ASSERT_TRUE(media);
  const Bytes png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x01};
  auto uri = run(media->upload(png, "image/png", ""));
  ASSERT_TRUE(uri);
  picture.set(uri->to_string());
  // Waits for a change rather than one exact string; the prefix is checked next.
  ASSERT_TRUE(settle([&] { return src(host, ".first img") != generated_picture("!room:localhost"); }));
  EXPECT_TRUE(src(host, ".first img").starts_with("data:image/png;base64,"));
  // The second avatar has no picture URL, so the first one's change must leave it alone.
  EXPECT_EQ(src(host, ".second img"), generated_picture("!other:localhost"));
}

}  // namespace
}  // namespace zirk::app::avatar
