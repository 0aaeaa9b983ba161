#pragma once

#include <filesystem>
#include <string>

namespace zirk {

// The MIME type commonly registered for a file's extension, compared without regard to case; the content is not
// looked at. The extension is the text after the last "." of the final path component, unless that "." is the
// component's first character or the component is "..". No extension, or one the table does not know, gives
// "application/octet-stream".
std::string guess_mime_type(const std::filesystem::path& path);

}  // namespace zirk
