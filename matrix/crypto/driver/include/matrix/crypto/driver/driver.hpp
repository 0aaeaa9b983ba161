#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "matrix/crypto/machine/machine.hpp"
#include "matrix/http/matrix_http.hpp"
#include "matrix/sync/event.hpp"
#include "matrix/sync/response.hpp"

// The I/O half of end-to-end encryption: sends what the crypto machine asks for through the homeserver and hands the
// answers back to it. Like the machine, it has one owner; calls must not overlap (await each before the next), except
// decrypt, which may run on any thread.
namespace zirk::matrix::crypto {

class CryptoDriver {
 public:
  // `machine_mutex` guards every use of the machine, the owner's as well as the driver's: the driver holds it for each
  // synchronous step, never across an await.
  CryptoDriver(http::MatrixHttp& http, OlmMachine& machine, std::mutex& machine_mutex);

  // Takes a sync response's to-device events, device list changes and key counts into the machine (moving them out
  // of `response`) and returns the to-device events left for the features above. Sends nothing: follow it with
  // send_outgoing_requests.
  Result<std::vector<ToDeviceEvent>> feed_sync(sync::Response& response);

  // Sends every request the machine has (key upload, queries, claims, queued to-device messages) and feeds the
  // answers back. A request that failed is kept and sent again, unchanged, on the next call, since the machine
  // already counts it as made (a to-device message keeps its transaction id, so it arrives once).
  boost::asio::awaitable<Status> send_outgoing_requests();

  // Before sending in an encrypted room: tracks `members`, learns their devices, opens Olm sessions to devices that
  // have none and shares the room's current key with all of them.
  boost::asio::awaitable<Status> prepare_room_encryption(std::string room_id, std::vector<std::string> members,
                                                         RoomEncryptionSettings settings);

  // Encrypts and sends one event into a room prepared as above; returns the event id the server gave.
  boost::asio::awaitable<Result<std::string>> encrypt_and_send(std::string room_id, std::string type,
                                                               boost::json::object content, std::string txn_id);

  // Makes our cross-signing keys and publishes them, when the account has no cross-signing identity yet or with
  // `reset`: when the server asks for user-interactive authentication, answers once with `password` (without one, the
  // challenge is the error); then publishes our device's signature.
  boost::asio::awaitable<Status> bootstrap_cross_signing(std::optional<std::string> password, bool reset = false);

  // Sends one request the machine returned outside outgoing_requests (a signature upload after verifying) and
  // hands the answer back to it.
  boost::asio::awaitable<Status> send_request(OutgoingRequest request);

  // Decrypts one m.room.encrypted timeline event of `room_id`.
  Result<DecryptedRoomEvent> decrypt(std::string_view room_id, const sync::Event& event);

 private:
  // One send_outgoing_requests; true when a keys query was among the requests.
  boost::asio::awaitable<Result<bool>> send_round();
  boost::asio::awaitable<Status> send(OutgoingRequest request);
  boost::asio::awaitable<Status> send_all(std::vector<OutgoingRequest> requests);

  template <class F>
  auto locked(F&& step) {
    std::lock_guard lock(machine_mutex_);
    return step();
  }

  http::MatrixHttp& http_;
  OlmMachine& machine_;
  std::mutex& machine_mutex_;
  std::vector<OutgoingRequest> unsent_;
};

}  // namespace zirk::matrix::crypto
