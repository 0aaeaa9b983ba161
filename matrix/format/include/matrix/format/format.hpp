#pragma once

#include <string_view>

namespace zirk::matrix::format {

// The "format" value of an HTML formatted body.
inline constexpr std::string_view html_format = "org.matrix.custom.html";

}  // namespace zirk::matrix::format
