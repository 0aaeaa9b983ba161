#include <utility>

#include "base/try.hpp"
#include "core/recovery/recovery.hpp"
#include "encryption_of.hpp"

namespace zirk::core::recovery {

boost::asio::awaitable<Status> bootstrap_cross_signing(matrix::client::Client client,
                                                       std::optional<std::string> password) {
  ZIRK_CO_TRY(auto encryption, encryption_of(client));
  if (!client.session()) co_return Error("not logged in");
  // The library answers a challenge with the full user ID as identifier, and names its failures "setting up
  // cross-signing".
  co_return co_await encryption->bootstrap_cross_signing(std::move(password));
}

}  // namespace zirk::core::recovery
