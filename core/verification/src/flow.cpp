/*
 * A background driver turns the changes of one verification request into phases of a watched view.
 * track_verification builds the view, the SAS slot and the driver, and returns them as one flow.
 * The driver first follows the request's own state; once a comparison exists it fills the slot and
 * from then on follows the comparison instead. The side that asked starts the comparison when the
 * request is ready, and the other side accepts it without asking the user. The driver stops at
 * done or cancelled, or when the change channel closes, and drops its sender with it.
 */
#include <memory>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "core/verification/verification.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::verification {
namespace {

namespace crypto = matrix::crypto;
using crypto::SasState;
using crypto::VerificationInfo;
using crypto::VerificationRequestState;

// A cancellation without details is shown with the text for a cancel by the user. The dereference
// relies on cancel_reason having a text for that code.
std::string reason_of(const VerificationInfo& info) {
  return info.cancel ? info.cancel->reason : std::string(*crypto::cancel_reason(crypto::cancel_user));
}

// The driver's state between two steps: whether it follows the comparison yet, and whether it tried to start one.
class Driver {
 public:
  Driver(VerificationRequest request, runtime::WatchSender<VerificationView> view, std::shared_ptr<SasSlot> slot)
      : request_(std::move(request)), view_(std::move(view)), slot_(std::move(slot)) {}

  boost::asio::awaitable<void> run() {
    // Subscribing before the first read loses no change.
    auto changes = request_.encryption().verification_changes();
    auto current = request_.info();
    for (;;) {
      // The current state is handled before any change is awaited, so a request that is already
      // finished ends the driver at once.
      if (current && co_await step(*current)) co_return;
      current.reset();
      while (!current) {
        auto item = co_await changes.recv();
        if (std::holds_alternative<runtime::Closed>(item)) co_return;
        // Changes were missed, and one of them may have been the last for this request. Reading
        // the state afresh makes up for them; if the request is gone, there is nothing left to
        // follow.
        if (std::holds_alternative<runtime::Lagged>(item)) {
          current = request_.info();
          if (!current) co_return;
          continue;
        }
        auto& info = std::get<VerificationInfo>(item);
        // The channel carries changes of other verifications too, so both the user and the flow id
        // have to match.
        if (info.other_user_id == request_.other_user_id() && info.flow_id == request_.flow_id())
          current = std::move(info);
      }
    }
  }

 private:
  // Writes what `info` shows; true once the flow has ended.
  boost::asio::awaitable<bool> step(const VerificationInfo& info) {
    // After the switch to the comparison, the request's state matters only when it is cancelled,
    // which sas_step checks itself.
    if (following_sas_) co_return sas_step(info);
    switch (info.state) {
      case VerificationRequestState::created:
        set(std::nullopt, Waiting{});
        co_return false;
      case VerificationRequestState::requested:
        set(info.other_device_id, Requested{});
        co_return false;
      case VerificationRequestState::ready:
        set(info.other_device_id, Ready{});
        // Only the asking side starts by itself, and only once: a repeated ready state, for
        // instance after a failed start, doesn't trigger a second call.
        if (info.we_started && !start_tried_) {
          start_tried_ = true;
          co_return co_await start_comparison();
        }
        co_return false;
      case VerificationRequestState::transitioned:
        set(std::nullopt, Starting{});
        co_return co_await take_over_comparison(info);
      case VerificationRequestState::done:
        set(std::nullopt, Done{});
        co_return true;
      case VerificationRequestState::cancelled:
        set(std::nullopt, Cancelled{reason_of(info)});
        co_return true;
    }
    co_return false;
  }

  // Returning false keeps the driver listening. After an error or a refusal the view stays at
  // ready and following_sas_ stays unset, so a comparison that comes about later is still taken
  // over through the transitioned state.
  boost::asio::awaitable<bool> start_comparison() {
    auto started = co_await request_.encryption().start_sas(request_.other_user_id(), request_.flow_id());
    if (!started) {
      log::warn(log_target, "starting SAS failed", {{"error", started.error().chain_text()}});
      co_return false;
    }
    if (!*started) co_return false;
    co_await fill_slot();
    following_sas_ = true;
    // The state may have moved on during the awaits above, so it is read again rather than reusing
    // what step was given.
    auto now = request_.info();
    co_return now&& sas_step(*now);
  }

  boost::asio::awaitable<bool> take_over_comparison(const VerificationInfo& info) {
    // The slot is filled before the accept is sent, so a user's cancel finds the comparison even
    // while the accept is still under way.
    co_await fill_slot();
    // Only a comparison still waiting for our answer is accepted; a later state means it was answered already.
    if (info.sas && !info.sas->we_started && info.sas->state == SasState::started) {
      auto accepted = co_await request_.encryption().accept_sas(request_.other_user_id(), request_.flow_id());
      // A failed accept is only logged: the driver goes on following the comparison and shows
      // whatever state it reaches.
      if (!accepted) log::warn(log_target, "accepting SAS failed", {{"error", accepted.error().chain_text()}});
    }
    following_sas_ = true;
    auto now = request_.info();
    // If the request can no longer be read, the state that led here is still good enough for the
    // view.
    co_return sas_step(now ? *now : info);
  }

