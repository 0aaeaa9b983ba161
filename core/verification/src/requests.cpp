/*
 * Incoming verification requests travel from the client's event handlers over a broadcast channel
 * to whoever awaits next_verification_request. The handlers check only the shape of an event and,
 * for rooms, that it isn't our own; whether the request is still pending is decided when the
 * notice is read. The opposite direction, asking our own other devices, goes through
 * request_self_verification, which returns a flow that is already tracked.
 */
#include <utility>
#include <variant>

#include "core/verification/verification.hpp"
#include "matrix/api/ids.hpp"

namespace zirk::core::verification {
namespace {

constexpr std::string_view request_type = "m.key.verification.request";

// Null stands for both a missing key and a value that isn't a string, so callers need one check
// for malformed events.
const boost::json::string* string_at(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value ? value->if_string() : nullptr;
}

}  // namespace

void register_verification_handlers(matrix::client::Client& client,
                                    runtime::BroadcastSender<VerificationRequestNotice> requests) {
  // This handler copies the sender and the next one takes it by move, so the order of the two
  // registrations matters. For a to-device request the transaction id is the flow id.
  client.add_to_device_handler([requests](const matrix::crypto::ToDeviceEvent& event) mutable {
    if (event.type != request_type) return;
    const auto* transaction_id = string_at(event.content, "transaction_id");
    if (!transaction_id) return;
    (void)requests.send(VerificationRequestNotice{.user_id = event.sender, .flow_id = std::string(*transaction_id)});
  });
  client.add_event_handler([requests = std::move(requests)](const matrix::client::EventNotice& notice) mutable {
    const auto* event = notice.event.if_object();
    if (!event) return;
    const auto* type = string_at(*event, "type");
    const auto* content_value = event->if_contains("content");
    const auto* content = content_value ? content_value->if_object() : nullptr;
    // In a room the request is an ordinary message whose msgtype names it, and the event's own id
    // becomes the flow id.
    if (!type || *type != "m.room.message" || !content) return;
    const auto* msgtype = string_at(*content, "msgtype");
    if (!msgtype || *msgtype != request_type) return;
    const auto* sender = string_at(*event, "sender");
    const auto* event_id = string_at(*event, "event_id");
    if (!sender || !event_id) return;
    // Requests this account sent into a room are ours to follow already.
    if (*sender == notice.account.user_id()) return;
    (void)requests.send(VerificationRequestNotice{.user_id = std::string(*sender), .flow_id = std::string(*event_id)});
  });
}

// The receiver is held by reference and must outlive the await. An empty result means the channel
// has closed; unusable notices are skipped without ending the wait.
boost::asio::awaitable<std::optional<VerificationRequest>> next_verification_request(
    matrix::client::Client client, runtime::BroadcastReceiver<VerificationRequestNotice>& requests) {
  for (;;) {
    auto item = co_await requests.recv();
    if (std::holds_alternative<runtime::Closed>(item)) co_return std::nullopt;
    const auto* notice = std::get_if<VerificationRequestNotice>(&item);
    // A lagged item holds no notice, so it is passed over here along with malformed user ids.
    if (!notice || !matrix::api::is_valid_user_id(notice->user_id)) continue;
    auto encryption = client.encryption();
    if (!encryption) continue;
    VerificationRequest request(std::move(encryption), notice->user_id, notice->flow_id);
    const auto info = request.info();
    // The notice may be old by now: the request can have been finished, or never been kept at all.
    if (!info || info->is_done() || info->is_cancelled()) continue;
    co_return request;
  }
}

boost::asio::awaitable<Result<VerificationFlow>> request_self_verification(matrix::client::Client client) {
  const auto session = client.session();
  if (!session) co_return Error("not logged in");
  auto encryption = client.encryption();
  if (!encryption) co_return Error("end-to-end encryption is not enabled");
  // This is checked before anything is sent, so an account without an identity gets a clear error
  // and no request goes out.
  if (!encryption->user_identity(session->user_id)) co_return Error("your account has no cross-signing identity yet");
  auto flow_id = co_await encryption->request_verification(session->user_id);
  if (!flow_id) co_return std::move(flow_id).error().context("requesting verification");
  co_return track_verification(VerificationRequest(std::move(encryption), session->user_id, std::move(*flow_id)));
}

}  // namespace zirk::core::verification
