#include "updater/install.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/try.hpp"
#include "checksum.hpp"

namespace zirk::updater {
namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  // Closes now, reporting the error a delayed write can surface only here.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// The new executable while it is written beside the old one; removed unless it was renamed into place.
class PendingFile {
 public:
  explicit PendingFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PendingFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void installed() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return os_error(errno);
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Copies the package into `to` and hashes exactly the bytes copied, so that what is installed is what was checked.
Result<std::string> copy_and_hash(int from, int to) {
  Sha256 digest;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_error(errno).context("reading the staged package");
    if (got == 0) return digest.finish_hex();
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    digest.update(chunk);
    ZIRK_TRY(write_all(to, chunk));
  }
}

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error(ec.value()).context("locating the running app");
  // The system marks a file that was removed or replaced since it was started; its old path holds something else.
  if (path.string().ends_with(" (deleted)")) {
    return Error("the running executable was removed or replaced").context("locating the running app");
  }
  return path;
}

}  // namespace

Status install_package(const ReadyUpdate& update, const std::filesystem::path& executable) {
  const std::string target = executable.string();
  Fd package(::open(update.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (package.get() < 0) return os_error(errno).context(fmt::format("opening {}", update.path.string()));
  struct stat old_file {};
  if (::stat(executable.c_str(), &old_file) != 0) return os_error(errno).context(fmt::format("reading {}", target));

  std::string pending_name = (executable.parent_path() / ("." + executable.filename().string() + ".update-XXXXXX"));
  Fd out(::mkostemp(pending_name.data(), O_CLOEXEC));
  if (out.get() < 0) return os_error(errno).context(fmt::format("creating a file beside {}", target));
  PendingFile pending(pending_name);
  const auto failed = [&](Error error) { return std::move(error).context(fmt::format("writing {}", pending_name)); };

  auto digest = copy_and_hash(package.get(), out.get());
  if (!digest) return failed(std::move(digest).error());
  if (!matches_signed_checksum(*digest, update.sha256))
    return Error("staged package doesn't match the signed checksum");
  if (::fchmod(out.get(), old_file.st_mode & 07777) != 0) return failed(os_error(errno));
  if (::fsync(out.get()) != 0) return failed(os_error(errno));
  if (out.close() != 0) return failed(os_error(errno));
  if (::rename(pending_name.c_str(), executable.c_str()) != 0) {
    return os_error(errno).context(fmt::format("replacing {}", target));
  }
  pending.installed();
  // Makes the rename itself durable. A failure here is not reported: the new file is in place, and at worst a crash
  // of the machine brings the old program back, which still runs and offers the update again.
  Fd folder(::open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

Result<std::filesystem::path> install_update(const ReadyUpdate& update) {
  auto executable = running_executable();
  if (!executable) return executable;
  ZIRK_TRY(install_package(update, *executable));
  log::info("zirk::update", "update installed; quitting to relaunch", {{"version", update.version}});
  return executable;
}

Error relaunch(const std::filesystem::path& executable, char* const argv[]) {
  // Sockets and files this process still holds must not live on in the new program. Should the call be refused,
  // starting the new program with them is still better than not starting it.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(executable.c_str(), argv);
  return os_error(errno).context(fmt::format("starting {}", executable.string()));
}

}  // namespace zirk::updater
