#pragma once

#include <string_view>

#include "base/bytes.hpp"

namespace zirk::app::avatar {

// The default picture of a user or room without one: a 128 x 128 RGB PNG (only IHDR, IDAT and IEND) of a blurry,
// grainy night scene whose lights are placed by a generator seeded from `key`'s UTF-8 bytes. The same key gives the
// same pixels on every build: the arithmetic is single precision exactly as grouped, with no fused multiply-add (this
// file is compiled with -ffp-contract=off). Pure and never fails.
Bytes render_nightshot(std::string_view key);

}  // namespace zirk::app::avatar
