#pragma once

#include <string>

namespace zirk::core::verification {

// One incoming verification request, as the session's verification channel carries it to the interface.
struct VerificationRequestNotice {
  // The sender's Matrix user ID.
  std::string user_id;
  // The transaction ID of a to-device request, or the event ID of an in-room request message.
  std::string flow_id;

  bool operator==(const VerificationRequestNotice&) const = default;
};

}  // namespace zirk::core::verification
