#pragma once

#include <string>

#include "base/result.hpp"

namespace zirk::core::identity {

// The text when it is a Matrix user ID; else "invalid user id" over the reason.
Result<std::string> parse_user_id(std::string user_id);

}  // namespace zirk::core::identity
