/*
 * Sends a verification request and returns a flow that follows it. The user ID, the client's
 * encryption and the user's fetched identity are checked in that order before anything is sent, so
 * no direct message is made for a user without an identity. send_request then picks the route by
 * comparing the user with the signed-in one, and the flow ID it returns is what tracking starts
 * from.
 */
#include <utility>

#include "base/try.hpp"
#include "core/identity/identity.hpp"
#include "core/rooms/rooms.hpp"
#include "matrix/api/ids.hpp"

namespace zirk::core::identity {
namespace {

// The request for another user goes into the direct message shared with them, made when there is none.
boost::asio::awaitable<Result<std::string>> request_in_direct_message(matrix::client::Client client,
                                                                      matrix::client::Encryption& encryption,
                                                                      std::string user_id) {
  // A failure to get the room returns at once, before any request, and the caller puts it under
  // "requesting verification".
  ZIRK_CO_TRY(auto room_id, co_await rooms::create_dm(client, user_id));
  co_return co_await encryption.request_verification_in_room(std::move(room_id), std::move(user_id));
}

boost::asio::awaitable<Result<std::string>> send_request(session::Session session,
                                                         matrix::client::Encryption& encryption, std::string user_id) {
  const auto signed_in = session.client.session();
  if (!signed_in) co_return Error("not logged in");
  if (signed_in->user_id != user_id)
    co_return co_await request_in_direct_message(session.client, encryption, std::move(user_id));
  // A named argument (runtime/COROUTINES.md, rule 2).
  std::vector<std::string> all_other_devices;
  co_return co_await encryption.request_verification(std::move(user_id), std::move(all_other_devices));
}

}  // namespace

boost::asio::awaitable<Result<verification::VerificationFlow>> request_user_verification(session::Session session,
                                                                                         std::string user_id) {
  if (!matrix::api::is_valid_user_id(user_id))
    co_return Error(user_id + " is not a Matrix user ID").context("invalid user id");
  // Built ahead of the checks because two failures share it: a client without encryption and a
  // user without an identity.
  const std::string no_identity = user_id + " hasn't set up cross-signing; they can't be verified yet";
  auto encryption = session.client.encryption();
  if (!encryption) co_return Error(no_identity);
  ZIRK_CO_TRY(auto identity, co_await encryption->fetch_user_identity(user_id));
  if (!identity) co_return Error(no_identity);
  // user_id is copied because the VerificationRequest below still needs it, and encryption is lent
  // by reference, so it may be moved only after this await is done.
  auto flow_id = co_await send_request(session, *encryption, user_id);
  if (!flow_id) co_return std::move(flow_id).error().context("requesting verification");
  co_return verification::track_verification(
      verification::VerificationRequest(std::move(encryption), std::move(user_id), std::move(*flow_id)));
}

}  // namespace zirk::core::identity
