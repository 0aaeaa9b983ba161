#include "updater/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "signing.hpp"
#include "stub_http_server.hpp"
#include "test_support/temp_dir.hpp"

extern char** environ;

namespace zirk::updater {
namespace {

using matrix::http::testing::StubHttpServer;
using matrix::http::testing::StubReply;
using matrix::http::testing::StubRequest;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view content, std::filesystem::perms mode) {
  std::ofstream(path, std::ios::binary) << content;
  std::filesystem::permissions(path, mode);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr auto executable_mode = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                 std::filesystem::perms::others_exec;

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    std::filesystem::create_directory(app_folder_);
    std::filesystem::create_directory(staging_);
    write_file(executable_, old_build_, executable_mode);
    write_file(package_, new_build_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  ReadyUpdate ready() const { return ReadyUpdate{"0.1.3", package_, testing::sha256_hex(new_build_)}; }

  zirk::testing::TempDir temp_{"zirk-install-test"};
  const std::filesystem::path app_folder_ = temp_.path() / "app";
  const std::filesystem::path executable_ = app_folder_ / "zirk";
  const std::filesystem::path staging_ = temp_.path() / "staging";
  const std::filesystem::path package_ = staging_ / "zirk-0.1.3";
  const std::string old_build_ = "old build " + std::string(5000, 'o');
  const std::string new_build_ = "new build " + std::string(9000, 'n');
};

TEST_F(InstallTest, ReplacesTheExecutableAtomically) {
  // The running program keeps the file it was started from: a copy over it in place would change its text.
  const int running = open(executable_.c_str(), O_RDONLY);
  ASSERT_GE(running, 0);

  auto installed = install_package(ready(), executable_);
  ASSERT_TRUE(installed) << installed.error().chain_text();
  EXPECT_EQ(read_file(executable_), new_build_);
  EXPECT_EQ(std::filesystem::status(executable_).permissions(), executable_mode);
  EXPECT_EQ(names_in(app_folder_), std::vector<std::string>{"zirk"});

  std::string before(old_build_.size(), '\0');
  EXPECT_EQ(pread(running, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
  EXPECT_EQ(before, old_build_);
  close(running);
}

// Each row breaks one step; the old executable must stay whole and nothing may be left beside it.
TEST_F(InstallTest, AFailedInstallationLeavesTheOldExecutable) {
  struct Case {
    std::string name;
    std::function<void()> breakage;
    std::function<void()> repair;
    std::string error;  // a phrase of the error chain
  };
  const Case cases[] = {
      {"package swapped after the download", [&] { write_file(package_, "evil build", executable_mode); },
       [&] { write_file(package_, new_build_, executable_mode); }, "staged package doesn't match the signed checksum"},
      {"package replaced by a link",
       [&] {
         std::filesystem::remove(package_);
         std::filesystem::create_symlink(executable_, package_);
       },
       [&] {
         std::filesystem::remove(package_);
         write_file(package_, new_build_, executable_mode);
       },
       "opening"},
      {"package gone", [&] { std::filesystem::remove(package_); },
       [&] { write_file(package_, new_build_, executable_mode); }, "No such file or directory"},
      // A file size limit makes the copy fail halfway, as a full disk would.
      {"copy cut short",
       [&] {
         signal(SIGXFSZ, SIG_IGN);
         rlimit limit{4096, RLIM_INFINITY};
         setrlimit(RLIMIT_FSIZE, &limit);
       },
       [&] {
         rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
         setrlimit(RLIMIT_FSIZE, &limit);
       },
       "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakage();
    auto installed = install_package(ready(), executable_);
    c.repair();
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().chain_text().find(c.error), std::string::npos) << installed.error().chain_text();
    EXPECT_EQ(read_file(executable_), old_build_);
    EXPECT_EQ(names_in(app_folder_), std::vector<std::string>{"zirk"});
  }
  // After all that, the intact package still installs.
  EXPECT_TRUE(install_package(ready(), executable_));
  EXPECT_EQ(read_file(executable_), new_build_);
}

TEST_F(InstallTest, ReportsAFolderItCannotReplaceIn) {
  const std::filesystem::path missing = temp_.path() / "gone" / "zirk";
  auto installed = install_package(ready(), missing);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().chain_text(), "reading " + missing.string() + ": No such file or directory");

  // A directory in the executable's place cannot be renamed over.
  const std::filesystem::path folder = app_folder_ / "folder";
  std::filesystem::create_directories(folder / "inside");
  auto over_folder = install_package(ready(), folder);
  ASSERT_FALSE(over_folder);
  EXPECT_NE(over_folder.error().chain_text().find("replacing " + folder.string()), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "inside"));
  EXPECT_EQ(names_in(app_folder_), (std::vector<std::string>{"folder", "zirk"}));
}

struct Finished {
  int exit_code = -1;
  std::string output;
};

// Runs a program with `arguments` (no shell) and collects its standard output, for at most a minute.
Finished run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts)
    argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment{"NO_COLOR=1"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("NO_COLOR=") && !std::string_view(*entry).starts_with("ZIRK_LOG=")) {
      environment.emplace_back(*entry);
    }
  }
  std::vector<char*> envp;
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Finished finished;
  if (spawned != 0) {
    close(out[0]);
    return finished;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    finished.output.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  finished.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return finished;
}

// The old build finds the new one on a local server, replaces its own file with it and starts it with the same
// arguments; the new build then finds nothing newer.
TEST_F(InstallTest, AProgramUpdatesItselfAndStartsTheNewBuild) {
  const std::string old_build = read_file(ZIRK_PROBE_OLD);
  const std::string new_build = read_file(ZIRK_PROBE_NEW);
  ASSERT_FALSE(old_build.empty());
  ASSERT_NE(old_build, new_build);
  write_file(executable_, old_build, executable_mode);

  std::string manifest;
  StubHttpServer server([&](const StubRequest& request) {
    if (request.target == "/latest.json") return StubReply{200, {}, manifest, "application/json"};
    if (request.target == "/latest.json.sig")
      return StubReply{200, {}, testing::signature_text(manifest), "text/plain"};
    if (request.target == "/zirk-0.1.3") return StubReply{200, {}, new_build, "application/octet-stream"};
    return StubReply{404, {}, "", "text/plain"};
  });
  manifest = fmt::format(R"({{"version":"0.1.3","platforms":{{"linux-x86_64":{{"url":"{}","sha256":"{}"}}}}}})",
                         server.base_url() + "/zirk-0.1.3", testing::sha256_hex(new_build));

  const auto finished = run_program(executable_, {server.base_url() + "/latest.json", staging_.string()});
  EXPECT_EQ(finished.exit_code, 0) << finished.output;
  const std::string arguments = " " + server.base_url() + "/latest.json " + staging_.string();
  const auto old_ran = finished.output.find("running 0.1.2 with" + arguments + "\n");
  const auto installed = finished.output.find("update installed; quitting to relaunch version=0.1.3");
  const auto new_ran = finished.output.find("running 0.1.3 with" + arguments + "\n");
  ASSERT_NE(old_ran, std::string::npos) << finished.output;
  ASSERT_NE(installed, std::string::npos) << finished.output;
  ASSERT_NE(new_ran, std::string::npos) << finished.output;
  EXPECT_LT(old_ran, installed);
  EXPECT_LT(installed, new_ran);
  EXPECT_EQ(read_file(executable_), new_build);
  EXPECT_EQ(names_in(app_folder_), std::vector<std::string>{"zirk"});
}

}  // namespace
}  // namespace zirk::updater
