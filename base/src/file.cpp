/*
 * Reads a whole file into memory through a 64 KiB buffer, returning an error with the errno if
 * opening or reading fails.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace zirk::file {

Result<Bytes> read_file(const std::filesystem::path& path, LastLink last_link) {
  const int flags = O_RDONLY | O_CLOEXEC | (last_link == LastLink::refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return os_error(errno);
  Bytes bytes;
  std::array<std::uint8_t, 64 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before it returned data, so it is repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first because close may change errno.
      const int code = errno;
      ::close(fd);
      return os_error(code);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
  }
  ::close(fd);
  return bytes;
}

}  // namespace zirk::file
