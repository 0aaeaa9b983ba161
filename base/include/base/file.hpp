#pragma once

#include <filesystem>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace zirk::file {

enum class LastLink { follow, refuse };

// The whole contents of `path`. With LastLink::refuse a symbolic link at `path` itself is refused, so that a link
// planted there cannot make another file pass for this one. A failure is an os_error, so callers can tell ENOENT.
Result<Bytes> read_file(const std::filesystem::path& path, LastLink last_link = LastLink::follow);

}  // namespace zirk::file
