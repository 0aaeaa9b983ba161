/*
 * Saves bytes under a suggested name without replacing an existing file. The name is first reduced
 * to a single path component without leading dots, then tried as it stands and with a rising
 * number until a file can be created. Any error other than a taken name ends the attempt and is
 * returned to the caller.
 */
#include "app/chat/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

namespace zirk::app::chat {

namespace {

// GLib returns null for a special folder that is not configured, hence the check. The error_code
// overload makes an unreadable path count as no directory instead of throwing.
bool is_directory(const char* path) {
  std::error_code error;
  return path != nullptr && std::filesystem::is_directory(path, error);
}

// Writes the whole buffer; false with errno set on failure.
bool write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept fewer bytes than asked, so the next call resumes after those already taken.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') c = '_';
  }
  return out;
}

std::string download_file_name(std::string_view name) {
  std::string cleaned = sanitize_file_name(name);
  // "..a.txt" becomes "a.txt"; an empty name or one of dots alone becomes "download".
  const auto first = cleaned.find_first_not_of('.');
  if (first == std::string::npos) return "download";
  return cleaned.substr(first);
}

// The number goes before the last dot: "a.tar.gz" with 1 gives "a.tar (1).gz".
std::string numbered_file_name(std::string_view file_name, std::uint64_t n) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return fmt::format("{} ({})", file_name, n);
  return fmt::format("{} ({}){}", file_name.substr(0, dot), n, file_name.substr(dot));
}

std::filesystem::path download_folder() {
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); is_directory(downloads)) {
    return downloads;
  }
  if (const char* home = g_get_home_dir(); is_directory(home)) return home;
  return g_get_tmp_dir();
}

Result<std::filesystem::path> save_new_file(const std::filesystem::path& folder, std::string_view name,
                                            ByteView bytes) {
  const std::string file_name = download_file_name(name);
  for (std::uint64_t n = 0;; ++n) {
    std::filesystem::path candidate = folder / (n == 0 ? file_name : numbered_file_name(file_name, n));
    // Exclusive creation: an existing name, a link planted under it, or a file that appears between two tries is
    // never written through; the next number is tried instead.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return os_error(errno);
    }
    const bool written = write_all(fd, bytes);
    // Kept because close may overwrite errno.
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    // A late write error can surface at close, so that fails the save too and the partial file is
    // removed.
    if (!written || !closed) {
      const int code = written ? errno : write_errno;
      ::unlink(candidate.c_str());
      return os_error(code);
    }
    return candidate;
  }
}

}  // namespace zirk::app::chat
