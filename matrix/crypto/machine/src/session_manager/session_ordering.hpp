#pragma once

#include "base/result.hpp"
#include "matrix/crypto/olm/group_session.hpp"

// How a room key that arrives for a session compares with the one kept: only a key of the same ratchet may take its
// place, or a forged key with the right session id (forwarded by anyone we take keys from) could make every later
// message of the real session undecryptable.
namespace zirk::matrix::crypto {

enum class SessionOrdering {
  better,       // the same ratchet, reaching further back
  equal,        // the same ratchet from the same index
  worse,        // the same ratchet from a later index
  unconnected,  // another ratchet under the same session id
};

// `incoming` compared with `kept`: both are exported at the later of their first indices and must be identical.
Result<SessionOrdering> compare_sessions(const InboundGroupSession& kept, const InboundGroupSession& incoming);

}  // namespace zirk::matrix::crypto
