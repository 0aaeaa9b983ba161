#pragma once

#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "matrix/crypto/key_export/key_export.hpp"

// Secrets held in memory for one operation are overwritten when it is done, whichever way it ends.
namespace zirk::matrix::client {

inline void wipe_session_keys(std::vector<crypto::ExportedRoomKey>& keys) {
  for (auto& key : keys)
    wipe(key.key.session_key);
}

// Wipes `secret` when it goes out of scope.
template <class Secret>
struct WipeOnExit {
  Secret& secret;
  ~WipeOnExit() { wipe(secret); }
};

}  // namespace zirk::matrix::client
