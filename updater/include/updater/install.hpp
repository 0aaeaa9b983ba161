#pragma once

// Installing a staged update: the package is this program's executable. It is copied beside the running file,
// checked against the signed checksum while it is copied, flushed to disk and renamed over the running file, so
// that the path holds either the old program or the whole new one, never a part. The program then quits in order
// (stores closed) and starts the new file in its own place with the same arguments. No shell is involved.

#include <filesystem>

#include "base/result.hpp"
#include "updater/check.hpp"

namespace zirk::updater {

// Replaces `executable` with the staged package, keeping the file's permissions. On failure `executable` is left
// as it was.
Status install_package(const ReadyUpdate& update, const std::filesystem::path& executable);

// Replaces the running program's executable and logs "update installed; quitting to relaunch". Returns the
// executable's path, for `relaunch` once the program has closed its stores: the path cannot be asked of the system
// after the file was replaced.
Result<std::filesystem::path> install_update(const ReadyUpdate& update);

// Replaces this process with `executable`, given `argv` as main received it (null-terminated). Descriptors still open
// are not handed on. Returns only when the new program could not be started.
Error relaunch(const std::filesystem::path& executable, char* const argv[]);

}  // namespace zirk::updater
