#pragma once

#include "matrix/store/store.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::matrix::client::testing {

// The cheapest Argon2id cost libsodium allows, so tests do not spend their time in the KDF.
inline store::OpenOptions cheap_store() {
  return store::OpenOptions{.kdf = {.opslimit = 1, .memlimit = 8192}};
}

inline constexpr const char* store_passphrase = "a test store passphrase";

using zirk::testing::TempDir;

}  // namespace zirk::matrix::client::testing
