#include "updater/check.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "signing.hpp"
#include "stub_http_server.hpp"
#include "test_support/run_coroutine.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::updater {
namespace {

using matrix::http::testing::StubHttpServer;
using matrix::http::testing::StubReply;
using matrix::http::testing::StubRequest;

const std::string package_bytes =
    "\x7f"
    "ELF new build";
// The package's SHA-256 in upper case with a line break, as a hand-edited manifest might give it.
std::string package_sha256_as_written() {
  std::string hex = testing::sha256_hex(package_bytes);
  for (char& c : hex)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex + "\n";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A download server on 127.0.0.1 whose answers each test sets by request target.
class UpdateServer {
 public:
  UpdateServer()
      : server_([this](const StubRequest& request) {
          std::lock_guard lock(mutex_);
          ++hits_[request.target];
          auto found = replies_.find(request.target);
          if (found == replies_.end()) return StubReply{404, {}, "not found", "text/plain"};
          return found->second;
        }) {}

  std::string url(std::string_view target) const { return server_.base_url() + std::string(target); }

  void serve(const std::string& target, StubReply reply) {
    std::lock_guard lock(mutex_);
    replies_[target] = std::move(reply);
  }
  void serve_bytes(const std::string& target, std::string body) {
    serve(target, StubReply{200, {}, std::move(body), "application/octet-stream"});
  }
  // The manifest and its signature by `seed_hex`.
  void serve_manifest(const std::string& manifest, std::string_view seed_hex = testing::test_seed_hex) {
    serve_bytes("/latest.json", manifest);
    serve_bytes("/latest.json.sig", testing::signature_text(manifest, seed_hex) + "\n");
  }
  int hits(const std::string& target) {
    std::lock_guard lock(mutex_);
    return hits_[target];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, StubReply> replies_;
  std::map<std::string, int> hits_;
  StubHttpServer server_;
};

std::string manifest_offering(std::string_view version, std::string_view url, std::string_view sha256) {
  return fmt::format(R"({{"version":"{}","platforms":{{"linux-x86_64":{{"url":"{}","sha256":"{}"}}}}}})", version, url,
                     sha256);
}

// Starts collecting what the process logs, until GetCapturedStdout.
void capture_log() {
  static const bool installed = [] {
    setenv("NO_COLOR", "1", 1);
    unsetenv("ZIRK_LOG");
    log::install();
    return true;
  }();
  (void)installed;
  ::testing::internal::CaptureStdout();
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest() {
    environment_.config = UpdaterConfig{server_.url("/latest.json"), std::string(testing::test_public_key)};
    environment_.current_version = "0.1.2";
    environment_.network = io_.get_executor();
    environment_.temp_root = temp_.path();
    environment_.limits.check_timeout = std::chrono::seconds(2);
  }

  Result<std::optional<Update>> check() { return zirk::testing::run_coroutine(io_, check_for_update(environment_)); }
  Result<ReadyUpdate> download(const Update& update) {
    return zirk::testing::run_coroutine(io_, download_update(environment_, update));
  }
  // Runs one cycle with `staged` as the update staged so far; returns what it staged and what it logged.
  std::pair<std::optional<ReadyUpdate>, std::string> cycle(std::optional<ReadyUpdate> staged = std::nullopt) {
    capture_log();
    auto result = zirk::testing::run_coroutine(io_, run_update_cycle(environment_, [&] { return staged; }));
    return {std::move(result), ::testing::internal::GetCapturedStdout()};
  }

  boost::asio::io_context io_;
  zirk::testing::TempDir temp_{"zirk-updater-test"};
  UpdateServer server_;
  UpdateEnvironment environment_;
};

TEST_F(UpdateCheckTest, StagesANewerPackageInAPrivateFolder) {
  server_.serve_bytes("/zirk-0.1.3", package_bytes);
  server_.serve_manifest(manifest_offering("0.1.3", server_.url("/zirk-0.1.3"), testing::sha256_hex(package_bytes)));

  auto [staged, logged] = cycle();
  ASSERT_TRUE(staged);
  EXPECT_EQ(logged, "");
  EXPECT_EQ(staged->version, "0.1.3");
  EXPECT_EQ(staged->path.filename(), "zirk-0.1.3");
  EXPECT_EQ(read_file(staged->path), package_bytes);
  const auto folder = staged->path.parent_path();
  EXPECT_EQ(folder.parent_path(), temp_.path());
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, getuid());

  // A second download of another version gets a folder of its own; the first file stays.
  server_.serve_bytes("/zirk-0.1.4", package_bytes);
  server_.serve_manifest(manifest_offering("0.1.4", server_.url("/zirk-0.1.4"), testing::sha256_hex(package_bytes)));
  auto [newer, _] = cycle(staged);
  ASSERT_TRUE(newer);
  EXPECT_NE(newer->path.parent_path(), folder);
  EXPECT_TRUE(std::filesystem::exists(staged->path));
}

TEST_F(UpdateCheckTest, DoesNotDownloadTheStagedVersionAgain) {
  server_.serve_bytes("/zirk", package_bytes);
  server_.serve_manifest(manifest_offering("0.1.3", server_.url("/zirk"), testing::sha256_hex(package_bytes)));
  auto [staged, first_log] = cycle();
  ASSERT_TRUE(staged);
  auto [again, second_log] = cycle(staged);
  EXPECT_FALSE(again);
  EXPECT_EQ(second_log, "");
  EXPECT_EQ(server_.hits("/zirk"), 1);
  EXPECT_EQ(server_.hits("/latest.json"), 2);
}

// Each row sets up the server, runs a check, and names the outcome: the offered version, "none", or the outermost
// message of the error.
TEST_F(UpdateCheckTest, DecidesFromTheSignedManifest) {
  const std::string package = server_.url("/zirk");
  struct Case {
    std::string name;
    std::function<void(UpdateServer&)> setup;
    std::string outcome;
  };
  const auto offering = [&](std::string version) {
    return [=](UpdateServer& server) { server.serve_manifest(manifest_offering(version, package, "00")); };
  };
  const Case cases[] = {
      {"newer", offering("0.1.3"), "0.1.3"},
      {"equal", offering("0.1.2"), "none"},
      {"older", offering("0.0.9"), "none"},
      {"pre-release of the running version", offering("0.1.2-rc.1"), "none"},
      {"build metadata on the running version", offering("0.1.2+7"), "0.1.2+7"},
      {"newer pre-release", offering("0.1.3-beta.2"), "0.1.3-beta.2"},
      {"other platforms only",
       [&](UpdateServer& server) {
         server.serve_manifest(R"({"version":"1.0.0","platforms":{"windows-x86_64":["https://a/z.msi","00"]}})");
       },
       "none"},
      {"signed by another key",
       [&](UpdateServer& server) {
         server.serve_manifest(manifest_offering("0.1.3", package, "00"), testing::other_seed_hex);
       },
       "update manifest signature is invalid"},
      {"manifest changed after signing",
       [&](UpdateServer& server) {
         server.serve_manifest(manifest_offering("0.1.3", package, "00"));
         server.serve_bytes("/latest.json", manifest_offering("9.0.0", package, "00"));
       },
       "update manifest signature is invalid"},
      {"signature not base64",
       [&](UpdateServer& server) {
         server.serve_manifest(manifest_offering("0.1.3", package, "00"));
         server.serve_bytes("/latest.json.sig", "not a signature");
       },
       "signature isn't base64"},
      {"trailing data, signed",
       [&](UpdateServer& server) { server.serve_manifest(manifest_offering("0.1.3", package, "00") + "x"); },
       "malformed update manifest"},
      {"duplicate version, signed",
       [&](UpdateServer& server) { server.serve_manifest(R"({"version":"0.1.3","version":"0.1.1","platforms":{}})"); },
       "malformed update manifest"},
      {"plain HTTP from another host",
       [&](UpdateServer& server) {
         server.serve_manifest(manifest_offering("0.1.3", "http://localhost.evil.example/zirk", "00"));
       },
       "refusing a non-HTTPS package URL"},
      {"no signature",
       [&](UpdateServer& server) { server.serve_bytes("/latest.json", manifest_offering("0.1.3", package, "00")); },
       "HTTP status 404 for http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateServer server;
    environment_.config.manifest_url = server.url("/latest.json");
    c.setup(server);
    auto update = check();
    if (!update) {
      EXPECT_TRUE(update.error().chain().front().starts_with(c.outcome)) << update.error().chain_text();
    } else if (!*update) {
      EXPECT_EQ("none", c.outcome);
    } else {
      EXPECT_EQ((*update)->version, c.outcome);
    }
  }
}

TEST_F(UpdateCheckTest, BoundsWhatTheServerCanMakeItDo) {
  const std::string manifest = manifest_offering("0.1.3", server_.url("/zirk"), "00");
  server_.serve_manifest(manifest);

  // Redirects are followed, also relative ones, up to a limit.
  server_.serve("/moved", StubReply{302, {{"Location", "/latest.json"}}, "", ""});
  server_.serve("/moved.sig", StubReply{301, {{"Location", server_.url("/latest.json.sig")}}, "", ""});
  environment_.config.manifest_url = server_.url("/moved");
  auto redirected = check();
  ASSERT_TRUE(redirected) << redirected.error().chain_text();
  EXPECT_TRUE(redirected->has_value());

  server_.serve("/loop", StubReply{307, {{"Location", "/loop"}}, "", ""});
  environment_.config.manifest_url = server_.url("/loop");
  auto looping = check();
  ASSERT_FALSE(looping);
  EXPECT_NE(looping.error().chain_text().find("too many redirects"), std::string::npos);
  EXPECT_EQ(server_.hits("/loop"), environment_.limits.max_redirects + 1);

  server_.serve_bytes("/big", std::string(environment_.limits.max_manifest_bytes + 1, ' '));
  environment_.config.manifest_url = server_.url("/big");
  auto oversized = check();
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().transport, TransportKind::body);

  server_.serve("/slow", StubReply{.hang = true});
  environment_.config.manifest_url = server_.url("/slow");
  environment_.limits.check_timeout = std::chrono::milliseconds(200);
  auto slow = check();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().transport, TransportKind::timeout);

  // Error texts reach the log, so a download token in the query stays out of them.
  auto missing = download(Update{"0.1.3", Package{server_.url("/gone?token=secret"), "00"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().http_status, 404);
  EXPECT_EQ(missing.error().chain_text().find("secret"), std::string::npos) << missing.error().chain_text();
}

TEST_F(UpdateCheckTest, LogsAFailedCheckWithItsOutermostMessage) {
  server_.serve_manifest(manifest_offering("0.1.3", server_.url("/zirk"), "00"), testing::other_seed_hex);
  auto [staged, logged] = cycle();
  EXPECT_FALSE(staged);
  EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
  EXPECT_NE(logged.find("zirk::ui"), std::string::npos) << logged;
  EXPECT_NE(logged.find("update check failed"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"(error="update manifest signature is invalid")"), std::string::npos) << logged;
  EXPECT_EQ(server_.hits("/zirk"), 0);
}

TEST_F(UpdateCheckTest, RefusesAPackageThatDoesNotMatchTheSignedChecksum) {
  server_.serve_bytes("/zirk", package_bytes + "tampered");
  server_.serve_manifest(manifest_offering("0.1.3", server_.url("/zirk"), testing::sha256_hex(package_bytes)));
  auto [staged, logged] = cycle();
  EXPECT_FALSE(staged);
  EXPECT_NE(logged.find("update download failed"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"(error="downloaded package doesn't match the signed checksum")"), std::string::npos)
      << logged;
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

TEST_F(UpdateCheckTest, NamesTheStagedFileAfterTheUrl) {
  struct Case {
    std::string target;
    std::string name;
  };
  const Case cases[] = {
      {"/dl/zirk-0.1.3", "zirk-0.1.3"}, {"/dl/zirk?build=7&arch=x86_64", "zirk?build=7&arch=x86_64"},
      {"/dl/", "zirk-update"},          {"/dl/a:b", "zirk-update"},
      {"/dl/..", "zirk-update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    server_.serve_bytes(c.target, package_bytes);
    auto staged = download(Update{"0.1.3", Package{server_.url(c.target), package_sha256_as_written()}});
    ASSERT_TRUE(staged) << staged.error().chain_text();
    EXPECT_EQ(staged->path.filename(), c.name);
    EXPECT_EQ(read_file(staged->path), package_bytes);
  }
}

TEST_F(UpdateCheckTest, TaskChecksAtOnceAndAgainAfterEachIntervalUntilStopped) {
  server_.serve_bytes("/zirk", package_bytes);
  server_.serve_manifest(manifest_offering("0.1.3", server_.url("/zirk"), testing::sha256_hex(package_bytes)));
  std::optional<ReadyUpdate> staged;
  int published = 0;
  boost::asio::cancellation_signal stop;
  bool ended = false;
  capture_log();
  boost::asio::co_spawn(io_,
                        update_task(
                            environment_, [&] { return staged; },
                            [&](ReadyUpdate update) {
                              staged = std::move(update);
                              ++published;
                            },
                            std::chrono::milliseconds(20)),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server_.hits("/latest.json") < 3 && std::chrono::steady_clock::now() < deadline)
    io_.run_one_for(std::chrono::milliseconds(50));
  stop.emit(boost::asio::cancellation_type::terminal);
  while (!ended && std::chrono::steady_clock::now() < deadline)
    io_.run_one_for(std::chrono::milliseconds(50));
  const std::string logged = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(ended);
  EXPECT_GE(server_.hits("/latest.json"), 3);
  EXPECT_EQ(published, 1);
  EXPECT_EQ(server_.hits("/zirk"), 1);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->version, "0.1.3");
  // Stopping the task in the middle of a check is no failure to report.
  EXPECT_EQ(logged, "");
}

}  // namespace
}  // namespace zirk::updater
