#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "matrix/crypto/verification/sas_codes.hpp"

// Interactive verification of a device or a user by comparing emoji or numbers (SAS, `m.sas.v1`), over to-device
// messages or in a room. A flow is named by the other user and its flow id: the transaction id of a to-device
// request, the event id of an in-room request.
namespace zirk::matrix::crypto {

inline constexpr std::string_view sas_v1_method = "m.sas.v1";
// A request, and a comparison once started, that has not finished after this long is cancelled; a request older
// than this when it arrives is ignored.
inline constexpr std::int64_t verification_timeout_ms = 10 * 60 * 1000;
// How far ahead of our clock a request's time stamp may be.
inline constexpr std::int64_t verification_future_skew_ms = 5 * 60 * 1000;

// Cancel codes besides those of sas_negotiation.hpp.
inline constexpr std::string_view cancel_user = "m.user";
inline constexpr std::string_view cancel_timeout = "m.timeout";
inline constexpr std::string_view cancel_unknown_transaction = "m.unknown_transaction";
inline constexpr std::string_view cancel_unexpected_message = "m.unexpected_message";
inline constexpr std::string_view cancel_user_mismatch = "m.user_mismatch";
inline constexpr std::string_view cancel_accepted = "m.accepted";
inline constexpr std::string_view cancel_mismatched_sas = "m.mismatched_sas";

// The English sentence for a cancel code; none for a code we do not know.
std::optional<std::string_view> cancel_reason(std::string_view code);

enum class VerificationRequestState {
  created,       // we sent the request and wait for an answer
  requested,     // the other side sent it and we have not answered
  ready,         // both sides are ready; a comparison can start
  transitioned,  // a comparison started
  done,
  cancelled,
};

enum class SasState {
  created,         // we sent the start
  started,         // the other side sent the start and we have not accepted
  accepted,        // the methods are agreed; keys are being exchanged
  keys_exchanged,  // the emoji and numbers are ready to compare
  confirmed,       // our user said they match; waiting for the other side
  done,
  cancelled,
};

struct VerificationCancel {
  std::string code;
  // Ours for the codes we know (cancel_reason); otherwise what the other side wrote.
  std::string reason;
  bool by_us = false;
};

struct SasInfo {
  SasState state = SasState::created;
  bool we_started = false;
  // Once the keys are exchanged: the seven emoji (none when emoji were not agreed) and the three numbers (none when
  // numbers were not agreed).
  std::vector<SasEmoji> emoji;
  std::optional<std::array<std::uint16_t, 3>> decimals;
};

struct VerificationInfo {
  std::string flow_id;
  std::string other_user_id;
  // Known once the request is seen: the requesting device, or the device that answered ours.
  std::optional<std::string> other_device_id;
  // For an in-room flow.
  std::optional<std::string> room_id;
  bool we_started = false;
  bool is_self = false;
  VerificationRequestState state = VerificationRequestState::created;
  // The methods the other device offered.
  std::vector<std::string> their_methods;
  std::optional<SasInfo> sas;
  std::optional<VerificationCancel> cancel;

  bool is_done() const { return state == VerificationRequestState::done; }
  bool is_cancelled() const { return state == VerificationRequestState::cancelled; }
};

// An event a verification sends into a room; the caller encrypts it when the room is encrypted (m.relates_to stays
// in the clear), sends it with `id` as transaction id and reports the event id with mark_room_message_sent.
struct RoomMessageRequest {
  std::string id;
  std::string room_id;
  std::string event_type;
  boost::json::object content;
};

}  // namespace zirk::matrix::crypto
