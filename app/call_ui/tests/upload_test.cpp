/*
 * Drives the upload request handler from request to answer in a headless host, with a fake
 * destination in place of the session. A component registers the handler with the destination and
 * token that the fixture puts in globals, so both must be set before the host starts. A posted
 * body is written to a temporary file, the destination records it, and its status decides the
 * response. The tests then compare the response with the recorded calls and check that the folder
 * is gone.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "app/call_ui/upload.hpp"
#include "reactive/headless_host.hpp"

namespace zirk::app::call_ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what the session would have done with the file; the session itself belongs to the core, not built here.
class FakeSessionDestination final : public UploadDestination {
 public:
  struct Call {
    std::string what;  // "avatar" or the room ID
    fs::path file;
    std::string content;
    // Taken during the call, since the folder no longer exists when the test can look.
    fs::perms folder_perms;
  };

  boost::asio::awaitable<Status> set_avatar(fs::path file) override {
    record("avatar", file);
    co_return answer;
  }
  boost::asio::awaitable<Status> send_attachment(std::string room_id, fs::path file) override {
    record(room_id, file);
    co_return answer;
  }

  // Returned by both methods. Left at its default it counts as success and the handler answers
  // 200; a test assigns an Error to get a 500.
  Status answer;
  std::vector<Call> calls;

 private:
  // Reads the file while the handler is still waiting for the destination, which is the only time
  // it is sure to exist.
  void record(std::string what, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    calls.push_back({std::move(what), file, std::move(content), fs::status(file.parent_path()).permissions()});
  }
};

std::shared_ptr<FakeSessionDestination> destination;
std::string token;

// Draws nothing; it is there because a request handler is registered through a component's scope.
reactive::Node Uploads(reactive::Scope& s, const reactive::NoProps&) {
  s.use_request_handler("zirk-upload", serve_upload(s.spawner(), destination, token));
  return reactive::Node();
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    destination = std::make_shared<FakeSessionDestination>();
    token = new_upload_token();
    host = std::make_unique<reactive::HeadlessHost>(io.get_executor(), reactive::component(Uploads, {}));
    host->start();
    io.poll();
  }
  // The host goes first, so the component and its handler are torn down before the fixture lets go
  // of the destination.
  void TearDown() override {
    host.reset();
    destination.reset();
  }

  // Empty headers mean "send the valid token"; a caller that passes its own headers must include
  // the token itself.
  reactive::Response post(const std::string& uri, std::string body, reactive::Headers headers = {}) {
    if (headers.empty()) headers = {{"x-zirk-upload-token", token}};
    auto response = host->request("POST", uri, std::move(headers), std::move(body));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!response->has_value() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work stays stopped, and run_one_for would then return at
      // once without running anything. The 100 ms limit lets the loop look at the deadline again.
      io.restart();
      io.run_one_for(100ms);
    }
    EXPECT_TRUE(response->has_value()) << uri;
    // After a timeout the caller gets status 0 and can go on to fail its own checks instead of
    // reading an empty optional.
    return response->value_or(reactive::Response{0, {}, {}});
  }

  boost::asio::io_context io;
  std::unique_ptr<reactive::HeadlessHost> host;
};

TEST_F(Upload, AvatarIsWrittenToItsOwnPrivateFolderHandedOverAndTheFolderRemoved) {
  // The length is explicit because the data ends in two NUL bytes, which a plain literal would
  // lose. Equal content then shows that the file was written as binary.
  const std::string image("\x89PNG\r\n\x1a\n\0\0", 10);
  auto response = post("/zirk-upload/%40avatar?name=me.png", image);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.headers.empty());
  EXPECT_TRUE(response.body.empty());

  ASSERT_EQ(destination->calls.size(), 1u);
  const auto& call = destination->calls[0];
  EXPECT_EQ(call.what, "avatar");
  EXPECT_EQ(call.content, image);
  EXPECT_EQ(call.file.filename(), "me.png");
  const auto folder = call.file.parent_path();
  EXPECT_EQ(folder.parent_path(), fs::path(g_get_tmp_dir()));
  const auto folder_name = folder.filename().string();
  ASSERT_TRUE(folder_name.starts_with("zirk-upload-")) << folder_name;
  // The prefix "zirk-upload-" is 12 characters long, so the rest is the number. A millisecond
  // clock would give about 1.7e12 and fail the bound.
  EXPECT_GT(std::stoull(folder_name.substr(12)), 1'700'000'000'000'000'000ull) << "nanoseconds since the epoch";
  EXPECT_EQ(call.folder_perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Upload, OtherTargetsAreRoomsAndFailuresAnswer500WithTheNameAndTheChain) {
  // The target decodes to "!room:example.org". The name decodes to "../../notes+1 .txt", of which
  // only the last component is kept, with its plus sign intact.
  auto sent = post("/zirk-upload/!room%3Aexample.org?a=1&name=..%2F..%2Fnotes+1%20.txt", "hello");
  EXPECT_EQ(sent.status, 200);
  ASSERT_EQ(destination->calls.size(), 1u);
  EXPECT_EQ(destination->calls[0].what, "!room:example.org");
  EXPECT_EQ(destination->calls[0].file.filename(), "notes+1 .txt");

  // The context is the outer message, so the chain reads "invalid room id: wrong sigil" and the
  // handler puts the file name before it.
  destination->answer = Error("wrong sigil").context("invalid room id");
  auto refused = post("/zirk-upload/room?name=a.bin", "x");
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(refused.headers.empty());
  EXPECT_EQ(refused.body, "a.bin: invalid room id: wrong sigil");
  ASSERT_EQ(destination->calls.size(), 2u);
  EXPECT_FALSE(fs::exists(destination->calls[1].file.parent_path())) << "removed after a failure too";

  destination->answer = Error("choose an image file");
  EXPECT_EQ(post("/zirk-upload/@avatar?name=notes.txt", "text").body, "notes.txt: choose an image file");
}

TEST_F(Upload, EmptyBodyFailsBeforeAnythingIsCreated) {
  auto response = post("/zirk-upload/@avatar", "");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "file: the file arrived empty");
  EXPECT_TRUE(destination->calls.empty());
}

TEST_F(Upload, RequestsWithoutTheTokenAreRefusedAtOnce) {
  // The first value is the token plus one character, so a comparison of the prefix alone would
  // wrongly accept it.
  const reactive::Headers wrong[] = {
      {{"X-Zirk-Upload-Token", token + "x"}},
      {{"X-Zirk-Upload-Token", ""}},
      {{"Content-Type", "image/png"}},
  };
  for (const auto& headers : wrong) {
    // Calls the host directly, not through post, because post runs the io_context and would hide a
    // refusal that comes late.
    auto response = host->request("POST", "/zirk-upload/@avatar?name=me.png", headers, "png");
    ASSERT_TRUE(response->has_value()) << "answered before the handler returns";
    EXPECT_EQ((*response)->status, 403);
    EXPECT_TRUE((*response)->headers.empty());
    EXPECT_TRUE((*response)->body.empty());
  }
  // Runs whatever was queued, so an upload started despite the 403 would show up in the calls.
  io.restart();
  io.poll();
  EXPECT_TRUE(destination->calls.empty());
  EXPECT_NE(new_upload_token(), token);
  EXPECT_EQ(token.size(), 32u);
}

}  // namespace
}  // namespace zirk::app::call_ui
