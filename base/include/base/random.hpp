#pragma once

#include <cstddef>
#include <string>

#include "base/bytes.hpp"

// Randomness from the operating system's secure generator (through libsodium), fit for keys and nonces.
namespace zirk::random {

Bytes bytes(std::size_t count);

// `length` characters drawn uniformly from A-Z, a-z and 0-9: transaction ids and other unguessable names.
std::string alphanumeric(std::size_t length);

}  // namespace zirk::random
