/*
 * Reports the identity states of a changing group of users, one batch for each call of next(). The
 * first call gives the members in violation at that moment, even when there are none; later calls
 * wait for broadcast user ids and give the current state of those who are members. The
 * subscription is made at construction, ahead of that first scan, so a change during the scan
 * still reaches the receiver. The encryption object is held weakly, and the stream ends with
 * nullopt once it is gone or the channel closes.
 */
#include "matrix/client/identity_status.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

namespace zirk::matrix::client {
namespace {

runtime::BroadcastReceiver<std::vector<std::string>> subscribe(const std::weak_ptr<Encryption>& encryption) {
  if (auto alive = encryption.lock()) return alive->identity_updates();
  // Already gone: a receiver of a channel without senders, which is closed.
  return runtime::broadcast_channel<std::vector<std::string>>(1).second;
}

bool is_violation(IdentityState state) {
  return state == IdentityState::pin_violation || state == IdentityState::verification_violation;
}

}  // namespace

// Subscribes through the member because the parameter has been moved from by then, so encryption_
// must be declared before updates_.
RoomIdentityStatus::RoomIdentityStatus(std::weak_ptr<Encryption> encryption, Members members)
    : encryption_(std::move(encryption)), members_(std::move(members)), updates_(subscribe(encryption_)) {}

boost::asio::awaitable<std::optional<std::vector<IdentityStatusChange>>> RoomIdentityStatus::next() {
  std::vector<IdentityStatusChange> batch;
  if (std::exchange(first_, false)) {
    auto encryption = encryption_.lock();
    if (!encryption) co_return std::nullopt;
    for (const auto& user_id : members_()) {
      const auto state = encryption->identity_state(user_id);
      if (state && is_violation(*state)) batch.push_back({user_id, *state});
    }
    co_return batch;
  }
  for (;;) {
    auto item = co_await updates_.recv();
    if (std::holds_alternative<runtime::Closed>(item)) co_return std::nullopt;
    // Locked after the wait, so that a waiting stream does not keep the encryption object alive.
    auto encryption = encryption_.lock();
    if (!encryption) co_return std::nullopt;
    std::set<std::string> changed;
    if (const auto* users = std::get_if<std::vector<std::string>>(&item)) {
      changed.insert(users->begin(), users->end());
    } else {
      // Updates were lost: look at every member again.
      const auto all = members_();
      changed.insert(all.begin(), all.end());
    }
    const auto members = members_();
    for (const auto& user_id : changed) {
      if (std::find(members.begin(), members.end(), user_id) == members.end()) continue;
      // Unlike the first batch, this takes every known state, so a user who leaves a violation is
      // reported too.
      if (const auto state = encryption->identity_state(user_id)) batch.push_back({user_id, *state});
    }
    // Updates about people outside the group give an empty batch, and the wait goes on.
    if (!batch.empty()) co_return batch;
  }
}

}  // namespace zirk::matrix::client
