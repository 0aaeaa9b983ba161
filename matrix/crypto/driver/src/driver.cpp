/*
 * Each request the machine makes becomes an HTTP call, and the server's answer goes back to the
 * machine under the request's id. Most paths meet in send, which moves a request that got an error
 * answer into unsent_; send_round takes that list up again ahead of the machine's new requests.
 * Room preparation builds on these rounds in a fixed order: query devices, claim sessions, share
 * the key. The machine is stepped inside locked, which returns before the following co_await, so
 * the mutex is free while the network is slow.
 */
#include "matrix/crypto/driver/driver.hpp"

#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/try.hpp"
#include "matrix/api/api.hpp"

namespace zirk::matrix::crypto {
namespace {

constexpr std::string_view client_api = "/_matrix/client/v3";
// Enough for a query sent again after a failure, then one for the users tracked meanwhile, then one for device
// lists that changed during those.
constexpr int max_query_rounds = 3;

// Copies the body instead of moving it, because send still needs the request afterwards: its id to
// report the answer, or the whole of it to queue for another try. POST is the default and only
// to_device changes it. That kind also puts its event type and id in the path, so type
// m.room.encrypted with id abc gives /sendToDevice/m.room.encrypted/abc, and a repeat goes to the
// same path.
http::MatrixRequest http_request(const OutgoingRequest& request) {
  http::MatrixRequest out{.method = http::Method::post, .body = boost::json::value(request.body), .retry_safe = true};
  switch (request.kind) {
    case RequestKind::keys_upload:
      out.path = std::string(client_api) + "/keys/upload";
      break;
    case RequestKind::keys_query:
      out.path = std::string(client_api) + "/keys/query";
      break;
    case RequestKind::keys_claim:
      out.path = std::string(client_api) + "/keys/claim";
      break;
    case RequestKind::to_device:
      out.method = http::Method::put;
      out.path = std::string(client_api) + "/sendToDevice/" + http::path_segment(request.event_type) + "/" +
                 http::path_segment(request.id);
      break;
    case RequestKind::device_signing_upload:
      out.path = std::string(client_api) + "/keys/device_signing/upload";
      break;
    case RequestKind::signatures_upload:
      out.path = std::string(client_api) + "/keys/signatures/upload";
      break;
  }
  return out;
}

// The phrase becomes error context in send, so a failure names the step that broke. There is no
// default case; the line after the switch covers a value outside the listed kinds.
std::string_view describe(RequestKind kind) {
  switch (kind) {
    case RequestKind::keys_upload:
      return "uploading keys";
    case RequestKind::keys_query:
      return "querying device keys";
    case RequestKind::keys_claim:
      return "claiming one-time keys";
    case RequestKind::to_device:
      return "sending to-device messages";
    case RequestKind::device_signing_upload:
      return "uploading cross-signing keys";
    case RequestKind::signatures_upload:
      return "uploading signatures";
  }
  return "sending a crypto request";
}

}  // namespace

CryptoDriver::CryptoDriver(http::MatrixHttp& http, OlmMachine& machine, std::mutex& machine_mutex)
    : http_(http), machine_(machine), machine_mutex_(machine_mutex) {}

Result<std::vector<ToDeviceEvent>> CryptoDriver::feed_sync(sync::Response& response) {
  return locked([&] { return machine_.receive_sync_changes(SyncInput::from_response(response)); });
}

boost::asio::awaitable<Status> CryptoDriver::send(OutgoingRequest request) {
  auto http_req = http_request(request);
  auto answer = co_await http_.request(std::move(http_req));
  if (!answer) {
    // The kind is read before the request is moved into unsent_; in the other order this would
    // read a moved-from object.
    auto error = std::move(answer).error().context(std::string(describe(request.kind)));
    unsent_.push_back(std::move(request));
    co_return error;
  }
  // Only a request the server answered without error gets here. If the machine then rejects the
  // answer, the error is returned but the request is not queued again, since the server has
  // already handled it.
  auto taken = locked([&] { return machine_.mark_request_as_sent(request.id, *answer); });
  if (!taken) co_return std::move(taken).error().context(std::string(describe(request.kind)));
  co_return Status{};
}

boost::asio::awaitable<Status> CryptoDriver::send_all(std::vector<OutgoingRequest> requests) {
  Status first_error;
  // One failure does not stop the rest, so a refused message to one device does not hold back the
  // others. With three requests of which the first and third fail, the second is still delivered,
  // both failures wait in unsent_, and the caller sees the first one's error. An empty list gives
  // success.
  for (auto& request : requests) {
    auto sent = co_await send(std::move(request));
    if (!sent && first_error) first_error = std::move(sent);
  }
  co_return first_error;
}

boost::asio::awaitable<Status> CryptoDriver::send_outgoing_requests() {
  ZIRK_CO_TRY_STATUS(co_await send_round());
  co_return Status{};
}

boost::asio::awaitable<Result<bool>> CryptoDriver::send_round() {
  // Emptied before anything is sent, because send appends this round's failures to the same
  // vector. Older requests stay in front of the fresh ones.
  std::vector<OutgoingRequest> requests = std::exchange(unsent_, {});
  ZIRK_CO_TRY_CONTEXT(auto fresh, "sending crypto requests", locked([&] { return machine_.outgoing_requests(); }));
  for (auto& request : fresh)
    requests.push_back(std::move(request));
  bool queried = false;
  // Has to look before send_all takes the vector. A resent query counts as well as a new one,
  // which is what makes prepare_room_encryption go round again.
  for (const auto& request : requests)
    queried = queried || request.kind == RequestKind::keys_query;
  auto sent = co_await send_all(std::move(requests));
  if (!sent) co_return std::move(sent).error().context("sending crypto requests");
  co_return queried;
}

boost::asio::awaitable<Status> CryptoDriver::prepare_room_encryption(std::string room_id,
                                                                     std::vector<std::string> members,
                                                                     RoomEncryptionSettings settings) {
  const std::string doing = "preparing encryption in " + room_id;
  auto tracked = locked([&] { return machine_.update_tracked_users(members); });
  if (!tracked) co_return std::move(tracked).error().context(doing);
  // A query made before `members` were tracked (one sent again after a failure) does not cover them; the machine
  // asks about them in the next round.
  for (int round = 0; round < max_query_rounds; ++round) {
    // Without a query in the first round the loop ends after that single pass. If round 0 resends
    // an old query, round 1 can ask about the new members, and round 2 runs only if round 1
    // queried too. A failed send in any round ends the preparation.
    ZIRK_CO_TRY_CONTEXT(auto queried, doing, co_await send_round());
    if (!queried) break;
  }
  // Comes after the queries because sessions can be claimed only for devices the machine knows. An
  // empty result means there is nothing to claim.
  ZIRK_CO_TRY_CONTEXT(auto claim, doing, locked([&] { return machine_.get_missing_sessions(members); }));
  if (claim) {
    auto claimed = co_await send(std::move(*claim));
    if (!claimed) co_return std::move(claimed).error().context(doing);
  }
  // Comes last: the key travels over the Olm sessions the claim has just opened. If one of these
  // sends fails, the key message stays in unsent_ and goes out with the next round, whoever starts
  // it.
  ZIRK_CO_TRY_CONTEXT(auto shares, doing, locked([&] { return machine_.share_room_key(room_id, members, settings); }));
  auto shared = co_await send_all(std::move(shares));
  if (!shared) co_return std::move(shared).error().context(doing);
  co_return Status{};
}

boost::asio::awaitable<Result<std::string>> CryptoDriver::encrypt_and_send(std::string room_id, std::string type,
                                                                           boost::json::object content,
                                                                           std::string txn_id) {
  const std::string doing = "sending an encrypted event to " + room_id;
  ZIRK_CO_TRY_CONTEXT(auto encrypted, doing,
                      locked([&] { return machine_.encrypt_room_event(room_id, type, content); }));
  // Unlike the machine's own requests, this one is not marked retry_safe and does not enter
  // unsent_: on failure the caller decides whether to send again. The transaction id is part of
  // the path, which lets the server recognise a repeat.
  http::MatrixRequest request{.method = http::Method::put,
                              .path = std::string(client_api) + "/rooms/" + http::path_segment(room_id) +
                                      "/send/m.room.encrypted/" + http::path_segment(txn_id),
                              .body = boost::json::value(std::move(encrypted))};
  ZIRK_CO_TRY_CONTEXT(auto answer, doing, co_await http_.request(std::move(request)));
  const auto* object = answer.if_object();
  const auto* event_id = object ? object->if_contains("event_id") : nullptr;
  if (!event_id || !event_id->is_string()) co_return Error("the server's answer has no event_id").context(doing);
  co_return std::string(event_id->get_string());
}

boost::asio::awaitable<Status> CryptoDriver::bootstrap_cross_signing(std::optional<std::string> password, bool reset) {
  constexpr std::string_view doing = "setting up cross-signing";
  if (!reset) {
    // An account that has an identity keeps it: only a successful query may tell that it has none.
    auto queried = co_await send_outgoing_requests();
    if (!queried) co_return std::move(queried).error().context(std::string(doing));
    if (locked([&] { return machine_.user_identity(machine_.user_id()).has_value(); })) co_return Status{};
  }
  // The result holds two requests: the keys, sent here by hand because they may need
  // authentication, and the signatures, sent the ordinary way.
  ZIRK_CO_TRY_CONTEXT(auto upload, std::string(doing), locked([&] { return machine_.bootstrap_cross_signing(reset); }));
  auto keys_request = http_request(upload.keys);
  // Passed as a copy, since the same body is needed again if the server answers with a challenge.
  auto answer = co_await http_.request(keys_request);
  // All conditions must hold before the password is used. Any other failure, or a 401 without
  // challenge data, falls through to the error return below.
  if (password && !answer && answer.error().http_status == 401 && answer.error().matrix &&
      !answer.error().matrix->uia_json.empty()) {
    // The server wants the password: answer its challenge once, in the session it opened.
    auto challenge = boost::json::parse(answer.error().matrix->uia_json);
    const auto* object = challenge.if_object();
    const auto* session = object ? object->if_contains("session") : nullptr;
    if (!session || !session->is_string())
      co_return Error("the server's authentication challenge has no session").context(std::string(doing));
    keys_request.body->as_object()["auth"] = api::password_auth(session->get_string(), machine_.user_id(), *password);
    answer = co_await http_.request(std::move(keys_request));
  }
  if (!answer) co_return std::move(answer).error().context("uploading cross-signing keys").context(std::string(doing));
  // Reported by hand because this request bypassed send. For the same reason a failed key upload
  // is not queued in unsent_, while a failed signature upload below is.
  auto taken = locked([&] { return machine_.mark_request_as_sent(upload.keys.id, *answer); });
  if (!taken) co_return std::move(taken).error().context(std::string(doing));
  auto signed_ok = co_await send(std::move(upload.signatures));
  if (!signed_ok) co_return std::move(signed_ok).error().context(std::string(doing));
  co_return Status{};
}

boost::asio::awaitable<Status> CryptoDriver::send_request(OutgoingRequest request) {
  co_return co_await send(std::move(request));
}

Result<DecryptedRoomEvent> CryptoDriver::decrypt(std::string_view room_id, const sync::Event& event) {
  // Checked before taking the lock, as it touches only the event. The lock is what lets a decrypt
  // on another thread run beside the owner's steps.
  const auto* object = event.json().if_object();
  if (!object) return Error("the event is not an object").context("decrypting an event");
  return locked([&] { return machine_.decrypt_room_event(room_id, *object); });
}

}  // namespace zirk::matrix::crypto
