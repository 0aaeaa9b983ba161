#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "matrix/client/encryption.hpp"
#include "runtime/broadcast.hpp"

namespace zirk::matrix::client {

// The identity states of one room's members, in batches: the first batch lists the members already in violation
// (their identity changed since it was pinned or verified); each later one the members whose identity changed,
// was pinned or verified since. It ends when the client's encryption goes. One owner; not thread safe.
class RoomIdentityStatus {
 public:
  // The joined and invited members of the room, as the client knows them now; empty once the client is gone.
  using Members = std::function<std::vector<std::string>()>;

  RoomIdentityStatus(std::weak_ptr<Encryption> encryption, Members members);

  // The next batch, or none once the stream has ended.
  boost::asio::awaitable<std::optional<std::vector<IdentityStatusChange>>> next();

 private:
  std::weak_ptr<Encryption> encryption_;
  Members members_;
  runtime::BroadcastReceiver<std::vector<std::string>> updates_;
  bool first_ = true;
};

}  // namespace zirk::matrix::client
