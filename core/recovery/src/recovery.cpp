/*
 * Brings a signed-in device to the point where it is cross-signed and the account has key backup.
 * `ensure_recovery` first settles the device's trust, trying the saved recovery key, then approval
 * by another device, then an identity reset, and only afterwards acts on the account's recovery
 * state. The steps share the client's encryption object and the credential store, where a new
 * recovery key is put for later devices to unlock with.
 */
#include "core/recovery/recovery.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "base/log.hpp"
#include "base/try.hpp"
#include "core/secrets/recovery_key.hpp"
#include "encryption_of.hpp"
#include "runtime/relay.hpp"
#include "runtime/time.hpp"

namespace zirk::core::recovery {
namespace {

using matrix::client::Client;
using matrix::client::Encryption;

// How long bring-up waits for the library to learn the account's recovery state.
constexpr auto recovery_state_wait = std::chrono::seconds(30);

// Refreshes the account's identity and devices first, so that this answer and a later device list are current; a
// failed query leaves what the library knew.
boost::asio::awaitable<bool> own_device_is_cross_signed(Encryption& encryption) {
  if (auto queried = co_await encryption.query_own_keys(); !queried)
    log::debug(log_target, "querying our own keys failed", {{"error", queried.error().chain_text()}});
  co_return encryption.own_device_cross_signed();
}

// The first known recovery state, or unknown when none comes within the wait.
boost::asio::awaitable<RecoveryState> wait_for_recovery_state(const Encryption& encryption) {
  auto states = encryption.watch_recovery_state();
  // Named before the co_await (runtime/COROUTINES.md, rule 2).
  auto first_known = [&]() -> boost::asio::awaitable<RecoveryState> {
    // The current value is read before waiting, so a state already known returns at once. When
    // `changed` gives false the loop ends as unknown instead of reading the same value again.
    for (;;) {
      if (const RecoveryState state = *states.borrow(); state != RecoveryState::unknown) co_return state;
      if (!co_await states.changed()) co_return RecoveryState::unknown;
    }
  };
  // The coroutine reaches its captures through the lambda object, so `first_known` and `states`
  // must outlive the operation.
  auto operation = first_known();
  auto known = co_await runtime::timeout(recovery_state_wait, std::move(operation));
  // A timeout counts as unknown, just like a watch that ended.
  co_return known ? *known : RecoveryState::unknown;
}

boost::asio::awaitable<Status> set_up_recovery(Encryption& encryption, std::string account,
                                               platform::CredentialStore& store) {
  ZIRK_CO_TRY_CONTEXT(std::string key, "setting up recovery", co_await encryption.enable_recovery());
  // The key is passed without being moved from, because this copy still has to be wiped below.
  const bool saved = co_await secrets::save_recovery_key(store, std::move(account), key);
  wipe(key);
  // A key that could not be saved is no failure: recovery is already on, so bring-up still
  // succeeds.
  if (!saved) log::warn(log_target, "no keychain to keep the recovery key in");
  log::info(log_target, "key backup enabled");
  co_return Status{};
}

}  // namespace

// False covers every reason the session stayed locked: no encryption, no saved key or a rejected
// key. Callers go on to their next choice, and the cause of a rejection is only logged.
boost::asio::awaitable<bool> unlock_with_saved_key(Client client, std::string account,
                                                   platform::CredentialStore& store) {
  auto encryption = client.encryption();
  if (!encryption) co_return false;
  auto key = co_await secrets::read_recovery_key(store, std::move(account));
  if (!key) co_return false;
  auto recovered = (co_await encryption->recover(*key)).context("the recovery key was not accepted");
  // Wiped before the result is looked at, so that both outcomes pass here.
  wipe(*key);
  if (!recovered) {
    log::warn(log_target, "saved recovery key rejected", {{"error", recovered.error().chain_text()}});
    co_return false;
  }
  log::info(log_target, "session unlocked with the saved recovery key");
  co_return true;
}

boost::asio::awaitable<Result<RecoveryOutcome>> ensure_recovery(Client client, std::optional<std::string> password,
                                                                platform::CredentialStore& store) {
  ZIRK_CO_TRY(auto encryption, encryption_of(client));
  // The library's start-up work (publishing this device's keys, a first look at the recovery state) reports its own
  // failures; bring-up goes on with what it has.
  if (auto started = co_await encryption->send_outgoing_requests(); !started)
    log::debug(log_target, "encryption start-up failed", {{"error", started.error().chain_text()}});
  const auto session = client.session();
  if (!session) co_return Error("not logged in");
  const std::string account = session->user_id;

  RecoveryOutcome outcome;
  // The choices run from least to most destructive, and an unlock with the saved key ends bring-up
  // here without waiting for the recovery state.
  if (!co_await own_device_is_cross_signed(*encryption)) {
    if (co_await unlock_with_saved_key(client, account, store)) co_return RecoveryOutcome{};
    // A reset may need the password, so without one the device is reported as approvable without
    // asking whether another device exists.
    if (!password) co_return RecoveryOutcome{.can_be_approved = true};
    // A failed lookup must end bring-up: taking it for "no device" would reset an identity that
    // other devices still use.
    ZIRK_CO_TRY(const bool approvable, co_await any_device_can_approve(client));
    if (approvable) co_return RecoveryOutcome{.can_be_approved = true};
    log::info(log_target, "no device can approve this one: resetting the crypto identity");
    ZIRK_CO_TRY_STATUS(co_await reset_crypto_identity(client, std::move(*password)));
    outcome.identity_reset = true;
  }

  // Reached by a device that was already cross-signed or has just reset the identity; in the
  // second case `identity_reset` stays set whatever happens here.
  switch (co_await wait_for_recovery_state(*encryption)) {
    case RecoveryState::disabled:
      ZIRK_CO_TRY_STATUS(co_await set_up_recovery(*encryption, account, store));
      break;
    // The account has recovery but this device lacks its secrets. A failed unlock leaves it so and
    // does not change the outcome.
    case RecoveryState::incomplete:
      (void)co_await unlock_with_saved_key(client, account, store);
      break;
    case RecoveryState::enabled:
    // Unknown is left alone like enabled, so that no recovery key is made while an existing set-up
    // might only be slow to show.
    case RecoveryState::unknown:
      break;
  }
  co_return outcome;
}

runtime::WatchReceiver<RecoveryState> watch_recovery_state(const Client& client) {
  auto encryption = client.encryption();
  // The sending half is dropped at once, so the receiver reads unknown and gets no later value.
  if (!encryption) return runtime::watch_channel(RecoveryState::unknown).second;
  return runtime::relay_watch(encryption->watch_recovery_state());
}

}  // namespace zirk::core::recovery
