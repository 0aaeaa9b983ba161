#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/verification/request_notice.hpp"
#include "matrix/client/client.hpp"
#include "matrix/crypto/machine/verification.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

// Verification of a device or a user by emoji comparison, as the interface follows it: flows with a published view,
// the dialog's actions, incoming requests, this device's verification state and the verified-user test.
//
// Threads: flows are made on the interface thread; their drivers and the state forwarders run on the runtime's
// workers. The actions are awaited by interface tasks. Log records carry the target `zirk_core::verification`.
namespace zirk::core::verification {

inline constexpr std::string_view log_target = "zirk_core::verification";

// One emoji of a comparison: the character and its English name.
struct SasEmoji {
  std::string symbol;
  std::string description;

  bool operator==(const SasEmoji&) const = default;
};

// The phases of a flow; the variant's index is the phase's number (Requested 0 ... Cancelled 7).
struct Requested {
  bool operator==(const Requested&) const = default;
};
struct Waiting {
  bool operator==(const Waiting&) const = default;
};
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Starting {
  bool operator==(const Starting&) const = default;
};
struct Emojis {
  // Seven, or none when the emoji method was not agreed.
  std::vector<SasEmoji> emojis;
  std::array<std::uint16_t, 3> decimals{};
  bool operator==(const Emojis&) const = default;
};
struct Confirmed {
  bool operator==(const Confirmed&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct Cancelled {
  // An English sentence; neither the code nor the side that cancelled is kept.
  std::string reason;
  bool operator==(const Cancelled&) const = default;
};
using VerificationPhase = std::variant<Requested, Waiting, Ready, Starting, Emojis, Confirmed, Done, Cancelled>;

struct VerificationView {
  VerificationPhase phase;
  // The to-device transaction ID, or the event ID of an in-room request.
  std::string flow_id;
  std::string other_user_id;
  // Known once the request has been seen as requested or ready.
  std::optional<std::string> other_device;
  // The other user is the signed-in user.
  bool is_self = false;
  // This device sent the request.
  bool we_started = false;

  bool operator==(const VerificationView&) const = default;
};

// The library's verification request that a flow follows: one flow of the client's encryption, named by the other
// user and the flow ID. Copies name the same request.
class VerificationRequest {
 public:
  VerificationRequest(std::shared_ptr<matrix::client::Encryption> encryption, std::string other_user_id,
                      std::string flow_id);

  const std::string& other_user_id() const { return other_user_id_; }
  const std::string& flow_id() const { return flow_id_; }
  // The request as the library holds it now; none once the library forgot it.
  std::optional<matrix::crypto::VerificationInfo> info() const;
  bool is_done() const;
  bool is_cancelled() const;
  matrix::client::Encryption& encryption() const { return *encryption_; }

 private:
  std::shared_ptr<matrix::client::Encryption> encryption_;
  std::string other_user_id_;
  std::string flow_id_;
};

// The emoji comparison of a request. The library runs one comparison per request, so copies, and comparisons put
// in a slot one after the other, name the same one.
struct Sas {
  VerificationRequest request;
};

// A lock around the flow's current comparison, shared by the driver and the actions.
struct SasSlot {
  runtime::AsyncMutex mutex;
  std::optional<Sas> sas;
};

// The handle of one followed verification. Copies share the view channel, the comparison slot, the driver and the
// request; the driver is aborted when the last copy goes.
struct VerificationFlow {
  runtime::WatchReceiver<VerificationView> view;
  std::shared_ptr<SasSlot> sas;
  std::shared_ptr<runtime::JoinHandle<void>> driver;
  VerificationRequest request;

  const std::string& flow_id() const { return request.flow_id(); }
  // Copies of one flow are equal; flows made apart never are.
  friend bool operator==(const VerificationFlow& a, const VerificationFlow& b) { return a.driver == b.driver; }
};

// Follows `request`: publishes its view (Waiting when this device sent it, else Requested) and starts the driver,
// which starts the comparison once the other side is ready on a request we sent, and accepts a comparison the other
// side started. Must run where the runtime is up; cannot fail.
VerificationFlow track_verification(VerificationRequest request);

// Replaces the view's phase, and its other device when `device` is given; always true.
bool set_verification_phase(runtime::WatchSender<VerificationView>& sender, std::optional<std::string> device,
                            VerificationPhase phase);

std::vector<SasEmoji> sas_emoji_list(const std::vector<matrix::crypto::SasEmoji>& emoji);

// The verification dialog's choices.
enum class VerificationAction : std::uint8_t { accept = 0, start_sas = 1, confirm = 2, mismatch = 3, cancel = 4 };

boost::asio::awaitable<Status> accept_verification(VerificationFlow flow);
// Fails with "the other device doesn't support emoji verification" when no comparison can start.
boost::asio::awaitable<Status> start_sas_verification(VerificationFlow flow);
// Fails with "no emoji verification in progress" when no comparison runs.
boost::asio::awaitable<Status> confirm_sas(VerificationFlow flow);
// Cancels the comparison as mismatched ("m.mismatched_sas"), or the request ("m.user") when none runs.
boost::asio::awaitable<Status> report_sas_mismatch(VerificationFlow flow);
// Cancels the comparison or, when none runs, the request ("m.user"); nothing is sent for a finished request.
boost::asio::awaitable<Status> cancel_verification(VerificationFlow flow);
// The operation of `action` on `flow`.
boost::asio::awaitable<Status> run_verification_action(VerificationFlow flow, VerificationAction action);

// Registers the handlers that put a notice on `requests` for each incoming verification request: to-device ones from
// anyone, in-room ones from other users. The library keeps only in-room requests addressed to us and sent less than
// ten minutes ago (and not more than five minutes ahead of our clock).
void register_verification_handlers(matrix::client::Client& client,
                                    runtime::BroadcastSender<VerificationRequestNotice> requests);

// The library's request of the next notice that names a valid user and a request that is still pending; none once
// the channel is closed. Lost notices, unknown and finished requests are skipped.
boost::asio::awaitable<std::optional<VerificationRequest>> next_verification_request(
    matrix::client::Client client, runtime::BroadcastReceiver<VerificationRequestNotice>& requests);

// Asks the account's other devices to approve this one and follows the request. Fails with "not logged in", with
// "your account has no cross-signing identity yet", or in the context "requesting verification".
boost::asio::awaitable<Result<VerificationFlow>> request_self_verification(matrix::client::Client client);

// This device's verification state: unknown 0, verified 1, unverified 2.
using DeviceVerificationState = matrix::client::DeviceVerificationState;

// A new channel holding this device's verification state, kept current by a forwarding task on the runtime until the
// library drops the value or no receiver is left at the next change. Never fails.
runtime::WatchReceiver<DeviceVerificationState> watch_device_verification(const matrix::client::Client& client);

enum class UserVerification { verified, not_verified, undetermined };

// Whether the signed-in user verified `user_id`'s identity; undetermined for a text that is not a user ID, a failed
// look-up and a user without a cross-signing identity. Reads only what the library holds: no request is made.
UserVerification is_user_verified(const matrix::client::Client& client, std::string_view user_id);

}  // namespace zirk::core::verification
