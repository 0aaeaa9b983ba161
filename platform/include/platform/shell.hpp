#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

// Actions handed to the desktop: opening a web address, showing a file in the file manager. Nothing goes through a
// shell.
namespace zirk::platform {

// The address to hand to the browser: `address` when it is an absolute http or https URL with a host, in its
// normalised form; any other scheme or text is refused, since the default handler of an arbitrary scheme may run
// programs or open local files.
Result<std::string> web_address(std::string_view address);

// Opens a web address (checked by `web_address`) with the desktop's default handler and returns without waiting
// for it.
Status open_uri(std::string_view address);

// The file:// URI of `path`, made absolute against the working directory; bytes outside the URI's unreserved set
// (spaces, non-ASCII, bytes that are not UTF-8) are percent-encoded, so the URI names exactly that file.
Result<std::string> file_uri(const std::filesystem::path& path);

// Asks the desktop's file manager (org.freedesktop.FileManager1.ShowItems on the session bus) to open the folder
// of `path` with the file selected. Returns at once; `done` runs later on the caller's thread-default main context
// (the main loop, in the program) with the outcome, an error when no file manager answers.
void reveal_file(const std::filesystem::path& path, std::function<void(Status)> done);

}  // namespace zirk::platform
