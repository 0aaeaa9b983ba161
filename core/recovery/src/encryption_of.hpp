#pragma once

#include <memory>

#include "base/result.hpp"
#include "matrix/client/client.hpp"

namespace zirk::core::recovery {

// The client's end-to-end encryption, which every operation of this module needs.
inline Result<std::shared_ptr<matrix::client::Encryption>> encryption_of(const matrix::client::Client& client) {
  auto encryption = client.encryption();
  if (!encryption) return Error("end-to-end encryption is not enabled");
  return encryption;
}

}  // namespace zirk::core::recovery
