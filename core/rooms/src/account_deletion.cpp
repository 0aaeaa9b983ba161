#include <utility>

#include "base/try.hpp"
#include "core/rooms/rooms.hpp"
#include "core/secrets/recovery_key.hpp"
#include "core/session/lifecycle.hpp"

namespace zirk::core::rooms {

boost::asio::awaitable<Status> delete_account(platform::CredentialStore& store, session::Session session,
                                              std::string password, StopSync stop_sync) {
  ZIRK_CO_TRY_STATUS(co_await deactivate_account(session.client, std::move(password)));
  // The token is dead now: a sync would only fail with it, report the session as expired elsewhere, and write into
  // the stores being removed.
  if (stop_sync) co_await stop_sync();
  if (session.tasks) co_await session.tasks->stop();
  if (auto signed_in = session.client.session())
    co_await secrets::remove_recovery_key(store, std::move(signed_in->user_id));
  co_return co_await session::discard_session(store, std::move(session));
}

}  // namespace zirk::core::rooms
