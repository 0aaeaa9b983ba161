#include "session_ordering.hpp"

#include <algorithm>
#include <utility>

#include "base/bytes.hpp"
#include "base/try.hpp"

namespace zirk::matrix::crypto {

Result<SessionOrdering> compare_sessions(const InboundGroupSession& kept, const InboundGroupSession& incoming) {
  const auto kept_first = kept.first_known_index();
  const auto incoming_first = incoming.first_known_index();
  const auto common = std::max(kept_first, incoming_first);
  auto kept_export = ZIRK_TRY_CONTEXT("comparing room keys", kept.export_at(common));
  auto incoming_export = ZIRK_TRY_CONTEXT("comparing room keys", incoming.export_at(common));
  // The exports hold the ratchet and the signing key; compared in constant time, as the ratchet is secret.
  if (!equal_in_constant_time(as_bytes(kept_export), as_bytes(incoming_export))) return SessionOrdering::unconnected;
  if (incoming_first < kept_first) return SessionOrdering::better;
  if (incoming_first == kept_first) return SessionOrdering::equal;
  return SessionOrdering::worse;
}

}  // namespace zirk::matrix::crypto