  boost::asio::awaitable<void> fill_slot() {
    auto guard = co_await slot_->mutex.lock();
    slot_->sas = Sas{request_};
  }

  // A cancelled request wins over whatever the comparison says. Without comparison data the view
  // shows starting, and the driver waits for the next change.
  bool sas_step(const VerificationInfo& info) {
    if (!info.sas || info.state == VerificationRequestState::cancelled) {
      if (info.state == VerificationRequestState::cancelled) {
        set(std::nullopt, Cancelled{reason_of(info)});
        return true;
      }
      set(std::nullopt, Starting{});
      return false;
    }
    switch (info.sas->state) {
      case SasState::created:
      case SasState::started:
      case SasState::accepted:
        set(std::nullopt, Starting{});
        return false;
      // Here the user has something to compare. Missing decimals become three zeros, so the phase
      // can be built in any case.
      case SasState::keys_exchanged:
        set(std::nullopt, Emojis{.emojis = sas_emoji_list(info.sas->emoji),
                                 .decimals = info.sas->decimals.value_or(std::array<std::uint16_t, 3>{})});
        return false;
      // Our own confirmation doesn't end the flow; the driver keeps waiting until the comparison
      // is done or cancelled.
      case SasState::confirmed:
        set(std::nullopt, Confirmed{});
        return false;
      case SasState::done:
        log::info(log_target, "verification done", {{"flow", request_.flow_id()}});
        set(std::nullopt, Done{});
        return true;
      case SasState::cancelled:
        set(std::nullopt, Cancelled{reason_of(info)});
        return true;
    }
    return false;
  }

  void set(std::optional<std::string> device, VerificationPhase phase) {
    set_verification_phase(view_, std::move(device), std::move(phase));
  }

  VerificationRequest request_;
  runtime::WatchSender<VerificationView> view_;
  std::shared_ptr<SasSlot> slot_;
  // Set once and never cleared: the driver doesn't go back to reading the request's own states.
  bool following_sas_ = false;
  bool start_tried_ = false;
};

// The parameters are taken by value because the spawned coroutine outlives track_verification.
// When run returns, the Driver is destroyed with its sender, which closes the view's channel for
// its readers.
boost::asio::awaitable<void> drive_verification(VerificationRequest request,
                                                runtime::WatchSender<VerificationView> view,
                                                std::shared_ptr<SasSlot> slot) {
  Driver driver(std::move(request), std::move(view), std::move(slot));
  co_await driver.run();
}

}  // namespace

VerificationRequest::VerificationRequest(std::shared_ptr<matrix::client::Encryption> encryption,
                                         std::string other_user_id, std::string flow_id)
    : encryption_(std::move(encryption)), other_user_id_(std::move(other_user_id)), flow_id_(std::move(flow_id)) {}

// The state is looked up anew on each call and not cached. Empty means the encryption object has
// no such request, which is_done and is_cancelled both report as false.
std::optional<VerificationInfo> VerificationRequest::info() const {
  return encryption_->verification(other_user_id_, flow_id_);
}

bool VerificationRequest::is_done() const {
  auto now = info();
  return now && now->is_done();
}

bool VerificationRequest::is_cancelled() const {
  auto now = info();
  return now && now->is_cancelled();
}

// An empty `device` leaves the known one in place. A view that learned the other device at
// requested or ready therefore still names it at later phases, which pass no device.
bool set_verification_phase(runtime::WatchSender<VerificationView>& sender, std::optional<std::string> device,
                            VerificationPhase phase) {
  sender.send_modify([&](VerificationView& view) {
    view.phase = std::move(phase);
    if (device) view.other_device = std::move(device);
  });
  return true;
}

std::vector<SasEmoji> sas_emoji_list(const std::vector<crypto::SasEmoji>& emoji) {
  std::vector<SasEmoji> list;
  // Seven is only the reserved capacity; the list gets as many entries as the input has.
  list.reserve(7);
  for (const auto& one : emoji)
    list.push_back(SasEmoji{std::string(one.symbol), std::string(one.description)});
  return list;
}

VerificationFlow track_verification(VerificationRequest request) {
  const auto info = request.info();
  // Without any info the flow counts as started by the other side, so the view begins at
  // requested. The driver's first step corrects the phase, but not this flag.
  const bool we_started = info && info->we_started;
  VerificationView view{.phase = we_started ? VerificationPhase(Waiting{}) : VerificationPhase(Requested{}),
                        .flow_id = request.flow_id(),
                        .other_user_id = request.other_user_id(),
                        .is_self = info && info->is_self,
                        .we_started = we_started};
  auto [sender, receiver] = runtime::watch_channel(std::move(view));
  auto slot = std::make_shared<SasSlot>();
  // The driver gets copies of the request and slot before both are moved into the flow. Its handle
  // is shared, so copies of the flow keep one driver running, and it stops when the last copy
  // goes.
  auto driver = std::make_shared<runtime::JoinHandle<void>>(
      runtime::spawn(runtime::executor(), drive_verification(request, std::move(sender), slot)));
  return VerificationFlow{
      .view = std::move(receiver), .sas = std::move(slot), .driver = std::move(driver), .request = std::move(request)};
}

}  // namespace zirk::core::verification
