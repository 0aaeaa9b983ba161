#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

// Saving an attachment under a free name in the user's Downloads folder.
namespace zirk::app::chat {

// Each "/", "\", ":" and NUL becomes "_".
std::string sanitize_file_name(std::string_view name);

// The name a download is saved under before numbering: sanitised, leading dots removed, "download" when nothing is
// left.
std::string download_file_name(std::string_view name);

// "<stem> (<n>)<extension>", split at the last ".".
std::string numbered_file_name(std::string_view file_name, std::uint64_t n);

// The Downloads folder (XDG), else the home folder, else the temporary folder. None is created.
std::filesystem::path download_folder();

// Writes `bytes` as a new file in `folder` under `download_file_name(name)` or its first free numbered variant. Each
// candidate is created exclusively, so a file that exists, or appears meanwhile, is never overwritten and never
// followed through a link. Blocking: runs on the blocking pool. Fails with the system's error text.
Result<std::filesystem::path> save_new_file(const std::filesystem::path& folder, std::string_view name, ByteView bytes);

}  // namespace zirk::app::chat
