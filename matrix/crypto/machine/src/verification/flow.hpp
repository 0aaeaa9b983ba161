#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "matrix/crypto/machine/verification.hpp"
#include "matrix/crypto/olm/sas.hpp"
#include "matrix/crypto/verification/sas_keys.hpp"
#include "matrix/crypto/verification/sas_negotiation.hpp"

// One verification as the machine follows it: the request and, once started, its comparison.
namespace zirk::matrix::crypto {

struct SasFlow {
  Sas sas;
  SasState state = SasState::created;
  bool we_started = false;
  // The start content as the accepting side sees it (with its transaction id or relation): the commitment covers it.
  boost::json::object start_content;
  std::optional<SasAgreement> agreement;
  // The accepting side's commitment to its key, when we started.
  std::string their_commitment;
  std::string our_key;
  std::string their_key;
  // The other side's MACs, when they came before our user confirmed.
  std::optional<SasMacs> their_macs;
  bool macs_checked = false;
  std::vector<SasEmoji> emoji;
  std::optional<std::array<std::uint16_t, 3>> decimals;
};

struct VerificationFlow {
  std::string flow_id;
  std::string other_user;
  std::optional<std::string> other_device;
  // The devices our to-device request went to.
  std::vector<std::string> requested_devices;
  std::optional<std::string> room_id;
  bool we_started = false;
  // Our in-room request is not sent yet: it has no event id, so nothing can relate to it.
  bool awaiting_event_id = false;
  VerificationRequestState state = VerificationRequestState::created;
  std::vector<std::string> their_methods;
  std::int64_t deadline_ms = 0;
  std::optional<SasFlow> sas;
  std::optional<VerificationCancel> cancel;
  bool done_sent = false;
  bool done_received = false;

  bool finished() const {
    return state == VerificationRequestState::done || state == VerificationRequestState::cancelled;
  }
};

}  // namespace zirk::matrix::crypto
